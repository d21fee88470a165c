// The file under examination: where its bytes come from, the 16 KB window of the header reads,
// the forward search for a 32-bit value, the tracer's views, and the map from an image's virtual
// addresses to file offsets.
//
// Every operation works on an ImageFile that its caller owns and passes down; nothing here is
// process-wide. 0 (or null) is the result for failure and for nothing found. Numbers in files
// are little-endian; offsets, sizes and addresses are unsigned 32-bit and their sums wrap.
//
// Work for a file of n bytes (n below 2^32), whatever its contents and its size:
// - reads: the 64-byte header (2 KiB where the check also probes for containers) and one
//   window at e_lfanew; the anchor search reads each byte once; the tracer's views come from blocks of VIEW_BLOCK + VIEW_REACH bytes, at most
//   VIEW_BLOCKS_HELD of them held at once: a file of up to 64 MiB (or whose traces touch at most
//   that many blocks) reads each block at most once, at most n * 17/16 plus one block; past that
//   the oldest-loaded block makes room, so a block may be read again, but never more than one
//   block load a step and two more a hit (the two looks at frame_va): at most
//   (steps + 2 * hits) * 17 KiB, which is bounded by the step limit and not by the size;
//   the second search reads the file once per pass, and there is at most one pass until 32,768
//   hits have waited for it, one more for each further 32,768 (tracer.h). So a file of up to
//   64 MiB with fewer than 32,768 such hits costs at most (3 + 1/16) n + 38 KiB, read in at most
//   n / 16 KiB * 3 + 8 calls (tests/analysis/work_bound.h holds the check to this).
// - steps: at most TRACE_STEP_LIMIT + 1 per hit, and hits stand at least 4 bytes apart; a
//   trace that comes back to where it was, in the state it had there, stops at once.
// - memory: the record itself (about 21 KB, mostly the window, which the anchor search reads
//   through), plus, only once a hit is traced, the view index (4 bytes per block of the file,
//   at least VIEW_BLOCKS_KEPT of them: at most 1 MiB at 4 GiB) and at most VIEW_BLOCKS_HELD
//   blocks of VIEW_BLOCK + VIEW_REACH bytes (68 MiB) with 16 bytes each of bookkeeping, whatever
//   the file's size. A reused record keeps VIEW_BLOCKS_KEPT blocks (17 MiB) between files. And
//   the second search's table, list and buffer (at most about 1.3 MiB, tracer.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/byte_order.h"
#include "platform/platform.h"

inline constexpr uint32_t WINDOW_SIZE = 0x4000;
inline constexpr int MAX_SECTIONS = 256;

// ---- Where the bytes come from ----

enum SourceKind : int {
    SOURCE_FILE,    // an open file, read by offset
    SOURCE_MEMORY,  // bytes already in memory, such as an archive member
    SOURCE_READER,  // bytes read at offsets by someone else's code, such as a file in a disk image
};

// Reads for SOURCE_READER: as source_read_at, `context` the reader's own.
struct SourceReader {
    int32_t (*read_at)(void* context, uint32_t offset, void* buffer, uint32_t count);
    void* context;
};

// One kind of source or another; `size` is the count of bytes the check examines (for a
// file, what the seek to its end gave).
struct ByteSource {
    SourceKind kind;
    FileHandle handle;    // SOURCE_FILE
    const uint8_t* data;  // SOURCE_MEMORY: `size` bytes
    uint32_t size;
    const SourceReader* reader = nullptr;  // SOURCE_READER
};

// Up to `count` bytes at `offset` into `buffer`: the count read (short only at the end of a
// memory source or the file, or when the file has shrunk) or -1 on a read error.
int32_t source_read_at(const ByteSource& source, uint32_t offset, void* buffer, uint32_t count);

// ---- The section map ----

// One section, both ranges half-open.
struct SectionSpan {
    uint32_t va_start;   // ImageBase + VirtualAddress
    uint32_t va_end;     // va_start + VirtualSize
    uint32_t raw_start;  // PointerToRawData
    uint32_t raw_end;    // raw_start + SizeOfRawData
};

using SectionMap = std::array<SectionSpan, MAX_SECTIONS>;

// ---- The tracer's views ----

