#include "disk_image/ext_map.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

namespace {

uint32_t u16(const ExtBlocks& fs, const uint8_t* p) {
    return load_u16(fs.big_endian, p);
}
uint32_t u32(const ExtBlocks& fs, const uint8_t* p) {
    return load_u32(fs.big_endian, p);
}

// The block `addr` of the file system into `buffer`; false: it is not there to read.
bool read_block(const ExtBlocks& fs, uint64_t addr, std::vector<uint8_t>& buffer) {
    buffer.resize(fs.block_size);
    return fs.read_block(fs.context, addr, buffer.data());
}

const uint8_t* ext_node(ExtMap& m, unsigned level, uint64_t addr) {
    ExtNode& n = m.held[level];
    if (n.addr == addr && addr != 0) return n.data.data();
    n.addr = 0;
    if (addr == 0 || !read_block(*m.blocks, addr, n.data)) return nullptr;
    n.addr = addr;
    return n.data.data();
}

// Through the pointers: 0 is a hole at any level. False: the map cannot be read there.
bool map_pointers(ExtMap& m, uint64_t b, ExtPiece& p) {
    uint64_t addr = 0;
    if (b < EXT_DIRECT) {
        addr = m.pointers[b];
    } else {
        b -= EXT_DIRECT;
        const uint64_t per = m.blocks->block_size / 4;
        uint64_t span = per;  // blocks below the indirect block of this level
        unsigned level = 1;
        for (; level <= 3 && b >= span; ++level, span *= per) b -= span;
        if (level > 3) return false;  // past what the triple indirect block reaches
        addr = m.pointers[EXT_DIRECT + level - 1];
        for (uint64_t below = span / per; addr != 0; below /= per, --level) {
            const uint8_t* block = ext_node(m, level, addr);
            if (block == nullptr) return false;
            addr = u32(*m.blocks, block + 4 * (b / below));
            b %= below;
            if (below == 1) break;
        }
    }
    p.hole = addr == 0;
    p.addr = addr;
    return true;
}

// An extent tree node of `size` bytes at `depth`, as every walk of a tree takes it: its
// magic, its depth the one expected (one below its parent's, so that a descent ends), its
// entries within the node. Returns how many entries it has, -1 when it is not whole.
int64_t extent_node(const ExtBlocks& fs, const uint8_t* node, size_t size, uint32_t depth) {
    const uint32_t entries = u16(fs, node + 2);
    if (u16(fs, node) != EXTENT_MAGIC || u16(fs, node + 6) != depth ||
        entries > (size - EXTENT_ENTRY) / EXTENT_ENTRY)
        return -1;
    return entries;
}

// The block an index entry names.
uint64_t extent_child(const ExtBlocks& fs, const uint8_t* index) {
    return u32(fs, index + 4) | uint64_t{u16(fs, index + 8)} << 32;
}

// Through the extent tree.
bool map_extents(ExtMap& m, uint64_t b, ExtPiece& p) {
    const ExtBlocks& fs = *m.blocks;
    const uint8_t* node = m.root;
    size_t size = sizeof m.root;
    uint32_t depth = u16(fs, node + 6);
    if (depth > EXTENT_MAX_DEPTH) return false;
    if (b > UINT32_MAX) return true;  // past any extent
    for (unsigned level = 1;; ++level) {
        const int64_t entries = extent_node(fs, node, size, depth);
        if (entries < 0) return false;
        const uint8_t* e = node + EXTENT_ENTRY;
        if (depth == 0) {
            for (int64_t i = 0; i < entries; ++i, e += EXTENT_ENTRY) {
                const uint64_t first = u32(fs, e);
                uint32_t length = u16(fs, e + 4);
                const bool written = length <= EXTENT_INIT_MAX;
                if (!written) length -= EXTENT_INIT_MAX;
                if (b < first || b - first >= length) continue;
                p.hole = !written;
                p.addr = (u32(fs, e + 8) | uint64_t{u16(fs, e + 6)} << 32) + (b - first);
                p.count = length - (b - first);
                return true;
            }
            return true;  // a hole
        }
        // The last index starting at or before b.
        const uint8_t* pick = nullptr;
        for (int64_t i = 0; i < entries; ++i, e += EXTENT_ENTRY)
            if (u32(fs, e) <= b) pick = e;
        if (pick == nullptr) return true;
        node = ext_node(m, level, extent_child(fs, pick));
        if (node == nullptr) return false;
        size = fs.block_size;
        --depth;
    }
}

// ---- The cost of a directory's map to the library ----

// The runs the library makes laying out a block-mapped map, counted step for step as it makes
// them: lazy about the end, it lays out whole indirect blocks past it, and each of their
// pointers, in use or not, once the length left has gone below zero. Given up once past
// MAX_DIR_RUNS; a pointer block it cannot read ends its layout, as it ends the library's.
struct RunCount {
    const ExtBlocks* fs = nullptr;
    uint64_t per = 0;  // pointers in a block
    uint64_t data = 0;
    uint64_t indirect = 0;
    bool failed = false;
    std::vector<uint8_t> raw;
    std::vector<uint64_t> pointers[4];
    bool over() const { return data > MAX_DIR_RUNS || indirect > MAX_DIR_RUNS; }
};

// The length left once `used` bytes are laid out; below zero it only matters that it is.
int64_t left_after(int64_t length, uint64_t used) {
    if (length < 0 || used > static_cast<uint64_t>(length)) return -1;
    return length - static_cast<int64_t>(used);
}

int64_t count_direct(RunCount& c, const uint64_t* a, size_t n, int64_t length) {
    if (n == 0) return length;
    uint64_t start = a[0];
    uint64_t run = 1, blocks = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i + 1 == n || (start + run != a[i + 1] && start != 0) ||
            (start == 0 && a[i + 1] != 0)) {
            ++c.data;
            if (i + 1 != n) start = a[i + 1];
            run = 0;
            if (blocks * c.fs->block_size > static_cast<uint64_t>(length)) break;
        }
        ++run;
        ++blocks;
    }
    return left_after(length, blocks * c.fs->block_size);
}

