// The ext block maps from memory. Maps that mke2fs lays out are read back against what
// debugfs says of the same inodes, block by block, and against the bytes they were made
// from; hostile maps, built by hand, must end in a refusal or a read error, never in a
// read past the node, past the disk image or round a loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "disk_image/ext_map.h"
#include "platform/byte_order.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_tree.h"

namespace {

// ---- The on-disk layout, as far as the tests build or read it ----

// An extent tree node's header, and its entries (each EXTENT_ENTRY bytes).
constexpr size_t EH_MAGIC = 0, EH_ENTRIES = 2, EH_MAX = 4, EH_DEPTH = 6;
constexpr size_t EE_BLOCK = 0, EE_LEN = 4, EE_START_HI = 6, EE_START_LO = 8;  // an extent
constexpr size_t EI_BLOCK = 0, EI_LEAF_LO = 4, EI_LEAF_HI = 8;                // an index
// The inode's flag for a map that is an extent tree.
constexpr uint32_t EXT4_EXTENTS_FL = 0x80000;
constexpr size_t ROOT_BYTES = 4 * EXT_POINTERS;  // i_block

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// A node of `max` entries at `node`, with `entries` in use (not written here).
void header(uint8_t* node, uint32_t entries, uint32_t max, uint32_t depth,
            uint32_t magic = EXTENT_MAGIC) {
    put16(node + EH_MAGIC, magic);
    put16(node + EH_ENTRIES, entries);
    put16(node + EH_MAX, max);
    put16(node + EH_DEPTH, depth);
}
uint8_t* entry(uint8_t* node, size_t i) {
    return node + EXTENT_ENTRY * (i + 1);
}
void extent(uint8_t* e, uint32_t first, uint32_t length, uint64_t start) {
    put32(e + EE_BLOCK, first);
    put16(e + EE_LEN, length);
    put16(e + EE_START_HI, static_cast<uint32_t>(start >> 32));
    put32(e + EE_START_LO, static_cast<uint32_t>(start));
}
void index(uint8_t* e, uint32_t first, uint64_t child) {
    put32(e + EI_BLOCK, first);
    put32(e + EI_LEAF_LO, static_cast<uint32_t>(child));
    put16(e + EI_LEAF_HI, static_cast<uint32_t>(child >> 32));
}

// A file system in memory, every block of it readable. The disk image may be said to end
// before the memory does (image_ends_after), so that a read past it is caught by the map,
// not by the memory.
struct MemoryFs {
    MemoryFs(uint64_t block_size, uint64_t blocks) : bytes(block_size * blocks) {
        b.block_size = block_size;
        b.last_block_act = blocks - 1;
        b.read_block = [](void* c, uint64_t addr, uint8_t* buffer) {
            const MemoryFs& m = *static_cast<MemoryFs*>(c);
            const uint64_t bs = m.b.block_size;
            if (addr >= m.bytes.size() / bs) return false;
            std::memcpy(buffer, m.bytes.data() + addr * bs, bs);
            return true;
        };
        b.read = [](void* c, uint64_t offset, void* buffer, size_t count) {
            const MemoryFs& m = *static_cast<MemoryFs*>(c);
            if (offset > m.bytes.size() || count > m.bytes.size() - offset) return false;
            std::memcpy(buffer, m.bytes.data() + offset, count);
            return true;
        };
        b.context = this;
    }
    MemoryFs(const MemoryFs&) = delete;
    MemoryFs& operator=(const MemoryFs&) = delete;

    uint8_t* block(uint64_t addr) { return bytes.data() + addr * b.block_size; }
    // The disk image ends after `n` blocks, the memory does not.
    void image_ends_after(uint64_t n) { b.last_block_act = n - 1; }

