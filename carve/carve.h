// Carving: programs that no file names, found by their DOS header inside a larger region (a raw
// dump, swap, a file of unknown layout) and each checked as a file of its own.
//
// A candidate at offset p of the region is "MZ" at p with the infection marker at p + 0x1C (with
// -IgnoreSig: "MZ" whose e_lfanew leads to "PE\0\0" inside the region). It is checked through
// examine_source as the bytes from p to the greatest PointerToRawData + SizeOfRawData over its
// sections (at least its headers), cut at the region's end and at max_size.
//
// Where that check gives Read Error, Unrecognized Format or Not Identified, the candidate may
// be an image as loaded (a process, a crash dump): if every section's loaded bytes (its raw
// bytes, at most VirtualSize of them) at p + VirtualAddress lie inside the region and within
// max_size of p, and so does its raw end, it is checked again through a reader that reads each
// section's raw range from p + VirtualAddress, the headers (below the lowest PointerToRawData and
// VirtualAddress) from p and the rest as zeros. Only Infected or Already Disinfected from that
// check is taken (mapped, over the bytes from p to the last section's loaded end); otherwise
// the file layout's verdict stands. The second check is budgeted as the first.
//
// Work: the region is read once in blocks (plus 64 bytes of overlap a block) and cut into chunks
// of max(chunk, max_size / 2) bytes; a candidate belongs to the chunk it starts in. Each chunk
// has a budget of CARVE_WORK_FACTOR x its length + 2 x CARVE_CANDIDATE_COST bytes for its
// candidates' reads (their headers and their checks); a candidate is checked only while the
// budget holds what its check may cost (CARVE_CHECK_FACTOR x its length + CARVE_CANDIDATE_COST,
// above the examination's own bound of (3 + 1/16) x length + 38 KiB), and what it read is
// charged. A program of up to max_size bytes thus always fits a chunk's budget on its own, and a
// region of n bytes costs at most carve_bytes_bound(n): the search's n and its overlaps, under
// -IgnoreSig 4 bytes read for each "MZ" (2n), and 8n + 128 KiB a chunk for the checks; only a
// check whose examination passes its own linear bound (more than 32,768 anchor hits waiting
// for the second search, image_file.h) may add what that bound allows. Candidates of a chunk
// past its budget are not checked: the first gets a line (Too Large to Examine, never hidden),
// all are counted. The chunks are checked on up to `threads` threads; the results are the
// same for every count, as a chunk's budget is its own.
#pragma once

#include <cstdint>
#include <vector>

#include "output/verdict.h"

inline constexpr uint32_t CARVE_WORK_FACTOR = 8;  // the checks' bytes per byte of a chunk
inline constexpr uint32_t CARVE_CHECK_FACTOR = 4;
inline constexpr uint64_t CARVE_CANDIDATE_COST = 64 * 1024;
inline constexpr uint64_t CARVE_DEFAULT_MAX_SIZE = uint64_t{64} << 20;
inline constexpr uint64_t CARVE_DEFAULT_CHUNK = uint64_t{64} << 20;

struct CarveOptions {
    bool on = false;                             // --carve
    uint64_t max_size = CARVE_DEFAULT_MAX_SIZE;  // --max-carve-size, below 4 GiB
    uint64_t chunk = CARVE_DEFAULT_CHUNK;        // tests make it small
    unsigned threads = 1;                        // the scan's jobs
    bool ignore_sig = false;
    // A candidate at offset 0 is the region's own check, as a file's is (not so for the
    // unallocated space of a disk image).
    bool skip_start = true;
};

// Reads of the region's bytes: up to `count` at `offset` (counted from the region's start), the
// count read (short only at the end) or -1 on an error, errno set.
struct CarveInput {
    int32_t (*read_at)(void* context, uint64_t offset, void* buffer, uint32_t count);
    void* context;
    uint64_t size;
    // Where the holes are, if known (a sparse file): the first byte at or after `offset` that
    // may hold data (size when none does), with *end set to where that data ends. Holes read
    // as zeros and hold no candidate, so the search passes them by. Null: all is data.
    uint64_t (*data_at)(void* context, uint64_t offset, uint64_t* end) = nullptr;
};

// One candidate that was checked, or the first one a chunk's budget left unchecked.
struct CarvedProgram {
    uint64_t offset;  // in the region
    uint64_t length;  // the bytes checked (for one not checked: the bytes it names)
    Verdict verdict;  // NO_VERDICT: not checked, over the budget
    int read_errno;   // of a Read Error: the failure the system reported, 0 for none
    bool mapped;      // checked as loaded (sections at their RVAs); `length` the bytes it spans
};

struct CarveResult {
    std::vector<CarvedProgram> found;  // by offset: Infected, Already Disinfected, Not
                                       // Identified, Read Error, and over-budget ones
    uint64_t candidates = 0;           // every candidate, offset 0 left out
    uint64_t not_programs = 0;         // of candidates: no PE image, or cut short
    uint64_t not_checked = 0;          // of candidates: over their chunk's budget
    uint64_t bytes_read = 0;           // by the search and the checks
    uint64_t reads = 0;
};

// Searches `in` and checks every candidate (but one at offset 0 with skip_start).
CarveResult carve_region(const CarveInput& in, const CarveOptions& options);

// The chunk length carve_region uses, and its bound on the bytes read for a region of `size`.
uint64_t carve_chunk_size(const CarveOptions& options);
uint64_t carve_bytes_bound(uint64_t size, const CarveOptions& options);

// The candidates' offsets in `bytes` (the whole region in memory), as the search finds them: a
// plain reference for tests.
std::vector<uint64_t> carve_candidates_plain(const uint8_t* bytes, uint64_t size, bool ignore_sig);
