// The decoder's edge cases, as one table: bytes, mode word, length.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "decoder/instruction_length.h"

namespace {

struct EdgeCase {
    const char* bytes;  // hex bytes; "xx" is a byte whose value does not matter
    uint32_t mode;
    int32_t length;
};

constexpr uint32_t M32 = MODE_CODE32;
constexpr uint32_t M16 = MODE_CODE16;

// "+N" after the bytes stands for "followed by N bytes" (values that do not matter).
const EdgeCase EDGE_CASES[] = {
    {"8D 74 24 10", M32, 4},
    {"66 B8 34 12", M32, 4},
    {"B8 78 56 34 12", M32, 5},
    {"90", M32, 1},
    {"C3", M32, 1},
    {"8B 45 08", M32, 3},
    {"8B 44 24 04", M32, 4},
    {"8B 05 xx xx xx xx", M32, 6},
    {"8B 04 25 xx xx xx xx", M32, 7},  // SIB base 5 under mod 0
    {"8B 84 24 xx xx xx xx", M32, 7},
    {"67 8B 46 08", M32, 4},  // 16-bit addressing
    {"67 8B 06 34 12", M32, 5},
    {"C7 05 +8", M32, 10},
    {"C7 84 24 +8", M32, 11},
    {"66 C7 84 24 +6", M32, 10},
    {"2E F3 81 84 24 +8", M32, 13},
    {"E8 xx xx xx xx", M32, 5},
    {"66 E8 xx xx xx xx", M32, 6},
    {"67 E8 xx xx", M32, 4},
    {"0F 84 xx xx xx xx", M32, 6},
    {"67 0F 84 xx xx", M32, 5},
    {"EB 10", M32, 2},
    {"74 10", M32, 2},
    {"A1 xx xx xx xx", M32, 5},
    {"67 A1 xx xx", M32, 4},
    {"9A +6", M32, 7},
    {"66 9A +4", M32, 6},
    {"C8 10 00 00", M32, 4},
    {"C2 08 00", M32, 3},
    {"CA 04 00", M32, 3},
    {"CD 21", M32, 2},
    {"D4 0A", M32, 2},
    {"D4 08", M32, 2},
    {"68 xx xx xx xx", M32, 5},
    {"6A 10", M32, 2},
    {"69 C0 xx xx xx xx", M32, 6},
    {"6B C0 10", M32, 3},
    {"83 C4 10", M32, 3},
    {"81 C4 00 01 00 00", M32, 6},
    {"FF 15 xx xx xx xx", M32, 6},
    {"FF 25 xx xx xx xx", M32, 6},
    // Repeated prefix classes: only the first byte counts.
    {"26 26", M32, 1},
    {"2E 3E 90", M32, 1},
    {"66 66 90", M32, 1},
    {"F2 F3 A4", M32, 1},
    {"66 67 66", M32, 1},
    {"66 67 F3 2E A5", M32, 5},
    // F0 is an instruction of its own.
    {"F0 FF 00", M32, 1},
    {"66 F0", M32, 2},
    {"F3 A5", M32, 2},
    {"F3 90", M32, 2},
    {"F1", M32, 1},
    {"66 F1", M32, 1},
    {"D8 C0", M32, 1},
    {"DD 05 xx xx xx xx", M32, 1},
    // One-byte group overrides.
    {"C6 08 00", M32, 2},
    {"C6 45 xx 01", M32, 4},
    {"C6 05 +5", M32, 7},
    {"66 C7 C8 00 00", M32, 2},
    {"FF FF", M32, 2},
    {"FE D0", M32, 2},
    {"F6 C8", M32, 2},
    {"D1 F0", M32, 2},
    {"8C F0", M32, 2},
    {"C0 F0 01", M32, 2},
    {"FF 3D xx xx xx xx", M32, 2},
    {"FF 35 xx xx xx xx", M32, 6},
    {"FE 15 xx xx xx xx", M32, 2},
    {"FE 0D xx xx xx xx", M32, 6},
    {"8E 35 xx xx xx xx", M32, 2},
    {"8C 1D xx xx xx xx", M32, 6},
    // Two-byte map rejections and groups.
    {"0F 0F", M32, 2},
    {"0F 10 C0", M32, 2},
    {"66 0F 6F C0", M32, 2},
    {"F2 0F 10 C0", M32, 2},
    {"0F 00 F0", M32, 3},
    {"0F 00 35 xx xx xx xx", M32, 3},
    {"0F 01 E8", M32, 3},
    {"0F 01 2D xx xx xx xx", M32, 3},
    {"0F 01 15 xx xx xx xx", M32, 7},
    {"0F BA C0 05", M32, 3},
    {"0F BA E0 05", M32, 4},
    {"0F BA 25 +5", M32, 8},
    {"0F C7 05 xx xx xx xx", M32, 3},
    {"0F C7 0D xx xx xx xx", M32, 7},
    // Register forms measured like any other.
    {"8D C0", M32, 2},
    {"62 C0", M32, 2},
    {"62 05 xx xx xx xx", M32, 6},
    // 0F 20-24, 26: the ModRM byte alone.
    {"0F 20 C0", M32, 3},
    {"0F 20 05", M32, 3},
    {"0F 22 D8", M32, 3},
    {"0F 21 C0", M32, 3},
    {"0F 24 F0", M32, 3},
    {"0F 24 C0", M32, 3},
    {"0F B6 C0", M32, 3},
    {"66 0F B6 C0", M32, 4},
    {"0F C8", M32, 2},
    {"0F 31", M32, 2},
    {"0F A2", M32, 2},
    {"0F 0B", M32, 2},
    {"0F B9", M32, 2},
    {"0F 77", M32, 2},
    {"0F 90 C0", M32, 3},
    {"0F 4F C1", M32, 3},
    // 16-bit code.
    {"B8 34 12", M16, 3},
    {"66 B8 78 56 34 12", M16, 6},
    {"8B 46 08", M16, 3},
    {"67 8B 44 24 xx", M16, 5},
    {"E8 34 12", M16, 3},
    {"66 E8 34 12", M16, 4},
    {"67 E8 34 12", M16, 4},
    {"A1 34 12", M16, 3},
    {"66 A1 34 12", M16, 4},
    {"9A +4", M16, 5},
    {"2E 66 67 F3 81 84 24 +8", M16, 15},
    // Mode words with an item count.
    {"66 B8 78 56 34 12", 0x100, 6},  // item count 1, low byte 0: 16-bit code
    {"66 B8 78 56 34 12", 0x103, 6},  // code_mode 3: 66 ignored for the size
};

// Bytes of an edge case; "xx" and the "+N" tail take the value `filler`. The rest of the
// 16-byte buffer also holds `filler`, so a result that depended on them would show.
std::string parse(const char* text, uint8_t filler) {
    std::string out;
    const char* p = text;
    while (*p) {
        if (*p == ' ') {
            ++p;
        } else if (*p == '+') {
            const long n = std::strtol(p + 1, const_cast<char**>(&p), 10);
            out.append(static_cast<size_t>(n), static_cast<char>(filler));
        } else if (p[0] == 'x' && p[1] == 'x') {
            out.push_back(static_cast<char>(filler));
            p += 2;
        } else {
            unsigned v = 0;
            std::sscanf(p, "%2x", &v);
            out.push_back(static_cast<char>(v));
            p += 2;
        }
    }
    return out;
}

TEST(DecoderEdgeCases, WorkedExamples) {
    for (const EdgeCase& c : EDGE_CASES) {
        for (uint8_t filler : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x90}}) {
            uint8_t buf[16];
            std::fill(std::begin(buf), std::end(buf), filler);
            const std::string bytes = parse(c.bytes, filler);
            ASSERT_LE(bytes.size(), sizeof buf) << c.bytes;
            std::copy(bytes.begin(), bytes.end(), buf);
            EXPECT_EQ(instruction_length(buf, c.mode), c.length)
                << c.bytes << " mode " << std::hex << c.mode << " filler " << int(filler);
        }
    }
}

// Mode words 301, 204 and A02 measure data items and read no memory: a null pointer is safe.
TEST(DecoderEdgeCases, DataItemsReadNothing) {
    EXPECT_EQ(instruction_length(nullptr, 0x301), 3);
    EXPECT_EQ(instruction_length(nullptr, 0x204), 8);
    EXPECT_EQ(instruction_length(nullptr, 0xA02), 20);
    EXPECT_EQ(instruction_length(nullptr, 0xFFFFFF04), 0xFFFFFF * 4);
}

}  // namespace