    std::vector<uint8_t> bytes;
    ExtBlocks b;
};

// Reads the whole file through the map in pieces that straddle blocks: its bytes, or not ok
// once a read fails.
struct ReadBack {
    bool ok = true;
    std::vector<uint8_t> bytes;
};
ReadBack read_back(ExtMap& m, size_t piece = 3001) {
    ReadBack r;
    std::vector<uint8_t> buffer(piece);
    for (uint64_t at = 0;;) {
        const int64_t got = ext_read(&m, at, buffer.data(), buffer.size());
        if (got < 0) {
            r.ok = false;
            return r;
        }
        if (got == 0) return r;
        r.bytes.insert(r.bytes.end(), buffer.begin(), buffer.begin() + got);
        at += static_cast<uint64_t>(got);
    }
}

// ---- Maps that mke2fs lays out, against debugfs ----

std::string tool(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

// A file of `size` bytes with random data in `pieces` (offset, length), holes elsewhere.
std::vector<uint8_t> make_file(const std::string& path, uint64_t size,
                               const std::vector<std::pair<uint64_t, uint64_t>>& pieces,
                               std::mt19937& rng) {
    std::vector<uint8_t> want(size);
    std::fstream f(path, std::ios::out | std::ios::binary | std::ios::trunc);
    f.close();
    std::filesystem::resize_file(path, size);
    f.open(path, std::ios::in | std::ios::out | std::ios::binary);
    for (auto [at, n] : pieces) {
        for (uint64_t i = 0; i < n; ++i) want[at + i] = static_cast<uint8_t>(rng() | 1);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(reinterpret_cast<const char*>(want.data() + at), static_cast<std::streamsize>(n));
    }
    return want;
}

// What debugfs says of one inode: its size, whether its map is an extent tree, the inode's
// i_block bytes and the block each of the file's blocks lies in (0: a hole).
struct Oracle {
    uint64_t size = 0;
    bool extents = false;
    std::vector<uint8_t> root;
    std::vector<uint64_t> blocks;
};

Oracle ask_debugfs(const std::string& debugfs, const std::string& img, const std::string& name,
                   uint64_t block_size) {
    Oracle o;
    const Outcome stat = run_program({debugfs, "-R", "stat /" + name, img});
    // The number after the first `label`, in `base`.
    auto field = [&](const char* label, int base) -> uint64_t {
        const size_t at = stat.out.find(label);
        EXPECT_NE(at, std::string::npos) << label << " in " << stat.out;
        return at == std::string::npos
                   ? 0
                   : std::stoull(stat.out.substr(at + std::strlen(label)), nullptr, base);
    };
    o.size = field("Size: ", 10);
    o.extents = (field("Flags: 0x", 16) & EXT4_EXTENTS_FL) != 0;
    o.blocks.assign((o.size + block_size - 1) / block_size, 0);
    // "(0-11):1536-1547, (IND):1548, (12):1549, ..." after BLOCKS: or EXTENTS:; the tree's
    // and the pointers' own blocks are named, not numbered.
    const size_t list = stat.out.find(o.extents ? "EXTENTS:" : "BLOCKS:");
    for (size_t at = stat.out.find('(', list); list != std::string::npos && at != std::string::npos;
         at = stat.out.find('(', at + 1)) {
        const size_t close = stat.out.find("):", at);
        if (close == std::string::npos ||
            !std::isdigit(static_cast<unsigned char>(stat.out[at + 1])))
            continue;
        const std::string logical = stat.out.substr(at + 1, close - at - 1);
        const uint64_t first = std::stoull(logical);
        const size_t dash = logical.find('-');
        const uint64_t last =
            dash == std::string::npos ? first : std::stoull(logical.substr(dash + 1));
        const uint64_t physical = std::stoull(stat.out.substr(close + 2));
        for (uint64_t b = first; b <= last && b < o.blocks.size(); ++b)
            o.blocks[b] = physical + (b - first);
    }
    // "0000  0af3 0400 ...  ........": an octal offset, 16 bytes; "*" stands for lines as
    // the one before, up to the next offset or the end.
    const Outcome dump = run_program({debugfs, "-R", "inode_dump -b /" + name, img});
    std::vector<uint8_t> line;
    bool repeated = false;
    auto repeat_up_to = [&](size_t offset) {
        while (repeated && !line.empty() && o.root.size() < offset)
            o.root.insert(o.root.end(), line.begin(),
                          line.begin() + std::min(line.size(), offset - o.root.size()));
        repeated = false;
    };
    for (size_t at = 0; at < dump.out.size();) {
        size_t end = dump.out.find('\n', at);
        if (end == std::string::npos) end = dump.out.size();
        const std::string l = dump.out.substr(at, end - at);
        at = end + 1;
        if (l == "*") {
            repeated = true;
            continue;
        }
        if (l.size() < 6) continue;
        repeat_up_to(std::stoul(l.substr(0, 4), nullptr, 8));
        line.clear();
        for (size_t p = 6; p + 4 <= l.size() && l[p] != ' ' && line.size() < 16; p += 5)
            for (size_t k = 0; k < 4; k += 2)
                line.push_back(static_cast<uint8_t>(std::stoul(l.substr(p + k, 2), nullptr, 16)));
        o.root.insert(o.root.end(), line.begin(), line.end());
    }
    repeat_up_to(ROOT_BYTES);
    EXPECT_EQ(o.root.size(), ROOT_BYTES) << dump.out;
    o.root.resize(ROOT_BYTES);
    return o;
}

void make_map(ExtMap& map, const ExtBlocks& blocks, const Oracle& o) {
    if (o.extents) {
        ext_map_extents(map, blocks, o.size, o.root.data());
        return;
    }
    uint64_t pointers[EXT_POINTERS];
    for (unsigned i = 0; i < EXT_POINTERS; ++i) pointers[i] = load_le32(o.root.data() + 4 * i);
    ext_map_pointers(map, blocks, o.size, pointers);
}

TEST(ExtMapFromMke2fs, EveryBlockWhereDebugfsSaysAndTheBytesAsWritten) {
    const std::string mke2fs = tool("mke2fs"), debugfs = tool("debugfs");
    if (mke2fs.empty() || debugfs.empty()) GTEST_SKIP() << "e2fsprogs missing";
    TempTree tree;
    const std::string src = tree.mkdir("src");
    std::mt19937 rng(30);
    constexpr uint64_t KIB = 1024, MIB = KIB * KIB;
    struct File {
        const char* name;
        uint64_t size;
        std::vector<std::pair<uint64_t, uint64_t>> pieces;
    };
    // Direct blocks only; every other KiB written, 1600 KiB: on 1 KiB blocks 800 extents, a
    // tree two levels deep, and a block map into its double indirect block; a sparse 70 MiB
    // whose last blocks lie below the triple indirect block on 1 KiB blocks.
    std::vector<File> files = {
        {"direct", 5 * KIB + 7, {{0, 5 * KIB + 7}}},
        {"alternate", 1600 * KIB, {}},
        {"far",
         70 * MIB,
         {{0, 5000}, {3 * MIB + 17, 5000}, {40 * MIB - 3, 5000}, {70 * MIB - 5000, 5000}}},
    };
    for (uint64_t k = 0; k < 1600; k += 2) files[1].pieces.push_back({k * KIB, KIB});
    uint32_t deepest = 0;  // the deepest extent tree met
    bool triple = false;   // a block map that reaches the triple indirect block
    std::vector<std::vector<uint8_t>> want;
    for (const File& f : files)
        want.push_back(make_file(src + "/" + f.name, f.size, f.pieces, rng));

    const std::vector<std::pair<std::string, int>> kinds = {
        {"ext2", 1024}, {"ext2", 4096}, {"ext4", 1024}, {"ext4", 4096}};
    for (const auto& [kind, block_size] : kinds) {
        SCOPED_TRACE(kind + " " + std::to_string(block_size));
        const std::string img = tree.path(kind + std::to_string(block_size) + ".img");
        const Outcome made = run_program({mke2fs, "-q", "-F", "-t", kind, "-b",
                                          std::to_string(block_size), "-d", src, img, "24M"});
        ASSERT_EQ(made.status, 0) << made.err;
        MemoryFs fs(static_cast<uint64_t>(block_size), 1);
        fs.bytes = read_all(img);
        fs.b.last_block_act = fs.bytes.size() / static_cast<uint64_t>(block_size) - 1;
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i].name);
            const Oracle o = ask_debugfs(debugfs, img, files[i].name, fs.b.block_size);
            ASSERT_EQ(o.size, files[i].size);
            ExtMap map;
            make_map(map, fs.b, o);
            if (o.extents) deepest = std::max(deepest, load_le16(o.root.data() + EH_DEPTH));
            if (!o.extents) triple = triple || map.pointers[EXT_POINTERS - 1] != 0;
            size_t data = 0;
            for (uint64_t b = 0; b < o.blocks.size(); ++b) {
                ExtPiece p;
                ASSERT_TRUE(ext_map(map, b, p)) << "block " << b;
                // Each block of the piece lies where debugfs says, or in a hole it names none for.
                for (uint64_t k = 0; k < p.count && b + k < o.blocks.size(); ++k)
                    ASSERT_EQ(o.blocks[b + k], p.hole ? 0 : p.addr + k) << "block " << b + k;
                data += o.blocks[b] != 0;
            }
            EXPECT_GT(data, 0u);
            const ReadBack r = read_back(map);
            ASSERT_TRUE(r.ok);
            EXPECT_TRUE(r.bytes == want[i]);
        }
    }
    EXPECT_EQ(deepest, 2u);
    EXPECT_TRUE(triple);
}

