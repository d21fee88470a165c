#include "disk_image/ext_inode.h"

#include <cstring>

#include "platform/byte_order.h"

namespace {

// ext groups whose inode tables are remembered (16 bytes each); past them, read each time.
constexpr uint64_t MAX_GROUPS_HELD = 1 << 16;

// Fields of the file system's own structures, in its byte order.
uint32_t fs_u16(const TSK_FS_INFO* fs, const uint8_t* p) {
    return load_u16(fs->endian == TSK_BIG_ENDIAN, p);
}
uint32_t fs_u32(const TSK_FS_INFO* fs, const uint8_t* p) {
    return load_u32(fs->endian == TSK_BIG_ENDIAN, p);
}

}  // namespace

void ExtInodes::clear() {
    tables_.clear();
    block_at_ = -1;
}

// The first 128 bytes of the inode at `where`. Its neighbours are mostly met next, so the
// block it lies in is kept; an inode that is not wholly in a block that reads whole is read
// on its own, as the library would read it.
bool ExtInodes::read_head(TSK_FS_INFO* fs, TSK_OFF_T where, ext2fs_inode* raw) {
    const TSK_OFF_T size = fs->block_size;
    const TSK_OFF_T within = where % size;
    const TSK_OFF_T at = where - within;
    if (within + 128 <= size) {
        if (block_at_ != at) {
            block_.resize(static_cast<size_t>(size));
            block_at_ =
                tsk_fs_read(fs, at, block_.data(), block_.size()) == static_cast<ssize_t>(size)
                    ? at
                    : -1;
        }
        if (block_at_ == at) {
            std::memcpy(raw, block_.data() + within, 128);
            return true;
        }
    }
    return tsk_fs_read(fs, where, reinterpret_cast<char*>(raw), 128) == 128;
}

uint64_t ExtInodes::inline_claim(TSK_FS_INFO* fs, TSK_INUM_T inum, bool& regular, bool& directory) {
    if (!TSK_FS_TYPE_ISEXT(fs->ftype) || inum < fs->first_inum || inum >= fs->last_inum) return 0;
    const EXT2FS_INFO* ext = reinterpret_cast<const EXT2FS_INFO*>(fs);
    const ext2fs_sb* sb = ext->fs;
    const uint32_t per_group = fs_u32(fs, sb->s_inodes_per_group);
    // Inodes stated smaller than 128 bytes are taken too: the library reads them as they are.
    if (per_group == 0 || ext->inode_size == 0 || fs->block_size == 0) return 0;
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
    if (remembered && tables_.size() <= group) tables_.resize(group + 1);
    for (int k = 0; k < (sizes[0] == sizes[1] ? 1 : 2) && claim == 0; ++k) {
        // Each group's descriptor is read once, not once for each of its inodes.
        uint64_t scratch = 0;
        uint64_t& held = remembered ? tables_[group][k] : scratch;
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
        if (!read_head(fs, where, &raw)) break;
        if ((fs_u32(fs, raw.i_flags) & EXT2_INLINE_DATA) == 0) continue;
        const uint32_t mode = fs_u16(fs, raw.i_mode) & EXT2_IN_FMT;
        uint64_t size = fs_u32(fs, raw.i_size);
        if (mode == EXT2_IN_REG) size += static_cast<uint64_t>(fs_u32(fs, raw.i_size_high)) << 32;
        if (size > ext->inode_size) {
            claim = size;
            claim_at_ = where;
            regular = mode == EXT2_IN_REG;
            directory = mode == EXT2_IN_DIR;
        }
    }
    tsk_error_reset();
    return claim;
}

bool ExtInodes::inline_data(TSK_FS_INFO* fs, uint64_t size, std::vector<uint8_t>& out) {
    constexpr size_t BLOCK_AT = 40, BLOCK_BYTES = 60, EXTRA_AT = 128;
    constexpr uint32_t EA_MAGIC = 0xEA020000;
    constexpr uint8_t SYSTEM_INDEX = 7;
    const EXT2FS_INFO* ext = reinterpret_cast<const EXT2FS_INFO*>(fs);
    // An inode stated smaller than its block pointers reach is read as zeros past its end.
    std::vector<uint8_t> raw(ext->inode_size < EXTRA_AT ? EXTRA_AT : ext->inode_size);
    out.clear();
    if (claim_at_ < 0 || tsk_fs_read(fs, claim_at_, reinterpret_cast<char*>(raw.data()),
                                     ext->inode_size) != static_cast<ssize_t>(ext->inode_size)) {
        tsk_error_reset();
        return false;
    }
    out.assign(raw.begin() + BLOCK_AT, raw.begin() + BLOCK_AT + BLOCK_BYTES);
    // The attributes held in the inode, past its extra fields: a magic, then entries, each
    // value at an offset from the first entry.
    if (raw.size() > EXTRA_AT + 2) {
        const size_t first = EXTRA_AT + fs_u16(fs, raw.data() + EXTRA_AT) + 4;
        if (first <= raw.size() && fs_u32(fs, raw.data() + first - 4) == EA_MAGIC) {
            for (size_t e = first; e + 16 <= raw.size() && fs_u32(fs, raw.data() + e) != 0;) {
                const size_t name_len = raw[e];
                const size_t value_at = first + fs_u16(fs, raw.data() + e + 2);
                const size_t value_size = fs_u32(fs, raw.data() + e + 8);
                if (e + 16 + name_len > raw.size()) break;
                if (raw[e + 1] == SYSTEM_INDEX && name_len == 4 &&
                    std::memcmp(raw.data() + e + 16, "data", 4) == 0 &&
                    value_at + value_size <= raw.size() && value_size <= raw.size()) {
                    out.insert(out.end(), raw.begin() + value_at,
                               raw.begin() + value_at + value_size);
                    break;
                }
                e += 16 + ((name_len + 3) & ~size_t{3});
            }
        }
    }
    if (out.size() > size) out.resize(size);
    return true;
}
