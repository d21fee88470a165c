// The file under examination: one 16 KB read window that every read lands in, the forward
// search for a 32-bit value, and the map from an image's virtual addresses to file offsets.
//
// All operations work on the process-wide `image_file`; 0 is their result for failure and for
// nothing found. Numbers in files are little-endian; offsets, sizes and addresses are
// unsigned 32-bit and their sums wrap.
#pragma once

#include <array>
#include <cstdint>

#include "platform/platform.h"

inline constexpr uint32_t WINDOW_SIZE = 0x4000;
inline constexpr int MAX_SECTIONS = 256;

// One section, both ranges half-open.
struct SectionSpan {
    uint32_t va_start;   // ImageBase + VirtualAddress
    uint32_t va_end;     // va_start + VirtualSize
    uint32_t raw_start;  // PointerToRawData
    uint32_t raw_end;    // raw_start + SizeOfRawData
};

using SectionMap = std::array<SectionSpan, MAX_SECTIONS>;

struct ImageFile {
    uint8_t window[WINDOW_SIZE];
    FileHandle handle;      // negative when the open failed
    uint32_t size;          // taken once when the file is opened
    int16_t section_count;  // NumberOfSections as stored; negative leaves the map empty
    SectionMap sections;
};

extern ImageFile image_file;

// Little-endian values at `p`.
inline uint32_t load_le16(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8;
}
inline uint32_t load_le32(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Loads the window at `offset`; the count loaded, or 0 at or past the end or on a failed or
// short read. The rest of the window reads as zero after a successful load.
uint32_t read_window(uint32_t offset);

// File offset of the first position at or after `offset` holding `value`; 0 when none (so a
// match at offset 0 reads as none) or on a read error. Reads forward from `offset` to `size`
// and overwrites the window.
uint32_t find_dword(uint32_t offset, uint32_t value);

// raw_start + (va - va_start) of the first section containing `va`; 0 when none does.
uint32_t va_to_offset(uint32_t va);

// va_start + (offset - raw_start) of the first section whose raw data hold `offset`; 0 when
// none does.
uint32_t offset_to_va(uint32_t offset);