// ---- Hostile maps, by hand ----

constexpr uint64_t BS = 1024;
constexpr uint32_t PER_NODE = (BS - EXTENT_ENTRY) / EXTENT_ENTRY;  // entries in a block's node
constexpr uint32_t PER_ROOT = (ROOT_BYTES - EXTENT_ENTRY) / EXTENT_ENTRY;

// What a map built by a case gives: block 0 and the block `probe` mapped, the whole file read,
// the verdict on it as a directory's map.
struct Outcomes {
    bool first = true;   // ext_map of block 0 succeeds
    bool probed = true;  // ext_map of `probe`
    bool read = true;    // the whole file reads
    const char* refused = nullptr;
};

struct HostileCase {
    const char* name;
    uint64_t probe;
    Outcomes want;
    // Writes the map into `fs` and `map`.
    void (*build)(MemoryFs& fs, ExtMap& map);
};

void tree_of(MemoryFs& fs, ExtMap& map, uint64_t size, uint8_t* root) {
    ext_map_extents(map, fs.b, size, root);
}

// The root naming one leaf at block 10 with `n` extents, each a block of data from 20 on.
void one_leaf(MemoryFs& fs, ExtMap& map, uint32_t n, uint32_t stated_entries) {
    uint8_t root[ROOT_BYTES] = {};
    header(root, 1, PER_ROOT, 1);
    index(entry(root, 0), 0, 10);
    uint8_t* leaf = fs.block(10);
    header(leaf, stated_entries, PER_NODE, 0);
    for (uint32_t i = 0; i < n; ++i) extent(entry(leaf, i), 2 * i, 1, 20);
    tree_of(fs, map, 2 * uint64_t{n} * BS, root);
}

