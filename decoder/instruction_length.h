// Length of one IA-32 instruction, measured from its bytes.
//
// The decoder never fails: every call returns at least 1. It reads only the bytes at offsets
// 0 to 7 from `code` (the caller keeps those readable) and allocates nothing. Calls keep
// nothing between them, so any number may run at once.
#pragma once

#include <cstdint>

inline constexpr uint32_t MODE_CODE16 = 0;
inline constexpr uint32_t MODE_CODE32 = 1;

// Bytes that one call may read: offsets 0 to DECODER_READ_LIMIT - 1 from `code`.
inline constexpr int DECODER_READ_LIMIT = 8;

// Mode word: bits 0-7 the code mode (or, with a nonzero item count, the item size), bits 8-31
// the item count. With an item count and an item size of 1, 2 or 4 the result is their
// product and no memory is read; otherwise one instruction is decoded.
int32_t instruction_length(const uint8_t* code, uint32_t mode);
