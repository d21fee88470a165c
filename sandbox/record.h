// The records a reader child sends its parent: one frame each on a stream socket.
//
// A frame is a 32-bit little-endian length, then that many bytes of payload:
//
//   type u8 | flag u8 | code i32 LE | name count u8 | count x (length u32 LE, bytes, 0) |
//   detail (length u32 LE, bytes, 0)
//
// The parent takes every field as data from an untrusted process: a frame over RECORD_MAX,
// more than RECORD_MAX_NAMES names, a length that runs past the frame, a name with a NUL inside
// or without its terminator is a frame that does not parse. What `type` and `code` mean is the
// reader's and its relay's business, except for the types this module sends itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The largest payload of one frame; a child that announces more is at fault.
inline constexpr size_t RECORD_MAX = size_t{1} << 20;
// Names in one record: a member's chain, outermost archive first.
inline constexpr int RECORD_MAX_NAMES = 64;

// Types 0xF0 and up belong to the sandbox itself.
inline constexpr uint8_t RECORD_HELLO = 0xF0;  // a new child is ready; flag: filter installed
inline constexpr uint8_t RECORD_END = 0xF1;    // the container was read to its end
// For a container read by several children (sandbox_read_shared): the records that follow
// are at the position in detail (decimal); positions only grow.
inline constexpr uint8_t RECORD_AT = 0xF2;
// What the child has read since its container's start, in bytes (decimal, in detail): its
// time limit follows it (SandboxJob::by_reads).
inline constexpr uint8_t RECORD_READ = 0xF3;

struct Record {
    uint8_t type = 0;
    uint8_t flag = 0;
    int32_t code = 0;
    int name_count = 0;
    // Into the frame's buffer, each NUL-terminated, valid until the next frame is decoded.
    const char* names[RECORD_MAX_NAMES] = {};
    const char* detail = "";
};

// Appends the frame of `r` to `out`. False (and nothing appended) when it would not fit
// RECORD_MAX or holds too many names; a name or detail is cut at its first NUL.
bool record_append(std::string& out, const Record& r);

// Decodes the payload at `data` (`size` bytes, the frame without its length) into *r. The
// names point into `data`. False when it does not parse.
bool record_decode(const char* data, size_t size, Record* r);