const HostileCase HOSTILE[] = {
    {"leaf as full as a node holds",
     2 * (PER_NODE - 1),
     {},
     [](MemoryFs& fs, ExtMap& map) { one_leaf(fs, map, PER_NODE, PER_NODE); }},
    {"leaf stating entries past its node",
     2,
     {false, false, false, "extent tree damaged"},
     [](MemoryFs& fs, ExtMap& map) { one_leaf(fs, map, PER_NODE, PER_NODE + 1); }},
    {"leaf stating 65535 entries",
     2,
     {false, false, false, "extent tree damaged"},
     [](MemoryFs& fs, ExtMap& map) { one_leaf(fs, map, PER_NODE, 0xFFFF); }},
    {"root with a bad magic",
     0,
     {false, false, false, "extent tree damaged"},
     [](MemoryFs& fs, ExtMap& map) {
         uint8_t root[ROOT_BYTES] = {};
         header(root, 1, PER_ROOT, 0, 0xF30B);
         extent(entry(root, 0), 0, 1, 20);
         tree_of(fs, map, BS, root);
     }},
    {"root stating entries past the inode",
     0,
     {false, false, false, "extent tree damaged"},
     [](MemoryFs& fs, ExtMap& map) {
         uint8_t root[ROOT_BYTES] = {};
         header(root, PER_ROOT + 1, PER_ROOT, 0);
         tree_of(fs, map, BS, root);
     }},
    {"root deeper than a tree grows",
     0,
     {false, false, false, "extent tree damaged"},
     [](MemoryFs& fs, ExtMap& map) {
         uint8_t root[ROOT_BYTES] = {};
         header(root, 1, PER_ROOT, EXTENT_MAX_DEPTH + 1);
         index(entry(root, 0), 0, 10);
         header(fs.block(10), 0, PER_NODE, EXTENT_MAX_DEPTH);
         tree_of(fs, map, BS, root);
     }},
    {"index naming itself",
     0,
     {false, false, false, "extent tree damaged"},
     [](MemoryFs& fs, ExtMap& map) {
         uint8_t root[ROOT_BYTES] = {};
         header(root, 1, PER_ROOT, 2);
         index(entry(root, 0), 0, 10);
         uint8_t* node = fs.block(10);
         header(node, PER_NODE, PER_NODE, 2);
         for (uint32_t i = 0; i < PER_NODE; ++i) index(entry(node, i), 0, 10);
         tree_of(fs, map, BS, root);
     }},
    {"two indexes naming each other",
     0,
     {false, false, false, "extent tree damaged"},
     [](MemoryFs& fs, ExtMap& map) {
         uint8_t root[ROOT_BYTES] = {};
         header(root, 1, PER_ROOT, 3);
         index(entry(root, 0), 0, 10);
         header(fs.block(10), 1, PER_NODE, 2);
         index(entry(fs.block(10), 0), 0, 11);
         header(fs.block(11), 1, PER_NODE, 1);
         index(entry(fs.block(11), 0), 0, 10);
         tree_of(fs, map, BS, root);
     }},
    {"index naming a block past the file system",
     0,
     {false, false, false, "extent tree damaged"},
     [](MemoryFs& fs, ExtMap& map) {
         uint8_t root[ROOT_BYTES] = {};
         header(root, 1, PER_ROOT, 1);
         index(entry(root, 0), 0, uint64_t{1} << 40);
         tree_of(fs, map, BS, root);
     }},
    {"extent running past the disk image",
     3,
     {true, true, false, nullptr},
     [](MemoryFs& fs, ExtMap& map) {
         // Blocks 58 to 67 of a disk image that ends at 63, in memory that goes on.
         fs.image_ends_after(64);
         uint8_t root[ROOT_BYTES] = {};
         header(root, 1, PER_ROOT, 0);
         extent(entry(root, 0), 0, 10, 58);
         tree_of(fs, map, 10 * BS, root);
     }},
    {"extent starting past the disk image",
     0,
     {true, true, false, nullptr},
     [](MemoryFs& fs, ExtMap& map) {
         uint8_t root[ROOT_BYTES] = {};
         header(root, 1, PER_ROOT, 0);
         extent(entry(root, 0), 0, 1, uint64_t{1} << 47);
         tree_of(fs, map, BS, root);
     }},
    {"uninitialised extent of the largest count",
     0x7FFE,
     {},
     [](MemoryFs& fs, ExtMap& map) {
         uint8_t root[ROOT_BYTES] = {};
         header(root, 1, PER_ROOT, 0);
         extent(entry(root, 0), 0, 0xFFFF, uint64_t{1} << 47);
         tree_of(fs, map, uint64_t{0x7FFF} * BS, root);
     }},
    {"file past what any extent reaches",
     uint64_t{1} << 33,
     {},
     [](MemoryFs& fs, ExtMap& map) {
         uint8_t root[ROOT_BYTES] = {};
         header(root, 1, PER_ROOT, 0);
         extent(entry(root, 0), 0, 1, 20);
         tree_of(fs, map, BS, root);
     }},
    {"indirect block past the file system",
     12,
     {true, false, false, nullptr},
     [](MemoryFs& fs, ExtMap& map) {
         uint64_t p[EXT_POINTERS] = {20};
         p[EXT_DIRECT] = 1000;
         ext_map_pointers(map, fs.b, 13 * BS, p);
     }},
    {"indirect blocks naming themselves",
     12 + 256 + 256 * 256 + 5,
     {},
     [](MemoryFs& fs, ExtMap& map) {
         uint64_t p[EXT_POINTERS] = {};
         for (unsigned l = 0; l < 3; ++l) p[EXT_DIRECT + l] = 10;
         for (uint32_t i = 0; i < BS / 4; ++i) put32(fs.block(10) + 4 * i, 10);
         ext_map_pointers(map, fs.b, 16 * BS, p);
     }},
    {"block past the triple indirect block",
     12 + 256 + 256 * 256 + 256 * 256 * 256,
     {true, false, true, nullptr},
     [](MemoryFs& fs, ExtMap& map) {
         uint64_t p[EXT_POINTERS] = {20};
         ext_map_pointers(map, fs.b, BS, p);
     }},
};

