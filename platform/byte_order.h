// Unsigned integers stored in a given byte order, loaded from bytes at any alignment, whatever
// the host's own order. Header-only, so that a module that links none of ours can use it.
#pragma once

#include <cstdint>

// The little-endian value of the 2, 4 or 8 bytes at `p`.
inline uint32_t load_le16(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8;
}
inline uint32_t load_le32(const uint8_t* p) {
    return load_le16(p) | load_le16(p + 2) << 16;
}
inline uint64_t load_le64(const uint8_t* p) {
    return load_le32(p) | static_cast<uint64_t>(load_le32(p + 4)) << 32;
}

// The big-endian value of the 2, 4 or 8 bytes at `p`.
inline uint32_t load_be16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}
inline uint32_t load_be32(const uint8_t* p) {
    return load_be16(p) << 16 | load_be16(p + 2);
}
inline uint64_t load_be64(const uint8_t* p) {
    return static_cast<uint64_t>(load_be32(p)) << 32 | load_be32(p + 4);
}

// The value of the 2 or 4 bytes at `p` in the order a stored structure states.
inline uint32_t load_u16(bool big_endian, const uint8_t* p) {
    return big_endian ? load_be16(p) : load_le16(p);
}
inline uint32_t load_u32(bool big_endian, const uint8_t* p) {
    return big_endian ? load_be32(p) : load_le32(p);
}
