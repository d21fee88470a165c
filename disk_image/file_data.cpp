// What the visitor is handed of a file: its data through the library's attributes (NTFS:
// the default $DATA, then each named stream) or, on ext, through the reader's own block maps.
#include <bit>
#include <cstring>

#include "disk_image/ext_dir.h"
#include "disk_image/ext_map.h"
#include "disk_image/walk.h"

namespace {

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

void deliver_unreadable(Scan& s, TSK_INUM_T inode, uint64_t size, const std::string& path,
                        bool deleted) {
    deliver(s, inode, size, no_read, nullptr, path, nullptr, deleted);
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

void visit_file(Scan& s, TSK_FS_FILE* file, const std::string& path, bool deleted) {
    if (ext_mapped(file->fs_info, file->meta)) {
        const ExtBlocks blocks = ext_blocks(file->fs_info);
        ExtMap map;
        ext_map_init(map, blocks, file->meta);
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