TEST(ExtMapHostile, EndsInARefusalOrAReadError) {
    for (const HostileCase& c : HOSTILE) {
        SCOPED_TRACE(c.name);
        MemoryFs fs(BS, 128);
        ExtMap map;
        c.build(fs, map);
        ExtPiece p;
        EXPECT_EQ(ext_map(map, 0, p), c.want.first);
        EXPECT_EQ(ext_map(map, c.probe, p), c.want.probed);
        const ReadBack r = read_back(map);
        EXPECT_EQ(r.ok, c.want.read);
        if (r.ok) {
            EXPECT_EQ(r.bytes.size(), map.size);
        }
        const char* refused = ext_dir_map_refused(map);
        EXPECT_STREQ(refused, c.want.refused);
    }
}

TEST(ExtMapHostile, UninitialisedExtentsReadAsZerosAndWrittenOnesAsStored) {
    MemoryFs fs(BS, 64);
    for (uint64_t i = 0; i < fs.bytes.size(); ++i) fs.bytes[i] = static_cast<uint8_t>(i % 251 + 1);
    uint8_t root[ROOT_BYTES] = {};
    header(root, 2, PER_ROOT, 0);
    extent(entry(root, 0), 0, 2, 30);                    // written
    extent(entry(root, 1), 2, EXTENT_INIT_MAX + 2, 40);  // uninitialised
    ExtMap map;
    ext_map_extents(map, fs.b, 5 * BS - 1, root);
    const ReadBack r = read_back(map, 700);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.bytes.size(), 5 * BS - 1);
    EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.begin() + 2 * BS, fs.block(30)));
    EXPECT_TRUE(
        std::all_of(r.bytes.begin() + 2 * BS, r.bytes.end(), [](uint8_t b) { return b == 0; }));
}

