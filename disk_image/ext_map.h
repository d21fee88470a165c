// ext2/3/4 block maps, read without the library's layout of them.
//
// Before its first read of a file the library lays out the file's whole map, and each run it
// adds walks the list built so far: a map of n runs costs n²/2 steps. A block-mapped file past
// its double indirect block gets a run for every pointer its triple indirect block reaches,
// in use or not (a sparse gigabyte on 1 KiB blocks: 65,536 runs, 11 s), and a hostile map
// names one indirect or extent block again and again to make n as large as it likes. So an
// ext regular file's blocks are found here, one lookup at a time, from the pointers or the
// extent tree the library read with the inode; a directory, which only the library lists, is
// handed to it only when its map is small (ext_dir_map_refused).
//
// Nothing here calls the library: blocks come through ExtBlocks, so that any map, however
// hostile, can be fed from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr unsigned EXT_DIRECT = 12;  // block pointers in the inode before the indirect ones
inline constexpr unsigned EXT_POINTERS = EXT_DIRECT + 3;  // then single, double, triple indirect
inline constexpr uint32_t EXTENT_MAGIC = 0xF30A;
inline constexpr uint32_t EXTENT_MAX_DEPTH = 5;
inline constexpr uint32_t EXTENT_INIT_MAX = 0x8000;  // longer: uninitialised, read as zeros
inline constexpr size_t EXTENT_ENTRY = 12;  // a node's header, an index and an extent alike
// What a directory's map may cost the library: runs in either of its lists, tree nodes.
inline constexpr uint64_t MAX_DIR_RUNS = 4096;
inline constexpr uint64_t MAX_DIR_EXTENT_NODES = 1024;

// The blocks of one ext file system.
struct ExtBlocks {
    uint64_t block_size = 0;  // a multiple of 4, at least 1024
    bool big_endian = false;  // the order of the file system's own structures
    // The last block the disk image holds: no data are read past it.
    uint64_t last_block_act = 0;
    // Reads the block `addr` whole into `buffer` (block_size bytes): false when it is not in
    // the file system or cannot be read.
    bool (*read_block)(void* context, uint64_t addr, uint8_t* buffer) = nullptr;
    // Reads `count` bytes at `offset` from the file system's start: false unless all were read.
    bool (*read)(void* context, uint64_t offset, void* buffer, size_t count) = nullptr;
    void* context = nullptr;
};

// A block of a map's tree, held for the next lookup.
struct ExtNode {
    uint64_t addr = 0;  // 0: nothing held
    std::vector<uint8_t> data;
};

// One file's map, and the last block read at each of its levels.
struct ExtMap {
    const ExtBlocks* blocks = nullptr;
    uint64_t size = 0;  // the file's, in bytes
    bool extents = false;
    uint64_t pointers[EXT_POINTERS] = {};  // a block map: direct, then indirect
    uint8_t root[4 * EXT_POINTERS] = {};   // an extent tree's root, as in the inode
    ExtNode held[EXTENT_MAX_DEPTH + 1];
};

// Makes `m` the map of a file of `size` bytes on `blocks` (which outlives it): block-mapped by
// `pointers`, or by the extent tree whose root is the inode's 60 bytes of `root`.
void ext_map_pointers(ExtMap& m, const ExtBlocks& blocks, uint64_t size,
                      const uint64_t pointers[EXT_POINTERS]);
void ext_map_extents(ExtMap& m, const ExtBlocks& blocks, uint64_t size,
                     const uint8_t root[4 * EXT_POINTERS]);

// Where block `b` of a file is: `count` blocks from `addr` on, or a hole of `count` blocks.
struct ExtPiece {
    bool hole = true;
    uint64_t addr = 0;
    uint64_t count = 1;
};

// The piece of the map at the file's block `b` (a hole where nothing maps it, past the end
// included). False: the map cannot be read there (a block that cannot be read, a tree node
// that is not whole, a block past what the triple indirect block reaches).
bool ext_map(ExtMap& m, uint64_t b, ExtPiece& p);

// Whether the map names no block at all: no pointer, or an extent tree root with no entry
// (what the kernel leaves of a deleted file's map).
bool ext_map_empty(const ExtMap& m);

// Reads up to `count` bytes at `offset` of the file through its map (short only at the end
// of the file, holes read as zeros), or -1 when the map cannot be read or names a block past
// the disk image. A DiskImageReadFn over an ExtMap.
int64_t ext_read(void* map, uint64_t offset, void* buffer, size_t count);

// Why the library is not to be asked to list the directory mapped by `m`, or null: an extent
// tree that is not whole or costs more than MAX_DIR_EXTENT_NODES nodes or MAX_DIR_RUNS
// extents, or a block map whose layout costs more than MAX_DIR_RUNS runs in either list.
const char* ext_dir_map_refused(const ExtMap& m);
