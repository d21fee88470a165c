// Length of one IA-32 instruction, measured from its bytes.
//
// The decoder never fails: every call returns at least 1. It reads only the bytes at offsets
// 0 to 7 from `code` (the caller keeps those readable) and allocates nothing.
#pragma once

#include <cstdint>

inline constexpr uint32_t MODE_CODE16 = 0;
inline constexpr uint32_t MODE_CODE32 = 1;

// Bytes that one call may read: offsets 0 to DECODER_READ_LIMIT - 1 from `code`.
inline constexpr int DECODER_READ_LIMIT = 8;

// Working state of one call; reset by every call, read by nothing outside the decoder.
struct DecoderState {
    int8_t code_mode;             // low byte of the mode word, compared signed with the flags
    uint8_t segment_prefix;       // 0, or 1-6 for 26 2E 36 3E 64 65
    uint8_t repeat_prefix;        // 0, 1 after F2, 2 after F3
    uint8_t operand_size_prefix;  // 1 once 66 was seen
    uint8_t address_size_prefix;  // 1 once 67 was seen
    int8_t override_length;       // 0, or the fixed length of a rejected encoding
    const uint8_t* first_byte;
    const uint8_t* cursor;
};

// Mode word: bits 0-7 the code mode (or, with a nonzero item count, the item size), bits 8-31
// the item count. With an item count and an item size of 1, 2 or 4 the result is their
// product and no memory is read; otherwise one instruction is decoded.
int32_t instruction_length(const uint8_t* code, uint32_t mode);