// ---- What a directory's map may cost ----

constexpr uint64_t BIG = 4096;  // a block holds 340 tree entries, 1024 pointers

// A tree two levels below its root: the root names `root_children` index nodes in turn (each
// an index node block and how many times over it names its leaf), every leaf `extents` long.
struct Fanout {
    std::vector<std::pair<uint64_t, uint32_t>> children;  // index node, entries in it
    uint32_t extents = 1;
};

const char* tree_verdict(const Fanout& f, uint32_t extra_leaf_extents = 0) {
    MemoryFs fs(BIG, 64);
    constexpr uint64_t LEAF = 40, EXTRA_LEAF = 41;
    header(fs.block(LEAF), f.extents, (BIG - EXTENT_ENTRY) / EXTENT_ENTRY, 0);
    for (uint32_t i = 0; i < f.extents; ++i) extent(entry(fs.block(LEAF), i), i, 1, 50);
    header(fs.block(EXTRA_LEAF), extra_leaf_extents, (BIG - EXTENT_ENTRY) / EXTENT_ENTRY, 0);
    for (uint32_t i = 0; i < extra_leaf_extents; ++i)
        extent(entry(fs.block(EXTRA_LEAF), i), i, 1, 50);
    uint8_t root[ROOT_BYTES] = {};
    header(root, static_cast<uint32_t>(f.children.size()), PER_ROOT, 2);
    for (size_t i = 0; i < f.children.size(); ++i) {
        const auto [node, entries] = f.children[i];
        index(entry(root, i), 0, node);
        header(fs.block(node), entries, (BIG - EXTENT_ENTRY) / EXTENT_ENTRY, 1);
        for (uint32_t k = 0; k < entries; ++k) index(entry(fs.block(node), k), 0, LEAF);
    }
    if (extra_leaf_extents != 0) {
        // One more entry, in the last index node, for the leaf of its own.
        const auto [node, entries] = f.children.back();
        put16(fs.block(node) + EH_ENTRIES, entries + 1);
        index(entry(fs.block(node), entries), 0, EXTRA_LEAF);
    }
    ExtMap map;
    ext_map_extents(map, fs.b, BIG, root);
    return ext_dir_map_refused(map);
}