// A pointer of 0 at `level`: a block of zeros that the library lays out all the same.
int64_t count_zeros(RunCount& c, unsigned level, int64_t length) {
    ++c.indirect;
    if (level == 1) {
        ++c.data;
        // The one run comes at the last pointer, checked against the length before it counts.
        const uint64_t blocks =
            (c.per - 1) * c.fs->block_size > static_cast<uint64_t>(length) ? c.per - 1 : c.per;
        return left_after(length, blocks * c.fs->block_size);
    }
    for (uint64_t i = 0; i < c.per && !c.over(); ++i) {
        if (length < 0) {
            // Past the end each block below is laid out alike.
            uint64_t below = 1, indirect = 0;
            for (unsigned l = 1; l < level; ++l) {
                indirect += below;
                below *= c.per;
            }
            const uint64_t rest = c.per - i;
            c.data += rest * (below / c.per);
            c.indirect += rest * indirect;
            break;
        }
        length = count_zeros(c, level - 1, length);
    }
    return length;
}

int64_t count_indirect(RunCount& c, unsigned level, uint64_t addr, int64_t length) {
    if (addr == 0) return count_zeros(c, level, length);
    ++c.indirect;
    if (!read_block(*c.fs, addr, c.raw)) {
        c.failed = true;
        return length;
    }
    std::vector<uint64_t>& a = c.pointers[level];
    a.resize(c.per);
    for (uint64_t i = 0; i < c.per; ++i) a[i] = u32(*c.fs, c.raw.data() + 4 * i);
    if (level == 1) return count_direct(c, a.data(), a.size(), length);
    for (uint64_t i = 0; i < c.per && !c.failed && !c.over(); ++i)
        length = count_indirect(c, level - 1, a[i], length);
    return length;
}

// Whether an extent tree is whole (extent_node), within MAX_DIR_EXTENT_NODES nodes and
// MAX_DIR_RUNS extents. The library follows a tree as it finds it, 32 levels down: index
// blocks that name one block again and again multiply its work at every level.
struct ExtentCount {
    const ExtBlocks* fs = nullptr;
    uint64_t nodes = 0;
    uint64_t extents = 0;
    std::vector<uint8_t> blocks[EXTENT_MAX_DEPTH + 1];
};

