#include "disk_image/disk_image_scan.h"

#include <tsk/libtsk.h>
// After the library's own header, which declares what this one uses.
#include <tsk/fs/tsk_ext2fs.h>
#include <unistd.h>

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

void deliver(Scan& s, TSK_FS_FILE* file, const TSK_FS_ATTR* attr, const std::string& path,
             const char* stream, bool deleted) {
    AttrRead handle{attr};
    DiskImageFile f{};
    f.path = path.c_str();
    f.stream = stream;
    f.partition = s.partition;
    f.partition_start = s.partition_start;
    f.file_system = s.file_system;
    f.inode = file->meta->addr;
    f.deleted = deleted;
    f.size = static_cast<uint64_t>(attr->size);
    f.read = attr_read;
    f.handle = &handle;
    const int r = s.visitor.file(s.visitor.context, f);
    if (r < 0) {
        s.result = r;
        s.stopped = true;
    }
}

int64_t no_read(void*, uint64_t, void*, size_t) {
    return -1;
}

// A file whose size is past belief: shown, with reads that fail, so that it is reported as a
// file that could not be read, never passed over in silence.
void deliver_unreadable(Scan& s, TSK_INUM_T inode, uint64_t size, const std::string& path,
                        bool deleted) {
    DiskImageFile f{};
    f.path = path.c_str();
    f.partition = s.partition;
    f.partition_start = s.partition_start;
    f.file_system = s.file_system;
    f.inode = inode;
    f.deleted = deleted;
    f.size = size;
    f.read = no_read;
    const int r = s.visitor.file(s.visitor.context, f);
    if (r < 0) {
        s.result = r;
        s.stopped = true;
    }
}

