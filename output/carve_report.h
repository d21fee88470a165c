// The report lines of programs found by carving (--carve): "FILE@0xOFFSET" in text, with
// "carved":true, the offset and the length checked in JSON.
#pragma once

#include <cstdint>

#include "output/verdict.h"

// What a carving search of one file met, for the summary.
struct CarveCounts {
    uint64_t candidates;    // headers found, the file's own at offset 0 left out
    uint64_t not_programs;  // of them: no PE image, or cut short by the region's end
    uint64_t not_checked;   // of them: past the search's work budget
};

// report_verdict for the program found at byte `offset` of the file `path`, checked over
// `length` bytes; `mapped`: as loaded ("layout":"mapped" in JSON). `detail` (why it could not be
// read) goes into JSON only.
void report_carved_verdict(Verdict v, const char* path, uint64_t offset, uint64_t length,
                           const char* detail, bool mapped = false);

// "Too Large to Examine", never hidden, for the first candidate the work budget left unchecked.
void report_carve_not_checked(const char* path, uint64_t offset, uint64_t length);

// Counts one file searched and what its search met.
void note_carved(const CarveCounts& counts);
