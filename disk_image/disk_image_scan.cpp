#include "disk_image/disk_image_scan.h"

#include <tsk/libtsk.h>
// After the library's own header, which declares what this one uses.
#include <tsk/fs/tsk_ext2fs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t le16(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8;
}
uint32_t le32(const uint8_t* p) {
    return le16(p) | le16(p + 2) << 16;
}

bool has(const uint8_t* head, size_t n, size_t at, const char* magic, size_t len) {
    return n >= at + len && std::memcmp(head + at, magic, len) == 0;
}

// A FAT boot sector: a jump, a power-of-two sector and cluster size, one or two FATs, a media
// byte, the 55 AA signature.
bool fat_boot_sector(const uint8_t* b) {
    if (b[0] != 0xEB && b[0] != 0xE9) return false;
    if (b[510] != 0x55 || b[511] != 0xAA) return false;
    const uint32_t sector = le16(b + 11);
    const uint32_t cluster = b[13];
    if (sector < 512 || sector > 4096 || (sector & (sector - 1)) != 0) return false;
    if (cluster == 0 || (cluster & (cluster - 1)) != 0) return false;
    if (le16(b + 14) == 0 || b[16] == 0 || b[16] > 2) return false;
    return b[21] == 0xF0 || b[21] >= 0xF8;
}

// A DOS partition table: 55 AA, every boot flag 0 or 80h, at least one entry in use and each
// in use starting past the table and holding sectors.
bool dos_partition_table(const uint8_t* b) {
    if (b[510] != 0x55 || b[511] != 0xAA) return false;
    int used = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = b + 446 + 16 * i;
        if (e[0] != 0 && e[0] != 0x80) return false;
        if (e[4] == 0) continue;
        if (le32(e + 8) == 0 || le32(e + 12) == 0) return false;
        ++used;
    }
    return used > 0;
}

bool ext_superblock(const uint8_t* head, size_t n) {
    if (n < 2048) return false;
    const uint8_t* s = head + 1024;
    return le16(s + 56) == 0xEF53 && le32(s + 24) <= 6 && le32(s) != 0 && le32(s + 32) != 0;
}

bool hfs_plus_header(const uint8_t* head, size_t n) {
    if (n < 1024 + 4) return false;
    const uint8_t* h = head + 1024;
    return (h[0] == 'H' && h[1] == '+' && h[2] == 0 && h[3] == 4) ||
           (h[0] == 'H' && h[1] == 'X' && h[2] == 0 && h[3] == 5);
}

}  // namespace

DiskImageKind disk_image_probe(const uint8_t* head, size_t n, uint64_t size) {
    if (n < 512 || size < 512) return DISK_IMAGE_NONE;
    if (head[0] == 'M' && head[1] == 'Z') return DISK_IMAGE_NONE;
    static const char EWF[] = "EVF\x09\x0d\x0a\xff";
    static const char EWF2[] = "EVF2\x0d\x0a\x81";
    if (has(head, n, 0, EWF, 8) || has(head, n, 0, EWF2, 8)) return DISK_IMAGE_EWF;
    if (has(head, n, 0, "AFF10\r\n", 8)) return DISK_IMAGE_AFF;
    if (has(head, n, 0, "KDMV", 4) || has(head, n, 0, "# Disk DescriptorFile", 21))
        return DISK_IMAGE_VMDK;
    if (has(head, n, 0, "conectix", 8) || has(head, n, 0, "vhdxfile", 8)) return DISK_IMAGE_VHD;
    if (has(head, n, 3, "NTFS    ", 8) || has(head, n, 3, "EXFAT   ", 8) || fat_boot_sector(head))
        return DISK_IMAGE_RAW;
    if (has(head, n, 512, "EFI PART", 8) || dos_partition_table(head)) return DISK_IMAGE_RAW;
    if (ext_superblock(head, n) || hfs_plus_header(head, n)) return DISK_IMAGE_RAW;
    return DISK_IMAGE_NONE;
}

bool disk_image_needs_tail(uint64_t size) {
    // A fixed VHD is its disk's sectors and a 512-byte footer.
    return size >= 1024 && size % 512 == 0;
}

bool disk_image_probe_tail(const uint8_t* tail, size_t n) {
    return n == DISK_IMAGE_PROBE_TAIL && std::memcmp(tail, "conectix", 8) == 0;
}