// The default data of a regular file, then on NTFS each named $DATA stream.
void visit_file(Scan& s, TSK_FS_FILE* file, const std::string& path, bool deleted) {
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
        // lost it.
        if (deleted) problem(s, path, DELETED_UNREADABLE, "");
    } else {
        deliver(s, file, main, path, nullptr, deleted);
    }
    if (!ntfs) return;
    for (int i = 0; i < count && !s.stopped; ++i) {
        const TSK_FS_ATTR* a = tsk_fs_file_attr_get_idx(file, i);
        if (a == nullptr || a == main || a->type != TSK_FS_ATTR_TYPE_NTFS_DATA) continue;
        if (a->name == nullptr || a->name[0] == '\0') continue;
        const std::string stream_path = joined(path, ':', a->name);
        deliver(s, file, a, stream_path, a->name, deleted);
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

// Fields of a file system's own structures, in the file system's byte order.
uint32_t fs_u16(const TSK_FS_INFO* fs, const uint8_t* p) {
    return fs->endian == TSK_BIG_ENDIAN ? (static_cast<uint32_t>(p[0]) << 8 | p[1]) : le16(p);
}
uint32_t fs_u32(const TSK_FS_INFO* fs, const uint8_t* p) {
    return fs->endian == TSK_BIG_ENDIAN ? (fs_u16(fs, p) << 16 | fs_u16(fs, p + 2)) : le32(p);
}

// An ext2/3/4 inode flagged as holding its data inline: the library, when it looks the inode
// up, allocates the claimed size at once to copy that data into, whatever the size. Inline
// data live within the inode, so a claim larger than the inode is false. The inode is read
// where the library reads it, before the library is asked for it. Returns the claimed size of
// such an inode, 0 for any other.
uint64_t ext_inline_claim(TSK_FS_INFO* fs, TSK_INUM_T inum, bool& regular, bool& directory) {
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
    for (int k = 0; k < (sizes[0] == sizes[1] ? 1 : 2) && claim == 0; ++k) {
        ext4fs_gd gd{};
        const TSK_OFF_T at = ext->groups_offset + static_cast<TSK_OFF_T>(group * sizes[k]);
        const size_t want = wide ? sizeof(ext4fs_gd) : sizeof(ext2fs_gd);
        if (tsk_fs_read(fs, at, reinterpret_cast<char*>(&gd), want) != static_cast<ssize_t>(want))
            break;
        uint64_t table;
        if (wide) {
            table = fs_u32(fs, gd.bg_inode_table_lo) |
                    static_cast<uint64_t>(fs_u32(fs, gd.bg_inode_table_hi)) << 32;
        } else {
            table = fs_u32(fs, reinterpret_cast<const ext2fs_gd*>(&gd)->bg_inode_table);
        }
        if (table > fs->last_block) break;
        ext2fs_inode raw{};
        const TSK_OFF_T where =
            static_cast<TSK_OFF_T>(table * fs->block_size + index * ext->inode_size);
        // The fields wanted are within the 128 bytes every inode has.
        if (tsk_fs_read(fs, where, reinterpret_cast<char*>(&raw), 128) != 128) break;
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

// The entry `i` of `dir`. A name that says it is a regular file is the file's alone: what
// decides which names are met, which directories entered and the walk's own lines comes from
// the names and the directories' metadata, so that readers sharing the walk, each reading the
// metadata of its own files only, meet the same files in the same order.
void walk_entry(Scan& s, TSK_FS_INFO* fs, TSK_FS_DIR* dir, size_t i, const TSK_FS_NAME* peek,
                const std::string& prefix, int depth, bool deleted_above) {
    const bool named_file = peek->type == TSK_FS_NAME_TYPE_REG;
    // What the library would allocate for the entry's metadata is checked first.
    bool regular = false, directory = false;
    const uint64_t claim = ext_inline_claim(fs, peek->meta_addr, regular, directory);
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
    TSK_FS_FILE* file = tsk_fs_dir_get(dir, i);
    if (file == nullptr) {
        tsk_error_reset();
        return;
    }
    const TSK_FS_NAME* name = file->name;
    const TSK_FS_META* meta = file->meta;
    if (name == nullptr || name->name == nullptr || is_dot(name->name) || meta == nullptr) {
        tsk_fs_file_close(file);
        tsk_error_reset();
        return;
    }
    // A name no longer in use whose metadata were given to another file since points at
    // that file's data: it is met under its own name.
    const bool name_unalloc = (name->flags & TSK_FS_NAME_FLAG_UNALLOC) != 0;
    const bool meta_unalloc = (meta->flags & TSK_FS_META_FLAG_UNALLOC) != 0;
    if (name_unalloc && !meta_unalloc && !deleted_above) {
        tsk_fs_file_close(file);
        return;
    }
    // NTFS's own metadata files ($MFT, $Bitmap, the $Extend directory...) hold no program.
    if (TSK_FS_TYPE_ISNTFS(fs->ftype) && meta->addr < NTFS_FIRST_USER_ENTRY &&
        name->name[0] == '$') {
        tsk_fs_file_close(file);
        return;
    }
    const bool deleted = deleted_above || name_unalloc || meta_unalloc;
    const std::string path = joined(prefix, '/', name->name);
    if (meta->type == TSK_FS_META_TYPE_REG) {
        if (!named_file) tell_shadow_copies(s, name->name, prefix);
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
        } else if (s.visitor.enter != nullptr &&
                   !s.visitor.enter(s.visitor.context, path.c_str())) {
            // Passed over, as the visitor asked.
        } else if (depth + 1 > s.limits.max_dir_depth) {
            problem(s, path, DIRECTORY_TOO_DEEP, "");
        } else {
            const TSK_INUM_T sub = meta->addr;
            tsk_fs_file_close(file);
            walk_dir(s, fs, sub, path, depth + 1, deleted);
            return;
        }
    }
    tsk_fs_file_close(file);
}

void walk_dir(Scan& s, TSK_FS_INFO* fs, TSK_INUM_T inum, const std::string& prefix, int depth,
              bool deleted_above) {
    TSK_FS_DIR* dir = tsk_fs_dir_open_meta(fs, inum);
    if (dir == nullptr) {
        problem(s, prefix, DIRECTORY_DAMAGED, library_error());
        return;
    }
    s.ancestors.push_back(inum);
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
            walk_entry(s, fs, dir, i, peek, prefix, depth, deleted_above);
            continue;
        }
        tell_shadow_copies(s, peek->name, prefix);
        if (!own(s)) continue;
        walk_entry(s, fs, dir, i, peek, prefix, depth, deleted_above);
        owned_end(s);
    }
    s.ancestors.pop_back();
    tsk_fs_dir_close(dir);
}

void walk_fs(Scan& s, TSK_FS_INFO* fs, const std::string& part) {
    s.file_system = tsk_fs_type_toname(fs->ftype);
    s.shadow_copies_told = false;
    bool regular = false, directory = false;
    if (ext_inline_claim(fs, fs->root_inum, regular, directory) != 0) {
        problem(s, part, DIRECTORY_DAMAGED, "root directory: inline data larger than an inode");
        return;
    }
    TSK_FS_FILE* root = tsk_fs_file_open_meta(fs, nullptr, fs->root_inum);
    const bool plausible =
        root != nullptr && root->meta != nullptr && size_plausible(s, root->meta, true);
    if (root != nullptr) tsk_fs_file_close(root);
    if (!plausible) {
        const std::string error = library_error();
        problem(s, part, DIRECTORY_DAMAGED,
                error.empty() ? "root directory larger than the disk image" : error);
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
    const size_t len = std::strlen(path);
    const bool split = len > 4 && std::strcmp(path + len - 4, ".001") == 0;
    if (disk_image_container(kind) || split)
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
