// The work bound image_file.h states for a file of n bytes, for the tests and the check_file
// fuzzer: the bytes and the read calls, the steps and the passes of the second search, for any
// contents and any size.
#pragma once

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

// Header (up to the tar probe's 512 bytes), the window at e_lfanew, the anchor search, every
// view block once, the second search's passes.
inline uint64_t bytes_read(uint64_t n, uint64_t passes_made) {
    const uint64_t blocks = n / VIEW_BLOCK + 1;
    return 512 + WINDOW_SIZE + n + blocks * (VIEW_BLOCK + VIEW_REACH) + passes_made * n;
}

// The anchor search carries up to three bytes from one chunk to the next.
inline uint64_t reads(uint64_t n, uint64_t passes_made) {
    return 2 + calls(n, WINDOW_SIZE - 3) + (n / VIEW_BLOCK + 1) +
           passes_made * calls(n, WINDOW_SIZE);
}

// Hits stand at least 4 bytes apart.
inline uint64_t steps(uint64_t n) {
    return (n / 4 + 1) * (TRACE_STEP_LIMIT + 1);
}

inline bool holds(const WorkCount& w, uint64_t n) {
    return w.hits <= n / 4 + 1 && w.passes <= passes(w.hits) &&
           w.bytes_read <= bytes_read(n, w.passes) && w.reads <= reads(n, w.passes) &&
           w.steps <= steps(n) && w.steps <= w.hits * (TRACE_STEP_LIMIT + 1);
}

}  // namespace work_bound