TEST(ExtDirMapCost, ExtentTreeNodesUpToTheLimit) {
    // The root, 4 index nodes, and a leaf for each of their entries: 1 + 4 + 3 * 254 + k.
    const uint32_t at_limit = MAX_DIR_EXTENT_NODES - 1 - 4 - 3 * 254;
    EXPECT_STREQ(tree_verdict({{{10, 254}, {10, 254}, {10, 254}, {11, at_limit}}}), nullptr);
    EXPECT_STREQ(tree_verdict({{{10, 254}, {10, 254}, {10, 254}, {11, at_limit + 1}}}),
                 "extent tree damaged");
}

TEST(ExtDirMapCost, ExtentsUpToTheLimit) {
    // 16 visits of a leaf of 256 extents: 4096; one more extent in a leaf of its own is past.
    ASSERT_EQ(16u * 256u, MAX_DIR_RUNS);
    EXPECT_STREQ(tree_verdict({{{10, 16}}, 256}), nullptr);
    EXPECT_STREQ(tree_verdict({{{10, 16}}, 256}, 1), "extent tree damaged");
    EXPECT_STREQ(tree_verdict({{{10, 15}}, 256}, 256), nullptr);
}

// A block-mapped directory of `blocks` blocks, each pointer `step` blocks after the one
// before (1: one run; 2: a run each), its pointer blocks from 8 on, its data (never read)
// from 300.
const char* block_map_verdict(uint64_t blocks, uint64_t step, bool repeat_single = false) {
    const uint64_t per = BS / 4;
    MemoryFs fs(BS, 300);
    uint64_t p[EXT_POINTERS] = {};
    uint64_t next = 300;
    auto data = [&]() {
        const uint64_t at = next;
        next += step;
        return static_cast<uint32_t>(at);
    };
    uint64_t left = blocks;
    for (unsigned i = 0; i < EXT_DIRECT && left > 0; ++i, --left) p[i] = data();
    p[EXT_DIRECT] = 8;
    for (uint64_t i = 0; i < per && left > 0; ++i, --left) put32(fs.block(8) + 4 * i, data());
    if (left > 0) p[EXT_DIRECT + 1] = 9;
    for (uint64_t k = 0; k < per && left > 0; ++k) {
        const uint64_t single = repeat_single ? 10 : 10 + k;
        put32(fs.block(9) + 4 * k, static_cast<uint32_t>(single));
        for (uint64_t i = 0; i < per && left > 0; ++i, --left)
            put32(fs.block(single) + 4 * i, data());
    }
    ExtMap map;
    ext_map_pointers(map, fs.b, blocks * BS, p);
    return ext_dir_map_refused(map);
}

TEST(ExtDirMapCost, BlockMapRuns) {
    // Blocks that run on are one run however many; scattered, each is one.
    EXPECT_STREQ(block_map_verdict(12 + 256 + 20 * 256, 1), nullptr);
    EXPECT_STREQ(block_map_verdict(3000, 2), nullptr);
    EXPECT_STREQ(block_map_verdict(5000, 2), "block map too large");
    // A double indirect block naming one pointer block over and over, pointers that never
    // run on: 65,536 runs for a small map.
    EXPECT_STREQ(block_map_verdict(12 + 256 + 256 * 256, 2, true), "block map too large");
}

TEST(ExtDirMapCost, PointerBlockThatCannotBeReadEndsTheLayout) {
    MemoryFs fs(BS, 64);
    uint64_t p[EXT_POINTERS] = {};
    p[EXT_DIRECT + 1] = 1000;  // past the file system
    ExtMap map;
    ext_map_pointers(map, fs.b, uint64_t{1} << 30, p);
    EXPECT_STREQ(ext_dir_map_refused(map), nullptr);
}

}  // namespace
