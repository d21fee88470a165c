// The viral code tracer: follows one anchor hit through the viral code's opening and the
// way the host's code reaches it.
#pragma once

#include <cstdint>

#include "analysis/file_check.h"

inline constexpr int TRACE_STEP_LIMIT = 64;

// Traces the hit at file offset `anchor`; INFECTED, ALREADY_DISINFECTED, NOT_IDENTIFIED,
// READ_ERROR, or NO_VERDICT when the hit decided nothing.
Verdict trace_hit(uint32_t anchor, uint32_t entry_va);
