// What the visitor is handed of a file: its data through the library's attributes (NTFS:
// the default $DATA, then each named stream) or, on ext, through the reader's own block maps.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "disk_image/ext_dir.h"
#include "disk_image/ext_map.h"
#include "disk_image/walk.h"
#include "platform/byte_order.h"
// After the library's own header, which declares what this one uses.
#include <tsk/fs/tsk_ntfs.h>

namespace {

// Compression units larger than this are read as the library reads any attribute.
constexpr uint64_t MAX_UNIT = uint64_t{16} << 20;

struct AttrRead {
    const TSK_FS_ATTR* attr;
    // A compressed NTFS attribute is read in whole compression units: the library gives
    // wrong bytes for a read that does not start one. The last unit read is kept.
    uint64_t unit = 0;  // its size in bytes; 0: read as asked
    uint64_t held_at = UINT64_MAX;
    std::vector<char> held;
};

// `count` bytes at `offset` of the attribute, which holds them: false when they cannot be read.
bool attr_read_all(const TSK_FS_ATTR* attr, uint64_t offset, char* buffer, size_t count) {
    for (size_t done = 0; done < count;) {
        const ssize_t got =
            tsk_fs_attr_read(attr, static_cast<TSK_OFF_T>(offset + done), buffer + done,
                             count - done, TSK_FS_FILE_READ_FLAG_NONE);
        if (got <= 0) {
            tsk_error_reset();
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

int64_t attr_read(void* handle, uint64_t offset, void* buffer, size_t count) {
    AttrRead& r = *static_cast<AttrRead*>(handle);
    const uint64_t size = static_cast<uint64_t>(r.attr->size);
    if (offset >= size) return 0;
    if (count > size - offset) count = static_cast<size_t>(size - offset);
    char* out = static_cast<char*>(buffer);
    if (r.unit == 0)
        return attr_read_all(r.attr, offset, out, count) ? static_cast<int64_t>(count) : -1;
    for (size_t done = 0; done < count;) {
        const uint64_t at = offset + done;
        const uint64_t start = at - at % r.unit;
        const size_t length = static_cast<size_t>(std::min(r.unit, size - start));
        if (r.held_at != start) {
            r.held.resize(length);
            r.held_at = UINT64_MAX;
            if (!attr_read_all(r.attr, start, r.held.data(), length)) return -1;
            r.held_at = start;
        }
        const size_t n = std::min(count - done, static_cast<size_t>(start + length - at));
        std::memcpy(out + done, r.held.data() + (at - start), n);
        done += n;
    }
    return static_cast<int64_t>(count);
}

// The times of `meta` the file system keeps, into `f`.
void put_times(DiskImageFile& f, const TSK_FS_META* meta) {
    if (meta == nullptr) return;
    const time_t seconds[4] = {meta->mtime, meta->atime, meta->ctime, meta->crtime};
    const uint32_t nanoseconds[4] = {meta->mtime_nano, meta->atime_nano, meta->ctime_nano,
                                     meta->crtime_nano};
    // FAT keeps no change time, ext no creation time before ext4: the library leaves them 0.
    for (int i = 0; i < 4; ++i) {
        if (seconds[i] == 0 && nanoseconds[i] == 0) continue;
        f.kept_times = static_cast<uint8_t>(f.kept_times | 1 << i);
        f.times[i] = static_cast<int64_t>(seconds[i]);
        f.nanoseconds[i] = nanoseconds[i] % 1000000000u;
    }
}

// The attribute's type and id, and where its data start when they are one run of blocks.
void put_attribute(DiskImageFile& f, const TSK_FS_FILE* file, const TSK_FS_ATTR* attr) {
    if (TSK_FS_TYPE_ISNTFS(file->fs_info->ftype)) {
        f.has_attribute = true;
        f.attribute_type = attr_type(attr);
        f.attribute_id = static_cast<uint32_t>(attr->id);
    }
    if ((attr->flags & TSK_FS_ATTR_NONRES) == 0 ||
        (attr->flags & (TSK_FS_ATTR_COMP | TSK_FS_ATTR_ENC | TSK_FS_ATTR_SPARSE)) != 0 ||
        attr->size <= 0)
        return;
    const TSK_FS_ATTR_RUN* run = attr->nrd.run;
    if (run == nullptr || run->flags != TSK_FS_ATTR_RUN_FLAG_NONE) return;
    const TSK_FS_INFO* fs = file->fs_info;
    const uint64_t blocks =
        (static_cast<uint64_t>(attr->size) + fs->block_size - 1) / fs->block_size;
    uint64_t next = run->addr;
    uint64_t covered = 0;
    for (const TSK_FS_ATTR_RUN* r = run; r != nullptr && covered < blocks; r = r->next) {
        if (r->flags != TSK_FS_ATTR_RUN_FLAG_NONE || r->addr != next) return;
        next += r->len;
        covered += r->len;
    }
    if (covered < blocks) return;
    f.has_data_offset = true;
    f.data_offset = static_cast<uint64_t>(fs->offset) + run->addr * fs->block_size;
}

}  // namespace

void deliver(Scan& s, TSK_INUM_T inode, uint64_t size, DiskImageReadFn read, void* handle,
             const std::string& path, const char* stream, bool deleted, const std::string& detail,
             const TSK_FS_FILE* file, const TSK_FS_ATTR* attr) {
    DiskImageFile f{};
    f.detail = detail.c_str();
    if (file != nullptr) put_times(f, file->meta);
    if (attr != nullptr) put_attribute(f, file, attr);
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

namespace {

void deliver_attr(Scan& s, TSK_FS_FILE* file, const TSK_FS_ATTR* attr, const std::string& path,
                  const char* stream, bool deleted, const std::string& note) {
    AttrRead handle{attr, 0, UINT64_MAX, {}};
    if ((attr->flags & TSK_FS_ATTR_COMP) != 0 && (attr->flags & TSK_FS_ATTR_NONRES) != 0 &&
        TSK_FS_TYPE_ISNTFS(file->fs_info->ftype)) {
        const uint64_t unit = uint64_t{attr->nrd.compsize} * file->fs_info->block_size;
        if (unit <= MAX_UNIT) handle.unit = unit;
    }
    deliver(s, file->meta->addr, static_cast<uint64_t>(attr->size), attr_read, &handle, path,
            stream, deleted, note, file, attr);
}

int64_t no_read(void*, uint64_t, void*, size_t) {
    return -1;
}

bool ext_mapped(const TSK_FS_INFO* fs, const TSK_FS_META* meta) {
    return TSK_FS_TYPE_ISEXT(fs->ftype) && meta->content_ptr != nullptr &&
           meta->content_len >= EXT_POINTERS * sizeof(TSK_DADDR_T) &&
           (meta->content_type == TSK_FS_META_CONTENT_TYPE_DEFAULT ||
            meta->content_type == TSK_FS_META_CONTENT_TYPE_EXT4_EXTENTS);
}

// The blocks of an ext file system, through the library.
bool fs_read_block(void* context, uint64_t addr, uint8_t* buffer) {
    TSK_FS_INFO* fs = static_cast<TSK_FS_INFO*>(context);
    if (addr > fs->last_block ||
        tsk_fs_read_block(fs, addr, reinterpret_cast<char*>(buffer), fs->block_size) !=
            static_cast<ssize_t>(fs->block_size)) {
        tsk_error_reset();
        return false;
    }
    return true;
}

bool fs_read(void* context, uint64_t offset, void* buffer, size_t count) {
    TSK_FS_INFO* fs = static_cast<TSK_FS_INFO*>(context);
    if (tsk_fs_read(fs, static_cast<TSK_OFF_T>(offset), static_cast<char*>(buffer), count) !=
        static_cast<ssize_t>(count)) {
        tsk_error_reset();
        return false;
    }
    return true;
}

ExtBlocks ext_blocks(TSK_FS_INFO* fs) {
    ExtBlocks b;
    b.block_size = fs->block_size;
    b.big_endian = fs->endian == TSK_BIG_ENDIAN;
    b.last_block_act = fs->last_block_act;
    b.read_block = fs_read_block;
    b.read = fs_read;
    b.context = fs;
    return b;
}

// The map of the ext inode `meta` (ext_mapped) on `blocks`.
void ext_map_init(ExtMap& m, const ExtBlocks& blocks, const TSK_FS_META* meta) {
    const uint64_t size = meta->size < 0 ? 0 : static_cast<uint64_t>(meta->size);
    if (meta->content_type != TSK_FS_META_CONTENT_TYPE_EXT4_EXTENTS) {
        ext_map_pointers(m, blocks, size, static_cast<const TSK_DADDR_T*>(meta->content_ptr));
        return;
    }
    // The library keeps the inode's words as numbers; the tree is their bytes, in the file
    // system's order.
    const uint32_t* words = static_cast<const uint32_t*>(meta->content_ptr);
    uint8_t root[4 * EXT_POINTERS];
    if (blocks.big_endian == (std::endian::native == std::endian::big)) {
        std::memcpy(root, words, sizeof root);
    } else {
        for (unsigned i = 0; i < EXT_POINTERS; ++i)
            for (unsigned b = 0; b < 4; ++b)
                root[4 * i + b] =
                    static_cast<uint8_t>(words[i] >> (blocks.big_endian ? 8 * (3 - b) : 8 * b));
    }
    ext_map_extents(m, blocks, size, root);
}

}  // namespace

namespace {

// Appends the code unit or point `c` as UTF-8, or for an unpaired surrogate as WTF-8: its
// three-byte form, which no valid UTF-8 holds.
void append_wtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string wtf8_from_utf16(const uint8_t* p, size_t units, bool* lone) {
    std::string out;
    *lone = false;
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = p[2 * i] | uint32_t{p[2 * i + 1]} << 8;
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
            const uint32_t d = p[2 * i + 2] | uint32_t{p[2 * i + 3]} << 8;
            if (d >= 0xDC00 && d < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
                ++i;
            }
        }
        *lone = *lone || (c >= 0xD800 && c < 0xE000);
        append_wtf8(out, c);
    }
    return out;
}

namespace {

// The record of the MFT entry `addr` as stored, its fixups applied: false when it cannot be
// read or its fixups do not hold.
bool mft_record(TSK_FS_INFO* fs, TSK_INUM_T addr, std::vector<uint8_t>& record) {
    const NTFS_INFO* ntfs = reinterpret_cast<const NTFS_INFO*>(fs);
    const size_t size = ntfs->mft_rsize_b;
    const size_t stride = ntfs->ssize_b;
    record.resize(size);
    if (ntfs->mft_data == nullptr || size < 48 || stride < 2 ||
        !attr_read_all(ntfs->mft_data, uint64_t{addr} * size,
                       reinterpret_cast<char*>(record.data()), size))
        return false;
    const size_t at = load_u16(false, record.data() + 4);
    const size_t count = load_u16(false, record.data() + 6);
    if (count == 0 || at + 2 * count > size || (count - 1) * stride > size) return false;
    for (size_t i = 1; i < count; ++i) {
        uint8_t* end = record.data() + i * stride - 2;
        if (std::memcmp(end, record.data() + at, 2) != 0) return false;
        std::memcpy(end, record.data() + at + 2 * i, 2);
    }
    return true;
}

// The name of the named attribute `a` of `file` as its base MFT record stores it, as WTF-8:
// the library turns a name that is not valid UTF-16 into one with '^'. "" when it is not
// found there (an attribute in another record).
std::string stored_stream_name(TSK_FS_FILE* file, const TSK_FS_ATTR* a) {
    std::vector<uint8_t> r;
    if (!mft_record(file->fs_info, file->meta->addr, r)) return "";
    constexpr uint32_t END = 0xFFFFFFFF;
    for (size_t at = load_u16(false, r.data() + 0x14); at + 16 <= r.size();) {
        const uint32_t type = load_u32(false, r.data() + at);
        const size_t length = load_u32(false, r.data() + at + 4);
        if (type == END || length < 16 || length > r.size() - at) break;
        const size_t units = r[at + 9];
        const size_t name_at = at + load_u16(false, r.data() + at + 10);
        if (type == attr_type(a) && load_u16(false, r.data() + at + 14) == a->id && units > 0 &&
            name_at + 2 * units <= at + length) {
            bool lone = false;
            std::string name = wtf8_from_utf16(r.data() + name_at, units, &lone);
            return lone ? name : "";
        }
        at += length;
    }
    return "";
}

}  // namespace

void deliver_unreadable(Scan& s, TSK_INUM_T inode, uint64_t size, const std::string& path,
                        bool deleted, const std::string& why) {
    deliver(s, inode, size, no_read, nullptr, path, nullptr, deleted, why);
}

namespace {

struct InlineRead {
    const std::vector<uint8_t>* data;
    uint64_t size;
};

int64_t inline_read(void* handle, uint64_t offset, void* buffer, size_t count) {
    const InlineRead& r = *static_cast<InlineRead*>(handle);
    if (offset >= r.size) return 0;
    if (count > r.size - offset) count = static_cast<size_t>(r.size - offset);
    char* out = static_cast<char*>(buffer);
    std::memset(out, 0, count);
    if (offset < r.data->size())
        std::memcpy(out, r.data->data() + offset,
                    std::min<size_t>(count, r.data->size() - static_cast<size_t>(offset)));
    return static_cast<int64_t>(count);
}

}  // namespace

void deliver_inline(Scan& s, TSK_INUM_T inode, uint64_t size, const std::vector<uint8_t>& data,
                    const std::string& path, bool deleted) {
    InlineRead handle{&data, size};
    deliver(s, inode, size, inline_read, &handle, path, nullptr, deleted, "");
}

uint64_t claimed_size(TSK_OFF_T size) {
    constexpr TSK_OFF_T AT_LEAST = 4096;
    return static_cast<uint64_t>(size > AT_LEAST ? size : AT_LEAST);
}

const char* dir_map_refused(TSK_FS_INFO* fs, const TSK_FS_META* meta) {
    if (!ext_mapped(fs, meta)) return nullptr;
    const ExtBlocks blocks = ext_blocks(fs);
    ExtMap m;
    ext_map_init(m, blocks, meta);
    return ext_dir_map_refused(m);
}

namespace {

// A named $DATA stream (the default one has no name; some tools call it "$Data").
bool named_stream(const TSK_FS_ATTR* a) {
    return a != nullptr && attr_type(a) == TSK_FS_ATTR_TYPE_NTFS_DATA && a->name != nullptr &&
           a->name[0] != '\0' && std::strcmp(a->name, "$Data") != 0;
}

}  // namespace

bool has_streams(TSK_FS_FILE* file) {
    if (!TSK_FS_TYPE_ISNTFS(file->fs_info->ftype)) return false;
    const int count = tsk_fs_file_attr_getsize(file);
    bool any = false;
    for (int i = 0; i < count && !any; ++i) any = named_stream(tsk_fs_file_attr_get_idx(file, i));
    tsk_error_reset();
    return any;
}

void visit_streams(Scan& s, TSK_FS_FILE* file, const std::string& path, bool deleted,
                   const TSK_FS_ATTR* main, const std::string& note) {
    const int count = tsk_fs_file_attr_getsize(file);
    for (int i = 0; i < count && !s.stopped; ++i) {
        const TSK_FS_ATTR* a = tsk_fs_file_attr_get_idx(file, i);
        if (a == main || !named_stream(a)) continue;
        std::string stored;
        if (std::strchr(a->name, '^') != nullptr) stored = stored_stream_name(file, a);
        const char* name = stored.empty() ? a->name : stored.c_str();
        deliver_attr(s, file, a, joined(path, ':', name), name, deleted, note);
    }
    tsk_error_reset();
}

bool ext_list_dir(TSK_FS_INFO* fs, const TSK_FS_META* meta, ExtDirList& out) {
    if (!ext_mapped(fs, meta) || meta->size < 0) return false;
    const ExtBlocks blocks = ext_blocks(fs);
    ExtMap map;
    ext_map_init(map, blocks, meta);
    const EXT2FS_INFO* ext = reinterpret_cast<const EXT2FS_INFO*>(fs);
    const uint64_t block = fs->block_size;
    // Read block by block, as the library reads it: to the end of the last block.
    const uint64_t size = (static_cast<uint64_t>(meta->size) + block - 1) / block * block;
    std::vector<uint8_t> buffer(block);
    const bool deleted = (meta->flags & TSK_FS_META_FLAG_UNALLOC) != 0;
    for (uint64_t at = 0; at < size; at += block) {
        if (ext_read(&map, at, buffer.data(), block) != static_cast<int64_t>(block)) return false;
        out.add_block(buffer.data(), block, blocks.big_endian, ext->deentry_type == EXT2_DE_V2,
                      fs->last_inum, deleted);
    }
    return true;
}

void visit_file(Scan& s, TSK_FS_FILE* file, const std::string& path, bool deleted,
                const std::string& note) {
    if (ext_mapped(file->fs_info, file->meta)) {
        const ExtBlocks blocks = ext_blocks(file->fs_info);
        ExtMap map;
        ext_map_init(map, blocks, file->meta);
        // A deleted file whose map the file system cleared (as the kernel does) has no data
        // left to read, only holes.
        if (deleted && ext_map_empty(map)) {
            problem(s, path, DELETED_UNREADABLE, "its block map was cleared when it was deleted");
            return;
        }
        deliver(s, file->meta->addr, map.size, ext_read, &map, path, nullptr, deleted, note, file);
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
            if (a != nullptr && attr_type(a) == TSK_FS_ATTR_TYPE_NTFS_DATA && !named_stream(a))
                main = a;
        }
    }
    if (main == nullptr) {
        const std::string why = library_error();
        // An empty file has no data attribute on some file systems; a deleted one may have
        // lost it. A file in use whose data the library could not lay out (every NTFS file
        // has a $DATA attribute, empty or not) is unreadable.
        const std::string lost = "its data cannot be laid out" + (why.empty() ? "" : ": " + why);
        if (deleted && (file->meta->size > 0 || ntfs))
            problem(s, path, DELETED_UNREADABLE, lost);
        else if (file->meta->size > 0 || ntfs)
            deliver_unreadable(s, file->meta->addr, claimed_size(file->meta->size), path, false,
                               lost);
    } else {
        tsk_error_reset();
        deliver_attr(s, file, main, path, nullptr, deleted, note);
    }
    if (ntfs) visit_streams(s, file, path, deleted, main, note);
}