namespace {

// ---- Images the library reads through us ----

// A TSK_IMG_INFO that the library fills in (tsk_img_open_external) and reads through `read`.
struct ExternalImage {
    TSK_IMG_INFO info;  // first, as the library casts between the two
    DiskImageReadFn read;
    void* handle;
};

ssize_t external_read(TSK_IMG_INFO* img, TSK_OFF_T off, char* buf, size_t len) {
    ExternalImage* e = reinterpret_cast<ExternalImage*>(img);
    if (off < 0) return -1;
    return static_cast<ssize_t>(e->read(e->handle, static_cast<uint64_t>(off), buf, len));
}

void external_close(TSK_IMG_INFO* img) {
    delete reinterpret_cast<ExternalImage*>(img);
}

void external_stat(TSK_IMG_INFO*, FILE*) {}

int64_t fd_read(void* handle, uint64_t offset, void* buffer, size_t count) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
    size_t done = 0;
    while (done < count) {
        const ssize_t got = pread(fd, static_cast<char*>(buffer) + done, count - done,
                                  static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

TSK_IMG_INFO* open_external(DiskImageReadFn read, void* handle, uint64_t size) {
    ExternalImage* e = new ExternalImage{};
    e->read = read;
    e->handle = handle;
    TSK_IMG_INFO* img = tsk_img_open_external(e, static_cast<TSK_OFF_T>(size), 512, external_read,
                                              external_close, external_stat);
    if (img == nullptr) delete e;
    return img;
}

std::string library_error() {
    const char* s = tsk_error_get();
    std::string text = s ? s : "";
    tsk_error_reset();
    // One line for the report, whatever the library wrote.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// ---- The walk ----

// The reserved GUID in the name of a volume shadow copy store.
constexpr const char* SHADOW_COPY_GUID = "{3808876b-c176-4e48-b7ae-04046e6cc752}";

// The MFT entries below this one are the file system's own.
constexpr TSK_INUM_T NTFS_FIRST_USER_ENTRY = 16;
// Sizes a regular file may claim beyond its disk image's (sparse files), and below which any
// size is taken.
constexpr uint64_t MAX_SPARSE_FACTOR = 64;
constexpr uint64_t MIN_SIZE_BOUND = uint64_t{1} << 30;
// ext groups whose inode tables are remembered (16 bytes each); past them, read each time.
constexpr uint64_t MAX_GROUPS_HELD = 1 << 16;

struct Scan {
    Scan(const DiskImageLimits& l, const DiskImageVisitor& v) : limits(l), visitor(v) {}
    const DiskImageLimits& limits;
    const DiskImageVisitor& visitor;
    uint64_t image_size = 0;
    uint64_t entries = 0;
    bool stopped = false;  // a limit reached or the visitor's stop
    int result = 0;
    // The partition being walked.
    int partition = 0;
    uint64_t partition_start = 0;
    const char* file_system = "";
    bool shadow_copies_told = false;
    std::vector<TSK_INUM_T> ancestors;  // directories from the root down to the current one
    // ext: each group's inode table, for each descriptor size tried: 0 not read yet, the
    // block + 1, or UINT64_MAX when it cannot be read.
    std::vector<std::array<uint64_t, 2>> inode_tables;
    // ext: the inode table block the last inode came from (its offset; -1: none), and its bytes.
    TSK_OFF_T inode_block_at = -1;
    std::vector<char> inode_block;
};

void problem(Scan& s, const std::string& where, DiskImageProblem p, const std::string& detail) {
    s.visitor.problem(s.visitor.context, where.c_str(), p, detail.c_str());
}

// a + sep + b; built by appends, which GCC 12's -Wrestrict does not misread.
std::string joined(const std::string& a, char sep, const char* b) {
    std::string s;
    s.reserve(a.size() + 1 + std::strlen(b));
    s.append(a);
    s.push_back(sep);
    s.append(b);
    return s;
}

struct AttrRead {
    const TSK_FS_ATTR* attr;
};

int64_t attr_read(void* handle, uint64_t offset, void* buffer, size_t count) {
    const TSK_FS_ATTR* attr = static_cast<AttrRead*>(handle)->attr;
    if (offset >= static_cast<uint64_t>(attr->size)) return 0;
    const uint64_t left = static_cast<uint64_t>(attr->size) - offset;
    if (count > left) count = static_cast<size_t>(left);
    size_t done = 0;
    while (done < count) {
        const ssize_t got = tsk_fs_attr_read(attr, static_cast<TSK_OFF_T>(offset + done),
                                             static_cast<char*>(buffer) + done, count - done,
                                             TSK_FS_FILE_READ_FLAG_NONE);
        if (got <= 0) {
            tsk_error_reset();
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

void deliver(Scan& s, TSK_INUM_T inode, uint64_t size, DiskImageReadFn read, void* handle,
             const std::string& path, const char* stream, bool deleted) {
    DiskImageFile f{};
    f.path = path.c_str();
    f.stream = stream;
    f.partition = s.partition;
    f.partition_start = s.partition_start;
    f.file_system = s.file_system;
    f.inode = inode;
    f.deleted = deleted;
    f.size = size;
    f.read = read;
    f.handle = handle;
    const int r = s.visitor.file(s.visitor.context, f);
    if (r < 0) {
        s.result = r;
        s.stopped = true;
    }
}

void deliver_attr(Scan& s, TSK_FS_FILE* file, const TSK_FS_ATTR* attr, const std::string& path,
                  const char* stream, bool deleted) {
    AttrRead handle{attr};
    deliver(s, file->meta->addr, static_cast<uint64_t>(attr->size), attr_read, &handle, path,
            stream, deleted);
}

int64_t no_read(void*, uint64_t, void*, size_t) {
    return -1;
}

// A file whose data cannot be reached: shown, with reads that fail, so that it is reported as
// a file that could not be read, never passed over in silence.
void deliver_unreadable(Scan& s, TSK_INUM_T inode, uint64_t size, const std::string& path,
                        bool deleted) {
    deliver(s, inode, size, no_read, nullptr, path, nullptr, deleted);
}

// The size an unreadable file is shown with: its own or, when that is small or lost with the
// data, enough for the check to try to read the file and say that it could not.
uint64_t claimed_size(TSK_OFF_T size) {
    constexpr TSK_OFF_T AT_LEAST = 4096;
    return static_cast<uint64_t>(size > AT_LEAST ? size : AT_LEAST);
}

// Fields of a file system's own structures, in the file system's byte order.
uint32_t fs_u16(const TSK_FS_INFO* fs, const uint8_t* p) {
    return fs->endian == TSK_BIG_ENDIAN ? (static_cast<uint32_t>(p[0]) << 8 | p[1]) : le16(p);
}
uint32_t fs_u32(const TSK_FS_INFO* fs, const uint8_t* p) {
    return fs->endian == TSK_BIG_ENDIAN ? (fs_u16(fs, p) << 16 | fs_u16(fs, p + 2)) : le32(p);
}

// ---- ext data and maps ----
//
// Before its first read of a file the library lays out the file's whole map, and each run it
// adds walks the list built so far: a map of n runs costs n²/2 steps. A block-mapped file past
// its double indirect block gets a run for every pointer its triple indirect block reaches,
// in use or not (a sparse gigabyte on 1 KiB blocks: 65,536 runs, 11 s), and a hostile map
// names one indirect or extent block again and again to make n as large as it likes. So an
// ext regular file's blocks are found here, one lookup at a time, from the pointers or the
// extent tree the library read with the inode; a directory, which only the library lists, is
// handed to it only when its map is small.

constexpr unsigned EXT_DIRECT = 12;  // block pointers in the inode before the indirect ones
constexpr uint32_t EXTENT_MAGIC = 0xF30A;
constexpr uint32_t EXTENT_MAX_DEPTH = 5;
constexpr uint32_t EXTENT_INIT_MAX = 0x8000;  // longer: uninitialised, read as zeros
constexpr size_t EXTENT_ENTRY = 12;           // a node's header, an index and an extent alike
// What a directory's map may cost the library: runs in either of its lists, tree nodes.
constexpr uint64_t MAX_DIR_RUNS = 4096;
constexpr uint64_t MAX_DIR_EXTENT_NODES = 1024;

bool ext_mapped(const TSK_FS_INFO* fs, const TSK_FS_META* meta) {
    return TSK_FS_TYPE_ISEXT(fs->ftype) && meta->content_ptr != nullptr &&
           meta->content_len >= (EXT_DIRECT + 3) * sizeof(TSK_DADDR_T) &&
           (meta->content_type == TSK_FS_META_CONTENT_TYPE_DEFAULT ||
            meta->content_type == TSK_FS_META_CONTENT_TYPE_EXT4_EXTENTS);
}

// The block `addr` of the file system into `buffer`; false: it is not there to read.
bool read_block(TSK_FS_INFO* fs, TSK_DADDR_T addr, std::vector<uint8_t>& buffer) {
    buffer.resize(fs->block_size);
    if (addr > fs->last_block ||
        tsk_fs_read_block(fs, addr, reinterpret_cast<char*>(buffer.data()), fs->block_size) !=
            static_cast<ssize_t>(fs->block_size)) {
        tsk_error_reset();
        return false;
    }
    return true;
}

struct ExtNode {
    TSK_DADDR_T addr = 0;  // 0: nothing held
    std::vector<uint8_t> data;
};

struct ExtMap {
    TSK_FS_INFO* fs = nullptr;
    uint64_t size = 0;
    bool extents = false;
    TSK_DADDR_T pointers[EXT_DIRECT + 3] = {};  // direct, then single, double, triple indirect
    uint8_t root[4 * (EXT_DIRECT + 3)] = {};    // the extent tree's root, as in the inode
    ExtNode held[EXTENT_MAX_DEPTH + 1];         // the last block read at each level
};

void ext_map_init(ExtMap& m, TSK_FS_INFO* fs, const TSK_FS_META* meta) {
    m.fs = fs;
    m.size = meta->size < 0 ? 0 : static_cast<uint64_t>(meta->size);
    m.extents = meta->content_type == TSK_FS_META_CONTENT_TYPE_EXT4_EXTENTS;
    if (m.extents) {
        // The library keeps the inode's words as numbers; the tree is their bytes, in the
        // file system's order.
        const uint32_t* words = static_cast<const uint32_t*>(meta->content_ptr);
        const bool same_order =
            (fs->endian == TSK_BIG_ENDIAN) == (std::endian::native == std::endian::big);
        if (same_order) {
            std::memcpy(m.root, words, sizeof m.root);
            return;
        }
        for (unsigned i = 0; i < EXT_DIRECT + 3; ++i)
            for (unsigned b = 0; b < 4; ++b)
                m.root[4 * i + b] = static_cast<uint8_t>(
                    words[i] >> (fs->endian == TSK_BIG_ENDIAN ? 8 * (3 - b) : 8 * b));
    } else {
        std::memcpy(m.pointers, meta->content_ptr, sizeof m.pointers);
    }
}

const uint8_t* ext_node(ExtMap& m, unsigned level, TSK_DADDR_T addr) {
    ExtNode& n = m.held[level];
    if (n.addr == addr && addr != 0) return n.data.data();
    n.addr = 0;
    if (addr == 0 || !read_block(m.fs, addr, n.data)) return nullptr;
    n.addr = addr;
    return n.data.data();
}

// Where block `b` of a file is: `count` blocks from `addr` on, or a hole of `count` blocks.
struct Piece {
    bool hole = true;
    TSK_DADDR_T addr = 0;
    uint64_t count = 1;
};

// Through the pointers: 0 is a hole at any level. False: the map cannot be read there.
bool map_pointers(ExtMap& m, uint64_t b, Piece& p) {
    TSK_DADDR_T addr = 0;
    if (b < EXT_DIRECT) {
        addr = m.pointers[b];
    } else {
        b -= EXT_DIRECT;
        const uint64_t per = m.fs->block_size / 4;
        uint64_t span = per;  // blocks below the indirect block of this level
        unsigned level = 1;
        for (; level <= 3 && b >= span; ++level, span *= per) b -= span;
        if (level > 3) return false;  // past what the triple indirect block reaches
        addr = m.pointers[EXT_DIRECT + level - 1];
        for (uint64_t below = span / per; addr != 0; below /= per, --level) {
            const uint8_t* block = ext_node(m, level, addr);
            if (block == nullptr) return false;
            addr = fs_u32(m.fs, block + 4 * (b / below));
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
int64_t extent_node(const TSK_FS_INFO* fs, const uint8_t* node, size_t size, uint32_t depth) {
    const uint32_t entries = fs_u16(fs, node + 2);
    if (fs_u16(fs, node) != EXTENT_MAGIC || fs_u16(fs, node + 6) != depth ||
        entries > (size - EXTENT_ENTRY) / EXTENT_ENTRY)
        return -1;
    return entries;
}

// The block an index entry names.
TSK_DADDR_T extent_child(const TSK_FS_INFO* fs, const uint8_t* index) {
    return fs_u32(fs, index + 4) | uint64_t{fs_u16(fs, index + 8)} << 32;
}

// Through the extent tree.
bool map_extents(ExtMap& m, uint64_t b, Piece& p) {
    const uint8_t* node = m.root;
    size_t size = sizeof m.root;
    uint32_t depth = fs_u16(m.fs, node + 6);
    if (depth > EXTENT_MAX_DEPTH) return false;
    if (b > UINT32_MAX) return true;  // past any extent
    for (unsigned level = 1;; ++level) {
        const int64_t entries = extent_node(m.fs, node, size, depth);
        if (entries < 0) return false;
        const uint8_t* e = node + EXTENT_ENTRY;
        if (depth == 0) {
            for (int64_t i = 0; i < entries; ++i, e += EXTENT_ENTRY) {
                const uint64_t first = fs_u32(m.fs, e);
                uint32_t length = fs_u16(m.fs, e + 4);
                const bool written = length <= EXTENT_INIT_MAX;
                if (!written) length -= EXTENT_INIT_MAX;
                if (b < first || b - first >= length) continue;
                p.hole = !written;
                p.addr = (fs_u32(m.fs, e + 8) | uint64_t{fs_u16(m.fs, e + 6)} << 32) + (b - first);
                p.count = length - (b - first);
                return true;
            }
            return true;  // a hole
        }
        // The last index starting at or before b.
        const uint8_t* pick = nullptr;
        for (int64_t i = 0; i < entries; ++i, e += EXTENT_ENTRY)
            if (fs_u32(m.fs, e) <= b) pick = e;
        if (pick == nullptr) return true;
        node = ext_node(m, level, extent_child(m.fs, pick));
        if (node == nullptr) return false;
        size = m.fs->block_size;
        --depth;
    }
}

bool ext_map(ExtMap& m, uint64_t b, Piece& p) {
    p = Piece{};
    return m.extents ? map_extents(m, b, p) : map_pointers(m, b, p);
}

int64_t ext_read(void* handle, uint64_t offset, void* buffer, size_t count) {
    ExtMap& m = *static_cast<ExtMap*>(handle);
    if (offset >= m.size) return 0;
    if (count > m.size - offset) count = static_cast<size_t>(m.size - offset);
    const uint64_t bs = m.fs->block_size;
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
        const uint64_t at = offset + done;
        const uint64_t within = at % bs;
        const uint64_t wanted = (within + (count - done) + bs - 1) / bs;  // blocks
        Piece p;
        if (!ext_map(m, at / bs, p)) return -1;
        // The blocks that carry on from it, read at once.
        for (Piece next; p.count < wanted && ext_map(m, at / bs + p.count, next);) {
            if (next.hole != p.hole || (!p.hole && next.addr != p.addr + p.count)) break;
            p.count += next.count;
        }
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(count - done, p.count * bs - within));
        if (p.hole) {
            std::memset(out + done, 0, n);
        } else {
            const uint64_t blocks = (within + n + bs - 1) / bs;
            if (p.addr > m.fs->last_block_act || blocks - 1 > m.fs->last_block_act - p.addr)
                return -1;
            if (tsk_fs_read(m.fs, static_cast<TSK_OFF_T>(p.addr * bs + within), out + done, n) !=
                static_cast<ssize_t>(n)) {
                tsk_error_reset();
                return -1;
            }
        }
        done += n;
    }
    return static_cast<int64_t>(done);
}

// The runs the library makes laying out a block-mapped map, counted step for step as it makes
// them: lazy about the end, it lays out whole indirect blocks past it, and each of their
// pointers, in use or not, once the length left has gone below zero. Given up once past
// MAX_DIR_RUNS; a pointer block it cannot read ends its layout, as it ends the library's.
struct RunCount {
    TSK_FS_INFO* fs = nullptr;
    uint64_t per = 0;  // pointers in a block
    uint64_t data = 0;
    uint64_t indirect = 0;
    bool failed = false;
    std::vector<uint8_t> raw;
    std::vector<TSK_DADDR_T> pointers[4];
    bool over() const { return data > MAX_DIR_RUNS || indirect > MAX_DIR_RUNS; }
};

// The length left once `used` bytes are laid out; below zero it only matters that it is.
int64_t left_after(int64_t length, uint64_t used) {
    if (length < 0 || used > static_cast<uint64_t>(length)) return -1;
    return length - static_cast<int64_t>(used);
}

int64_t count_direct(RunCount& c, const TSK_DADDR_T* a, size_t n, int64_t length) {
    if (n == 0) return length;
    TSK_DADDR_T start = a[0];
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

int64_t count_indirect(RunCount& c, unsigned level, TSK_DADDR_T addr, int64_t length) {
    if (addr == 0) return count_zeros(c, level, length);
    ++c.indirect;
    if (!read_block(c.fs, addr, c.raw)) {
        c.failed = true;
        return length;
    }
    std::vector<TSK_DADDR_T>& a = c.pointers[level];
    a.resize(c.per);
    for (uint64_t i = 0; i < c.per; ++i) a[i] = fs_u32(c.fs, c.raw.data() + 4 * i);
    if (level == 1) return count_direct(c, a.data(), a.size(), length);
    for (uint64_t i = 0; i < c.per && !c.failed && !c.over(); ++i)
        length = count_indirect(c, level - 1, a[i], length);
    return length;
}

// Whether an extent tree is whole (extent_node), within MAX_DIR_EXTENT_NODES nodes and
// MAX_DIR_RUNS extents. The library follows a tree as it finds it, 32 levels down: index
// blocks that name one block again and again multiply its work at every level.
struct ExtentCount {
    TSK_FS_INFO* fs = nullptr;
    uint64_t nodes = 0;
    uint64_t extents = 0;
    std::vector<uint8_t> blocks[EXTENT_MAX_DEPTH + 1];
};

bool extent_tree_whole(ExtentCount& c, const uint8_t* node, size_t size, uint32_t depth,
                       unsigned level) {
    const int64_t entries = extent_node(c.fs, node, size, depth);
    if (entries < 0 || ++c.nodes > MAX_DIR_EXTENT_NODES) return false;
    if (depth == 0) return (c.extents += static_cast<uint64_t>(entries)) <= MAX_DIR_RUNS;
    for (int64_t i = 0; i < entries; ++i) {
        const uint8_t* e = node + EXTENT_ENTRY * static_cast<size_t>(i + 1);
        std::vector<uint8_t>& block = c.blocks[level];
        if (!read_block(c.fs, extent_child(c.fs, e), block) ||
            !extent_tree_whole(c, block.data(), block.size(), depth - 1, level + 1))
            return false;
    }
    return true;
}

// Why the library is not asked to list the directory `meta`, or null.
const char* dir_map_refused(TSK_FS_INFO* fs, const TSK_FS_META* meta) {
    if (!ext_mapped(fs, meta)) return nullptr;
    ExtMap m;
    ext_map_init(m, fs, meta);
    if (m.extents) {
        ExtentCount c;
        c.fs = fs;
        const uint32_t depth = fs_u16(fs, m.root + 6);
        return depth <= EXTENT_MAX_DEPTH && extent_tree_whole(c, m.root, sizeof m.root, depth, 1)
                   ? nullptr
                   : "extent tree damaged";
    }
    RunCount c;
    c.fs = fs;
    c.per = fs->block_size / 4;
    int64_t length = left_after(
        static_cast<int64_t>((m.size + fs->block_size - 1) / fs->block_size * fs->block_size), 0);
    length = count_direct(c, m.pointers, EXT_DIRECT, length);
    for (unsigned level = 1; length > 0 && level <= 3 && !c.failed && !c.over(); ++level)
        length = count_indirect(c, level, m.pointers[EXT_DIRECT + level - 1], length);
    return c.over() ? "block map too large" : nullptr;
}

// The default data of a regular file, then on NTFS each named $DATA stream.
void visit_file(Scan& s, TSK_FS_FILE* file, const std::string& path, bool deleted) {
    if (ext_mapped(file->fs_info, file->meta)) {
        ExtMap map;
        ext_map_init(map, file->fs_info, file->meta);
        deliver(s, file->meta->addr, map.size, ext_read, &map, path, nullptr, deleted);
        return;
    }
    const int count = tsk_fs_file_attr_getsize(file);
    bool ntfs = TSK_FS_TYPE_ISNTFS(file->fs_info->ftype);
    const TSK_FS_ATTR* main = nullptr;
    if (!ntfs) {
        main = tsk_fs_file_attr_get(file);
    } else {
        for (int i = 0; i < count && main == nullptr; ++i) {
            const TSK_FS_ATTR* a = tsk_fs_file_attr_get_idx(file, i);
            if (a != nullptr && a->type == TSK_FS_ATTR_TYPE_NTFS_DATA &&
                (a->name == nullptr || a->name[0] == '\0' || std::strcmp(a->name, "$Data") == 0))
                main = a;
        }
    }
    tsk_error_reset();
    if (main == nullptr) {
        // An empty file has no data attribute on some file systems; a deleted one may have
        // lost it. A file in use whose data the library could not lay out (every NTFS file
        // has a $DATA attribute, empty or not) is unreadable.
        if (deleted)
            problem(s, path, DELETED_UNREADABLE, "");
        else if (file->meta->size > 0 || ntfs)
            deliver_unreadable(s, file->meta->addr, claimed_size(file->meta->size), path, false);
    } else {
        deliver_attr(s, file, main, path, nullptr, deleted);
    }
    if (!ntfs) return;
    for (int i = 0; i < count && !s.stopped; ++i) {
        const TSK_FS_ATTR* a = tsk_fs_file_attr_get_idx(file, i);
        if (a == nullptr || a == main || a->type != TSK_FS_ATTR_TYPE_NTFS_DATA) continue;
        if (a->name == nullptr || a->name[0] == '\0') continue;
        const std::string stream_path = joined(path, ':', a->name);
        deliver_attr(s, file, a, stream_path, a->name, deleted);
    }
    tsk_error_reset();
}

bool is_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether a file's claimed size can be taken to the library. It lays out a file's whole map of
// blocks when it first reads it, at a cost that follows the claimed size, sparse or not: a
// block-mapped ext2 inode claiming a terabyte takes minutes. A directory is never larger
// than its disk image; a regular file, sparse, may be, within reason.
bool size_plausible(const Scan& s, const TSK_FS_META* meta, bool directory) {
    const uint64_t size = meta->size < 0 ? UINT64_MAX : static_cast<uint64_t>(meta->size);
    if (directory) return size <= s.image_size;
    return size <= MAX_SPARSE_FACTOR * s.image_size || size <= MIN_SIZE_BOUND;
}

// The first 128 bytes of the inode at `where`. Its neighbours are mostly met next, so the
// block it lies in is kept; an inode that is not wholly in a block that reads whole is read
// on its own, as the library would read it.
bool read_inode_head(Scan& s, TSK_FS_INFO* fs, TSK_OFF_T where, ext2fs_inode* raw) {
    const TSK_OFF_T size = fs->block_size;
    const TSK_OFF_T within = where % size;
    const TSK_OFF_T at = where - within;
    if (within + 128 <= size) {
        if (s.inode_block_at != at) {
            s.inode_block.resize(static_cast<size_t>(size));
            s.inode_block_at = tsk_fs_read(fs, at, s.inode_block.data(), s.inode_block.size()) ==
                                       static_cast<ssize_t>(size)
                                   ? at
                                   : -1;
        }
        if (s.inode_block_at == at) {
            std::memcpy(raw, s.inode_block.data() + within, 128);
            return true;
        }
    }
    return tsk_fs_read(fs, where, reinterpret_cast<char*>(raw), 128) == 128;
}

// An ext2/3/4 inode flagged as holding its data inline: the library, when it looks the inode
// up, allocates the claimed size at once to copy that data into, whatever the size. Inline
// data live within the inode, so a claim larger than the inode is false. The inode is read
// where the library reads it, before the library is asked for it. Returns the claimed size of
// such an inode, 0 for any other.
uint64_t ext_inline_claim(Scan& s, TSK_FS_INFO* fs, TSK_INUM_T inum, bool& regular,
                          bool& directory) {
    if (!TSK_FS_TYPE_ISEXT(fs->ftype) || inum < fs->first_inum || inum >= fs->last_inum) return 0;
    const EXT2FS_INFO* ext = reinterpret_cast<const EXT2FS_INFO*>(fs);
    const ext2fs_sb* sb = ext->fs;
    const uint32_t per_group = fs_u32(fs, sb->s_inodes_per_group);
    if (per_group == 0 || ext->inode_size < 128 || fs->block_size == 0) return 0;
    const uint64_t group = (inum - fs->first_inum) / per_group;
    const uint64_t index = (inum - 1) - group * per_group;
    const bool wide = fs->ftype == TSK_FS_TYPE_EXT4 &&
                      (fs_u32(fs, sb->s_feature_incompat) & EXT2FS_FEATURE_INCOMPAT_64BIT) != 0 &&
                      fs_u16(fs, sb->s_desc_size) >= 64;
    const uint64_t least = wide ? sizeof(ext4fs_gd) : sizeof(ext2fs_gd);
    const uint64_t stated = fs_u16(fs, sb->s_desc_size);
    // The descriptor size the library takes is the stated one or its least; both are tried.
    const uint64_t sizes[] = {stated > least ? stated : least, least};
    uint64_t claim = 0;
    const bool remembered = group < MAX_GROUPS_HELD;
    if (remembered && s.inode_tables.size() <= group) s.inode_tables.resize(group + 1);
    for (int k = 0; k < (sizes[0] == sizes[1] ? 1 : 2) && claim == 0; ++k) {
        // Each group's descriptor is read once, not once for each of its inodes.
        uint64_t scratch = 0;
        uint64_t& held = remembered ? s.inode_tables[group][k] : scratch;
        if (held == 0) {
            ext4fs_gd gd{};
            const TSK_OFF_T at = ext->groups_offset + static_cast<TSK_OFF_T>(group * sizes[k]);
            const size_t want = wide ? sizeof(ext4fs_gd) : sizeof(ext2fs_gd);
            uint64_t table = UINT64_MAX;
            if (tsk_fs_read(fs, at, reinterpret_cast<char*>(&gd), want) ==
                static_cast<ssize_t>(want)) {
                if (wide) {
                    table = fs_u32(fs, gd.bg_inode_table_lo) |
                            static_cast<uint64_t>(fs_u32(fs, gd.bg_inode_table_hi)) << 32;
                } else {
                    table = fs_u32(fs, reinterpret_cast<const ext2fs_gd*>(&gd)->bg_inode_table);
                }
            }
            held = table > fs->last_block ? UINT64_MAX : table + 1;
        }
        if (held == UINT64_MAX) break;
        const uint64_t table = held - 1;
        ext2fs_inode raw{};
        const TSK_OFF_T where =
            static_cast<TSK_OFF_T>(table * fs->block_size + index * ext->inode_size);
        // The fields wanted are within the 128 bytes every inode has.
        if (!read_inode_head(s, fs, where, &raw)) break;
        if ((fs_u32(fs, raw.i_flags) & EXT2_INLINE_DATA) == 0) continue;
        const uint32_t mode = fs_u16(fs, raw.i_mode) & EXT2_IN_FMT;
        uint64_t size = fs_u32(fs, raw.i_size);
        if (mode == EXT2_IN_REG) size += static_cast<uint64_t>(fs_u32(fs, raw.i_size_high)) << 32;
        if (size > ext->inode_size) {
            claim = size;
            regular = mode == EXT2_IN_REG;
            directory = mode == EXT2_IN_DIR;
        }
    }
    tsk_error_reset();
    return claim;
}

bool own(Scan& s) {
    return s.visitor.own == nullptr || s.visitor.own(s.visitor.context);
}

void owned_end(Scan& s) {
    if (s.visitor.owned_end != nullptr) s.visitor.owned_end(s.visitor.context);
}

void walk_dir(Scan& s, TSK_FS_INFO* fs, TSK_INUM_T inum, const std::string& prefix, int depth,
              bool deleted_above);

// A volume's shadow copies, told once, at the first file named as their store is.
void tell_shadow_copies(Scan& s, const char* name, const std::string& prefix) {
    if (s.shadow_copies_told || std::strstr(name, SHADOW_COPY_GUID) == nullptr) return;
    s.shadow_copies_told = true;
    problem(s, prefix.substr(0, prefix.find('/')), VOLUME_NOT_OPENED, "volume shadow copies");
}

// One file record for the entries of a directory, from the library and reused for each as its
// own directory walk reuses one: a fresh copy of every name and metadata cost more than the
// check of many a file.
struct EntryFile {
    TSK_FS_FILE* file = nullptr;
    TSK_FS_NAME* name = nullptr;  // the copy it came with, put back before it is closed
    EntryFile() = default;
    EntryFile(const EntryFile&) = delete;
    EntryFile& operator=(const EntryFile&) = delete;
    ~EntryFile() { release(); }
    void release() {
        if (file == nullptr) return;
        file->name = name;
        tsk_fs_file_close(file);
        file = nullptr;
    }
};

// The entry `i` of `dir` (named by `peek`, the directory's own record of it), with *meta as
// tsk_fs_dir_get would load them: null where it gives none.
TSK_FS_FILE* load_entry(EntryFile& held, TSK_FS_DIR* dir, size_t i, const TSK_FS_NAME* peek,
                        const TSK_FS_META** meta) {
    *meta = nullptr;
    TSK_FS_FILE* file = held.file;
    if (file == nullptr) {
        file = tsk_fs_dir_get(dir, i);
        if (file == nullptr) return nullptr;
        held.file = file;
        held.name = file->name;
        file->name = const_cast<TSK_FS_NAME*>(peek);
        *meta = file->meta;
        return file;
    }
    file->name = const_cast<TSK_FS_NAME*>(peek);
    if (peek->meta_addr == 0 && (peek->flags & TSK_FS_NAME_FLAG_ALLOC) == 0) return file;
    // Loaded into the record held, with no name of its own, as tsk_fs_dir_get loads them: what
    // a failed load leaves is taken as the metadata all the same.
    file->name = nullptr;
    if (tsk_fs_file_open_meta(file->fs_info, file, peek->meta_addr) == nullptr) tsk_error_reset();
    file->name = const_cast<TSK_FS_NAME*>(peek);
    // Metadata reused since the name was written belong to another file.
    if (file->meta != nullptr && file->meta->seq == peek->meta_seq) *meta = file->meta;
    return file;
}

// The entry `i` of `dir`. A name that says it is a regular file is the file's alone: what
// decides which names are met, which directories entered and the walk's own lines comes from
// the names and the directories' metadata, so that readers sharing the walk, each reading the
// metadata of its own files only, meet the same files in the same order.
void walk_entry(Scan& s, TSK_FS_INFO* fs, TSK_FS_DIR* dir, size_t i, EntryFile& held,
                const TSK_FS_NAME* peek, const std::string& prefix, int depth, bool deleted_above) {
    const bool named_file = peek->type == TSK_FS_NAME_TYPE_REG;
    // What the library would allocate for the entry's metadata is checked first.
    bool regular = false, directory = false;
    const uint64_t claim = ext_inline_claim(s, fs, peek->meta_addr, regular, directory);
    if (claim != 0) {
        const std::string path = joined(prefix, '/', peek->name);
        const bool deleted = deleted_above || (peek->flags & TSK_FS_NAME_FLAG_UNALLOC) != 0;
        if (regular && (named_file || own(s))) {
            deliver_unreadable(s, peek->meta_addr, claim, path, deleted);
            if (!named_file) owned_end(s);
        } else if (directory) {
            problem(s, path, DIRECTORY_DAMAGED, "inline data larger than an inode");
        }
        return;
    }
    const TSK_FS_META* meta = nullptr;
    TSK_FS_FILE* file = load_entry(held, dir, i, peek, &meta);
    if (meta == nullptr) {
        // A file in use whose metadata the library cannot load (a broken NTFS run list, say)
        // is a file that could not be read, not one that is not there.
        if (named_file && !deleted_above && (peek->flags & TSK_FS_NAME_FLAG_UNALLOC) == 0)
            deliver_unreadable(s, peek->meta_addr, claimed_size(0), joined(prefix, '/', peek->name),
                               false);
        tsk_error_reset();
        return;
    }
    // A name no longer in use whose metadata were given to another file since points at
    // that file's data: it is met under its own name.
    const bool name_unalloc = (peek->flags & TSK_FS_NAME_FLAG_UNALLOC) != 0;
    const bool meta_unalloc = (meta->flags & TSK_FS_META_FLAG_UNALLOC) != 0;
    if (name_unalloc && !meta_unalloc && !deleted_above) return;
    // NTFS's own metadata files ($MFT, $Bitmap, the $Extend directory...) hold no program.
    if (TSK_FS_TYPE_ISNTFS(fs->ftype) && meta->addr < NTFS_FIRST_USER_ENTRY && peek->name[0] == '$')
        return;
    const bool deleted = deleted_above || name_unalloc || meta_unalloc;
    const std::string path = joined(prefix, '/', peek->name);
    if (meta->type == TSK_FS_META_TYPE_REG) {
        if (!named_file) tell_shadow_copies(s, peek->name, prefix);
        if (named_file || own(s)) {
            if (size_plausible(s, meta, false))
                visit_file(s, file, path, deleted);
            else
                deliver_unreadable(s, meta->addr, static_cast<uint64_t>(meta->size), path, deleted);
            if (!named_file) owned_end(s);
        }
    } else if (meta->type == TSK_FS_META_TYPE_DIR && named_file) {
        // Entered, it would be entered by one reader of several.
        problem(s, path, DIRECTORY_DAMAGED, "directory named as a file");
    } else if (meta->type == TSK_FS_META_TYPE_DIR) {
        // A real directory. The library's virtual $OrphanFiles (metadata that no directory
        // names any more) is not entered: to list it, the library walks every inode and
        // every unallocated directory, whatever sizes they claim, out of our reach.
        bool cycle = false;
        for (TSK_INUM_T a : s.ancestors) cycle = cycle || a == meta->addr;
        if (cycle) {
            problem(s, path, DIRECTORY_DAMAGED, "directory cycle");
        } else if (!size_plausible(s, meta, true)) {
            problem(s, path, DIRECTORY_DAMAGED, "directory larger than the disk image");
        } else if (const char* why = dir_map_refused(fs, meta)) {
            problem(s, path, DIRECTORY_DAMAGED, why);
        } else if (s.visitor.enter != nullptr &&
                   !s.visitor.enter(s.visitor.context, path.c_str())) {
            // Passed over, as the visitor asked.
        } else if (depth + 1 > s.limits.max_dir_depth) {
            problem(s, path, DIRECTORY_TOO_DEEP, "");
        } else {
            const TSK_INUM_T sub = meta->addr;
            // Nothing of this directory's is held while the one below is walked.
            held.release();
            walk_dir(s, fs, sub, path, depth + 1, deleted);
        }
    }
}

void walk_dir(Scan& s, TSK_FS_INFO* fs, TSK_INUM_T inum, const std::string& prefix, int depth,
              bool deleted_above) {
    TSK_FS_DIR* dir = tsk_fs_dir_open_meta(fs, inum);
    if (dir == nullptr) {
        problem(s, prefix, DIRECTORY_DAMAGED, library_error());
        return;
    }
    s.ancestors.push_back(inum);
    EntryFile held;
    const size_t n = tsk_fs_dir_getsize(dir);
    for (size_t i = 0; i < n && !s.stopped; ++i) {
        if (++s.entries > s.limits.max_entries) {
            problem(s, "", ENTRIES_OVER_LIMIT, "");
            s.stopped = true;
            break;
        }
        const TSK_FS_NAME* peek = tsk_fs_dir_get_name(dir, i);
        if (peek == nullptr || peek->name == nullptr || is_dot(peek->name)) {
            tsk_error_reset();
            continue;
        }
        if (peek->type != TSK_FS_NAME_TYPE_REG) {
            walk_entry(s, fs, dir, i, held, peek, prefix, depth, deleted_above);
            continue;
        }
        tell_shadow_copies(s, peek->name, prefix);
        if (!own(s)) continue;
        walk_entry(s, fs, dir, i, held, peek, prefix, depth, deleted_above);
        owned_end(s);
    }
    s.ancestors.pop_back();
    held.release();
    tsk_fs_dir_close(dir);
}

void walk_fs(Scan& s, TSK_FS_INFO* fs, const std::string& part) {
    s.file_system = tsk_fs_type_toname(fs->ftype);
    s.shadow_copies_told = false;
    bool regular = false, directory = false;
    s.inode_tables.clear();
    s.inode_block_at = -1;
    if (ext_inline_claim(s, fs, fs->root_inum, regular, directory) != 0) {
        problem(s, part, DIRECTORY_DAMAGED, "root directory: inline data larger than an inode");
        return;
    }
    TSK_FS_FILE* root = tsk_fs_file_open_meta(fs, nullptr, fs->root_inum);
    const bool plausible =
        root != nullptr && root->meta != nullptr && size_plausible(s, root->meta, true);
    const char* refused = plausible ? dir_map_refused(fs, root->meta) : nullptr;
    if (root != nullptr) tsk_fs_file_close(root);
    if (!plausible) {
        const std::string error = library_error();
        problem(s, part, DIRECTORY_DAMAGED,
                error.empty() ? "root directory larger than the disk image" : error);
        return;
    }
    if (refused != nullptr) {
        problem(s, part, DIRECTORY_DAMAGED, std::string("root directory: ") + refused);
        return;
    }
    walk_dir(s, fs, fs->root_inum, part, 0, false);
}

// What sits at a partition's start that no file system driver of the library opens.
const char* volume_not_opened(const uint8_t* b, size_t n) {
    if (has(b, n, 3, "-FVE-FS-", 8)) return "BitLocker";
    if (has(b, n, 0, "LUKS\xba\xbe", 6)) return "LUKS";
    if (has(b, n, 32, "NXSB", 4)) return "APFS";
    for (size_t at = 512; at < 2048; at += 512)
        if (has(b, n, at, "LABELONE", 8)) return "LVM";
    return nullptr;
}

int scan_image(TSK_IMG_INFO* img, const DiskImageLimits& limits, const DiskImageVisitor& visitor) {
    Scan s{limits, visitor};
    s.image_size = static_cast<uint64_t>(img->size);
    // The library's detection, finding both a GPT and its protective DOS table, drops the
    // DOS one without freeing its partition list: a GPT is asked for by name.
    char sector[8];
    const bool gpt = tsk_img_read(img, 512, sector, sizeof sector) == sizeof sector &&
                     std::memcmp(sector, "EFI PART", 8) == 0;
    tsk_error_reset();
    TSK_VS_INFO* vs = tsk_vs_open(img, 0, gpt ? TSK_VS_TYPE_GPT : TSK_VS_TYPE_DETECT);
    if (vs == nullptr) {
        tsk_error_reset();
        TSK_FS_INFO* fs = tsk_fs_open_img(img, 0, TSK_FS_TYPE_DETECT);
        if (fs == nullptr) {
            uint8_t head[2048];
            const ssize_t got = tsk_img_read(img, 0, reinterpret_cast<char*>(head), sizeof head);
            const char* kind =
                got > 0 ? volume_not_opened(head, static_cast<size_t>(got)) : nullptr;
            if (kind != nullptr) {
                tsk_error_reset();
                problem(s, "p0", VOLUME_NOT_OPENED, kind);
            } else {
                problem(s, "", DISK_IMAGE_UNREADABLE, library_error());
            }
            return 0;
        }
        walk_fs(s, fs, "p0");
        tsk_fs_close(fs);
        tsk_error_reset();
        return s.result;
    }
    int index = 0;
    for (TSK_PNUM_T i = 0; i < vs->part_count && !s.stopped; ++i) {
        const TSK_VS_PART_INFO* part = tsk_vs_part_get(vs, i);
        if (part == nullptr || (part->flags & TSK_VS_PART_FLAG_ALLOC) == 0) continue;
        std::string name = std::to_string(++index);
        name.insert(name.begin(), 'p');
        s.partition = index;
        s.partition_start = static_cast<uint64_t>(part->start) * vs->block_size;
        TSK_FS_INFO* fs = tsk_fs_open_vol(part, TSK_FS_TYPE_DETECT);
        if (fs == nullptr) {
            const std::string error = library_error();
            uint8_t head[2048];
            const ssize_t got =
                tsk_vs_part_read(part, 0, reinterpret_cast<char*>(head), sizeof head);
            tsk_error_reset();
            const char* kind =
                got > 0 ? volume_not_opened(head, static_cast<size_t>(got)) : nullptr;
            if (kind != nullptr)
                problem(s, name, VOLUME_NOT_OPENED, kind);
            else
                problem(s, name, FILE_SYSTEM_UNREADABLE, error);
            continue;
        }
        walk_fs(s, fs, name);
        tsk_fs_close(fs);
        tsk_error_reset();
    }
    tsk_vs_close(vs);
    tsk_error_reset();
    return s.result;
}

// Scans the image `img` as it was opened (null: it could not be) and closes it.
int scan_opened(TSK_IMG_INFO* img, const DiskImageLimits& limits, const DiskImageVisitor& visitor) {
    if (img == nullptr) {
        const std::string error = library_error();
        visitor.problem(visitor.context, "", DISK_IMAGE_UNREADABLE, error.c_str());
        return 0;
    }
    const int r = scan_image(img, limits, visitor);
    tsk_img_close(img);
    tsk_error_reset();
    return r;
}

}  // namespace

void* disk_image_open_named(const char* path, DiskImageKind kind) {
    // The library's own detection tries each format in turn and leaks the handle of each that
    // fails, so the format is named.
    const TSK_IMG_TYPE_ENUM type = kind == DISK_IMAGE_EWF    ? TSK_IMG_TYPE_EWF_EWF
                                   : kind == DISK_IMAGE_AFF  ? TSK_IMG_TYPE_AFF_ANY
                                   : kind == DISK_IMAGE_VMDK ? TSK_IMG_TYPE_VMDK_VMDK
                                   : kind == DISK_IMAGE_VHD  ? TSK_IMG_TYPE_VHD_VHD
                                                             : TSK_IMG_TYPE_RAW;
    return tsk_img_open_utf8_sing(path, type, 0);
}

int disk_image_scan_named(void* opened, const DiskImageLimits& limits,
                          const DiskImageVisitor& visitor) {
    return scan_opened(static_cast<TSK_IMG_INFO*>(opened), limits, visitor);
}

int disk_image_scan_fd(int fd, const char* path, uint64_t size, DiskImageKind kind,
                       const DiskImageLimits& limits, const DiskImageVisitor& visitor) {
    if (disk_image_container(kind) || disk_image_split_first_part(path))
        return disk_image_scan_named(disk_image_open_named(path, kind), limits, visitor);
    TSK_IMG_INFO* img =
        open_external(fd_read, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), size);
    return scan_opened(img, limits, visitor);
}

int disk_image_scan_reader(DiskImageReadFn read, void* handle, uint64_t size,
                           const DiskImageLimits& limits, const DiskImageVisitor& visitor) {
    TSK_IMG_INFO* img = open_external(read, handle, size);
    return scan_opened(img, limits, visitor);
}
