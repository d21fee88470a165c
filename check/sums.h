// Sums and products of counts and sizes that must not wrap, in the two senses the check
// needs: a bound, which past the largest value stays the largest, and a limit, where 0
// stands for none.
#pragma once

#include <cstdint>

// a + b, or UINT64_MAX where it does not fit: a bound never falls by overflowing.
inline uint64_t bound_add(uint64_t a, uint64_t b) {
    return a + b < a ? UINT64_MAX : a + b;
}

inline uint64_t bound_mul(uint64_t a, uint64_t b) {
    uint64_t p;
    return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

// Two limits together, 0 meaning no limit: none when either is none or the sum does not fit.
inline uint64_t limit_add(uint64_t a, uint64_t b) {
    return a == 0 || b == 0 || a + b < a ? 0 : a + b;
}
