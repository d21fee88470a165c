// The viral code tracer: follows one anchor hit through the viral code's opening and the
// way the host's code reaches it.
#pragma once

#include <cstdint>

#include "analysis/report.h"

inline constexpr int TRACE_STEP_LIMIT = 64;

// How far one trace has come; the states follow the code's order and a trace only moves on.
// Each state names what has been recognised and what the trace waits for next.
enum TraceState : int {
    AT_ANCHOR = 0,       // lea ebx, [esp+0x10]; waits for sub ebp, ebp (2B ED)
    EBP_CLEARED = 1,     // waits for sub ebp, imm32 (81 ED i32)
    FRAME_RECORDED = 2,  // frame_va taken from the sub; waits for FF 35 i32 or FF 73 14
    SLOT_RECORDED = 3,   // slot_va taken from the push; waits for xchg [ebx+d8], ebp (87 6B)
    OPENING_SEEN = 4,    // the xchg ends the opening; decided in the same step
    AT_HOST_ENTRY = 5,   // at the host's entry code; waits for call rel32 (E8)
    IN_CALLED_CODE = 6,  // waits for pushad (60)
    PUSHAD_SEEN = 7,     // waits for lea ebx, [esp+0x10] (8D 5C 24 10)
    FINAL_TESTS = 8,     // the final tests have been made; the trace ends
};

// Traces the hit at file offset `anchor`; INFECTED, ALREADY_DISINFECTED, NOT_IDENTIFIED,
// READ_ERROR, or NO_VERDICT when the hit decided nothing.
Verdict trace_hit(uint32_t anchor, uint32_t entry_va);
