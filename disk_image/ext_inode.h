// ext2/3/4 inodes read ahead of the library, for the one claim it would trust blindly.
#pragma once

#include <tsk/libtsk.h>
// After the library's own header, which declares what this one uses.
#include <tsk/fs/tsk_ext2fs.h>

#include <array>
#include <cstdint>
#include <vector>

// What is kept of one ext file system's inodes while it is walked: each group's inode table
// and the inode table block the last inode came from.
class ExtInodes {
  public:
    // Forgets what is held, for the next file system.
    void clear();

    // An ext2/3/4 inode flagged as holding its data inline: the library, when it looks the
    // inode up, allocates the claimed size at once to copy that data into, whatever the size.
    // Inline data live within the inode, so a claim larger than the inode is false. The inode
    // is read where the library reads it, before the library is asked for it. Returns the
    // claimed size of such an inode (with whether it is a regular file or a directory), 0 for
    // any other and on any other file system.
    uint64_t inline_claim(TSK_FS_INFO* fs, TSK_INUM_T inum, bool& regular, bool& directory);

    // The data the inode of the last claim holds inline (its 60 bytes of block pointers, then
    // the value of its in-inode "system.data" attribute), cut at the size it claims: past
    // them a claim larger than the inode can only hold zeros (a file of zeros that debugfs
    // stores as inline data). False when the inode cannot be read.
    bool inline_data(TSK_FS_INFO* fs, uint64_t size, std::vector<uint8_t>& out);

  private:
    bool read_head(TSK_FS_INFO* fs, TSK_OFF_T where, ext2fs_inode* raw);

    // Each group's inode table, for each descriptor size tried: 0 not read yet, the block + 1,
    // or UINT64_MAX when it cannot be read.
    std::vector<std::array<uint64_t, 2>> tables_;
    // The inode table block the last inode came from (its offset; -1: none), and its bytes.
    TSK_OFF_T block_at_ = -1;
    TSK_OFF_T claim_at_ = -1;  // where the inode of the last claim lies
    std::vector<char> block_;
};
