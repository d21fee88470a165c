// The work bound image_file.h states for a file of n bytes, for the tests and the check_file
// fuzzer: the bytes and the read calls, the steps and the passes of the second search, for any
// contents and any size (linear in the size while the file's blocks fit the views' cap, bounded
// by the steps past it).
#pragma once

#include <algorithm>
#include <cstdint>

#include "analysis/image_file.h"
#include "analysis/tracer.h"

namespace work_bound {

// Reads of at most `chunk` bytes over n bytes, the last one short, and one that finds the end.
inline uint64_t calls(uint64_t n, uint64_t chunk) {
    return n / chunk + 2;
}

inline uint64_t passes(uint64_t hits) {
    return 1 + hits / (SLOT_BATCH / 2);
}

// Block loads of the views: each block once while the file's blocks fit the cap; past it, as
// many as the traces ask for, at most one a step and two more a hit.
inline uint64_t view_loads(uint64_t n, const WorkCount& w, uint64_t cap) {
    const uint64_t blocks = n / VIEW_BLOCK + 1;
    const uint64_t asked = w.steps + 2 * w.hits;
    return blocks <= cap ? std::min(blocks, asked) : asked;
}

// Header (up to the container probes' 4 KiB, which the check takes in the same read), the
// window at e_lfanew, the anchor search, the view loads, the second search's passes.
inline uint64_t bytes_read(uint64_t n, uint64_t passes_made, uint64_t loads) {
    return 4096 + WINDOW_SIZE + n + loads * (VIEW_BLOCK + VIEW_REACH) + passes_made * n;
}

// The anchor search carries up to three bytes from one chunk to the next.
inline uint64_t reads(uint64_t n, uint64_t passes_made, uint64_t loads) {
    return 2 + calls(n, WINDOW_SIZE - 3) + loads + passes_made * calls(n, WINDOW_SIZE);
}

// Hits stand at least 4 bytes apart.
inline uint64_t steps(uint64_t n) {
    return (n / 4 + 1) * (TRACE_STEP_LIMIT + 1);
}

// `cap`: the record's view_cap when the check ran.
inline bool holds(const WorkCount& w, uint64_t n, uint64_t cap = VIEW_BLOCKS_HELD) {
    const uint64_t loads = view_loads(n, w, cap);
    return w.hits <= n / 4 + 1 && w.passes <= passes(w.hits) &&
           w.bytes_read <= bytes_read(n, w.passes, loads) && w.reads <= reads(n, w.passes, loads) &&
           w.steps <= steps(n) && w.steps <= w.hits * (TRACE_STEP_LIMIT + 1);
}

}  // namespace work_bound
