// What the check looks for first: the marker the virus leaves in the DOS header of an image it
// infected, and the dword of the viral code that the anchor search looks for.
#pragma once

#include <cstdint>

// The DOS header, read first: what the marker test and the archive probes see of a file.
inline constexpr uint32_t IMAGE_HEAD_SIZE = 64;
inline constexpr uint32_t MARKER_OFFSET = 0x1C;           // in the DOS header
inline constexpr uint32_t INFECTION_MARKER = 0x18437CEE;  // at MARKER_OFFSET in an infected file
inline constexpr uint32_t ANCHOR_DWORD = 0x10245C8D;      // 8D 5C 24 10, lea ebx, [esp+0x10]