// A trace examines at most TRACE_STEP_LIMIT instructions after a load, each at most 15 bytes
// long, and reads at most 8 bytes from the last (the decoder's limit, and 81 ED i32 / FF 35
// i32): 63 * 15 + 8 bytes. VIEW_REACH rounds that up.
inline constexpr uint32_t VIEW_REACH = 1024;
inline constexpr uint32_t VIEW_BLOCK = 0x4000;
inline constexpr uint32_t VIEW_BLOCKS_KEPT = 1024;
// 64 MiB of the file (68 MiB with the reach) per file, so that a large hostile file costs each
// job the same memory as any other, and a file of up to 64 MiB is still read once.
inline constexpr uint32_t VIEW_BLOCKS_HELD = 4096;

inline constexpr uint32_t NO_BLOCK = UINT32_MAX;

// One held block: block k of the file, bytes [k * VIEW_BLOCK, (k + 1) * VIEW_BLOCK +
// VIEW_REACH), zero past the end of the file: any view that starts inside the block lies
// wholly in it.
struct BlockView {
    uint32_t block = NO_BLOCK;  // NO_BLOCK when it holds none of this file
    std::unique_ptr<uint8_t[]> bytes;
};

// What the reads and the traces of one file cost; the tests hold these to the bounds above.
struct WorkCount {
    uint64_t bytes_read;
    uint64_t reads;
    uint64_t steps;   // trace steps, counting each hit's last examination
    uint64_t passes;  // passes of the second search over the file
    uint64_t hits;    // anchor hits traced
};

// ---- The record of one file ----

struct ImageFile {
    ByteSource source;
    int16_t section_count;  // NumberOfSections as stored; negative leaves the map empty
    SectionMap sections;
    // The header reads land here; afterwards the anchor search reads through it.
    uint8_t window[WINDOW_SIZE];
    // Bytes of the source's start that the header read left in window; 0 once the window is
    // read over.
    uint32_t head_length;
    bool unmarked;   // the header read found no infection marker (-IgnoreSig)
    int read_errno;  // the error of a read the system failed, 0 when none did
    // The held blocks, filled in load order and then reused oldest first; view_slot maps a
    // block number to its place there plus one (0: not held). Both empty until a hit is traced.
    std::vector<BlockView> views;
    std::vector<uint32_t> view_slot;
    uint32_t views_used = 0;  // held blocks loaded for this file
    uint32_t view_next = 0;   // the oldest once views_used has reached the cap
    // The cap on held blocks; tests lower it to reach the reloads of a large file with a small
    // one.
    uint32_t view_cap = VIEW_BLOCKS_HELD;
    WorkCount work;
};

// Makes `f` describe `source`: no view held, the work count at zero. The section map is left
// to the caller.
void image_begin(ImageFile& f, const ByteSource& source);

// source_read_at on f's source, counted in f.work.
int32_t image_read_at(ImageFile& f, uint32_t offset, void* buffer, uint32_t count);

// Loads the window at `offset`; the count loaded, or 0 at or past the end or on a failed or
// short read. The rest of the window reads as zero after a successful load.
uint32_t read_window(ImageFile& f, uint32_t offset);

// The VIEW_REACH bytes at `offset` exactly as read_window(offset) would leave them at the
// window's start (zero past the end of the file), or null where read_window would return 0.
// Valid until the next load_view of `f`.
const uint8_t* load_view(ImageFile& f, uint32_t offset);

// A forward search for one value that goes on from where its last hit was found, reading each
// byte once: `buffer` holds WINDOW_SIZE bytes that only the search writes.
struct DwordScan {
    uint8_t* buffer;
    uint32_t value;
    uint32_t next;  // file offset of the next byte to read
    uint32_t have;  // bytes valid in the buffer
    uint32_t pos;   // first candidate not yet examined
    bool ended;
};

// Starts a search for `value` at `offset`.
DwordScan dword_scan(uint8_t* buffer, uint32_t offset, uint32_t value);

// The next occurrence, as find_dword(last occurrence + 1) would give it: its file offset, or 0
// when there is none (so an occurrence at offset 0 reads as none) or on a read error, after
// which the search stays ended.
uint32_t dword_scan_next(ImageFile& f, DwordScan& s);

// File offset of the first position at or after `offset` holding `value`; 0 when none or on a
// read error. Reads forward from `offset` to the end through the window.
uint32_t find_dword(ImageFile& f, uint32_t offset, uint32_t value);

// raw_start + (va - va_start) of the first section containing `va`; 0 when none does.
uint32_t va_to_offset(const ImageFile& f, uint32_t va);

// va_start + (offset - raw_start) of the first section whose raw data hold `offset`; 0 when
// none does.
uint32_t offset_to_va(const ImageFile& f, uint32_t offset);
