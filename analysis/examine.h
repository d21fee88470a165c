// The examination of one byte source: a file, a member in memory, a file in a disk image,
// read through ImageFile and decided by the tracer.
#pragma once

#include <cstdint>

#include "analysis/image_file.h"
#include "output/verdict.h"

struct ExamineOptions {
    bool ignore_sig = false;  // -IgnoreSig: a source without the infection marker is examined too
    // Bytes of the head read with the header, for a container probe that follows the
    // examination (0: the header alone): of a file (the archive probes), of any source (the
    // disk image probe, which wins where both are set).
    uint32_t file_head = 0;
    uint32_t head = 0;
};

// The verdict for the bytes of `source`; NO_VERDICT for the silent outcomes (too short,
// unmarked). The head read stays in f.window (f.head_length bytes) for a source found
// unmarked.
Verdict examine_source(ImageFile& f, const ByteSource& source, const ExamineOptions& options);

// What the report tells with `v` for `f` just examined: its detail (null for none), a Read
// Error with why (the failure the system reported, or the bytes needed past the end), and
// in *unmarked_past_end whether it is the Read Error of an unmarked source that only
// -IgnoreSig had examined, counted apart: no sign of a file the scan could not read.
const char* examined_detail(const ImageFile& f, Verdict v, bool* unmarked_past_end);