bool extent_tree_whole(ExtentCount& c, const uint8_t* node, size_t size, uint32_t depth,
                       unsigned level) {
    const int64_t entries = extent_node(*c.fs, node, size, depth);
    if (entries < 0 || ++c.nodes > MAX_DIR_EXTENT_NODES) return false;
    if (depth == 0) return (c.extents += static_cast<uint64_t>(entries)) <= MAX_DIR_RUNS;
    for (int64_t i = 0; i < entries; ++i) {
        const uint8_t* e = node + EXTENT_ENTRY * static_cast<size_t>(i + 1);
        std::vector<uint8_t>& block = c.blocks[level];
        if (!read_block(*c.fs, extent_child(*c.fs, e), block) ||
            !extent_tree_whole(c, block.data(), block.size(), depth - 1, level + 1))
            return false;
    }
    return true;
}

}  // namespace

void ext_map_pointers(ExtMap& m, const ExtBlocks& blocks, uint64_t size,
                      const uint64_t pointers[EXT_POINTERS]) {
    m.blocks = &blocks;
    m.size = size;
    m.extents = false;
    std::memcpy(m.pointers, pointers, sizeof m.pointers);
}

void ext_map_extents(ExtMap& m, const ExtBlocks& blocks, uint64_t size,
                     const uint8_t root[4 * EXT_POINTERS]) {
    m.blocks = &blocks;
    m.size = size;
    m.extents = true;
    std::memcpy(m.root, root, sizeof m.root);
}

bool ext_map(ExtMap& m, uint64_t b, ExtPiece& p) {
    p = ExtPiece{};
    return m.extents ? map_extents(m, b, p) : map_pointers(m, b, p);
}

bool ext_map_empty(const ExtMap& m) {
    if (m.extents) return u16(*m.blocks, m.root + 2) == 0;
    for (uint64_t p : m.pointers)
        if (p != 0) return false;
    return true;
}

int64_t ext_read(void* handle, uint64_t offset, void* buffer, size_t count) {
    ExtMap& m = *static_cast<ExtMap*>(handle);
    const ExtBlocks& fs = *m.blocks;
    if (offset >= m.size) return 0;
    if (count > m.size - offset) count = static_cast<size_t>(m.size - offset);
    const uint64_t bs = fs.block_size;
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
        const uint64_t at = offset + done;
        const uint64_t within = at % bs;
        const uint64_t wanted = (within + (count - done) + bs - 1) / bs;  // blocks
        ExtPiece p;
        if (!ext_map(m, at / bs, p)) return -1;
        // The blocks that carry on from it, read at once.
        for (ExtPiece next; p.count < wanted && ext_map(m, at / bs + p.count, next);) {
            if (next.hole != p.hole || (!p.hole && next.addr != p.addr + p.count)) break;
            p.count += next.count;
        }
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(count - done, p.count * bs - within));
        if (p.hole) {
            std::memset(out + done, 0, n);
        } else {
            const uint64_t blocks = (within + n + bs - 1) / bs;
            if (p.addr > fs.last_block_act || blocks - 1 > fs.last_block_act - p.addr) return -1;
            if (!fs.read(fs.context, p.addr * bs + within, out + done, n)) return -1;
        }
        done += n;
    }
    return static_cast<int64_t>(done);
}

const char* ext_dir_map_refused(const ExtMap& m) {
    const ExtBlocks& fs = *m.blocks;
    if (m.extents) {
        ExtentCount c;
        c.fs = &fs;
        const uint32_t depth = u16(fs, m.root + 6);
        return depth <= EXTENT_MAX_DEPTH && extent_tree_whole(c, m.root, sizeof m.root, depth, 1)
                   ? nullptr
                   : "extent tree damaged";
    }
    RunCount c;
    c.fs = &fs;
    c.per = fs.block_size / 4;
    int64_t length = left_after(
        static_cast<int64_t>((m.size + fs.block_size - 1) / fs.block_size * fs.block_size), 0);
    length = count_direct(c, m.pointers, EXT_DIRECT, length);
    for (unsigned level = 1; length > 0 && level <= 3 && !c.failed && !c.over(); ++level)
        length = count_indirect(c, level, m.pointers[EXT_DIRECT + level - 1], length);
    return c.over() ? "block map too large" : nullptr;
}
