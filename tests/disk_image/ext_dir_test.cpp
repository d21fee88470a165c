// ext directories listed by the reader, held name for name against the library's own listing
// of the same directories: those mke2fs makes (with and without the file type byte, small and
// many blocks long, names deleted into the slack) and blocks of random entries written over
// one, where slack, duplicates, names cut by a NUL and entries that do not fit all occur.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tsk/libtsk.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "disk_image/ext_dir.h"
#include "disk_image/walk.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_tree.h"

namespace {

std::string tool(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

struct Name {
    std::string name;
    uint64_t inode;
    bool allocated;
    int type;  // the library's TSK_FS_NAME_TYPE_ENUM
    bool operator==(const Name&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Name& n) {
    return o << n.name << "(" << n.inode << (n.allocated ? ",a," : ",u,") << n.type << ")";
}

// The library's type for an entry's type byte, from its documented values.
int library_type(uint8_t t) {
    static const int TYPES[] = {TSK_FS_NAME_TYPE_UNDEF, TSK_FS_NAME_TYPE_REG, TSK_FS_NAME_TYPE_DIR,
                                TSK_FS_NAME_TYPE_CHR,   TSK_FS_NAME_TYPE_BLK, TSK_FS_NAME_TYPE_FIFO,
                                TSK_FS_NAME_TYPE_SOCK,  TSK_FS_NAME_TYPE_LNK};
    return t < 8 ? TYPES[t] : TSK_FS_NAME_TYPE_UNDEF;
}

struct Opened {
    TSK_IMG_INFO* img = nullptr;
    TSK_FS_INFO* fs = nullptr;
    explicit Opened(const std::string& path) {
        img = tsk_img_open_sing(path.c_str(), TSK_IMG_TYPE_RAW, 0);
        if (img != nullptr) fs = tsk_fs_open_img(img, 0, TSK_FS_TYPE_EXT_DETECT);
    }
    ~Opened() {
        if (fs != nullptr) tsk_fs_close(fs);
        if (img != nullptr) tsk_img_close(img);
    }
};

TSK_INUM_T inode_of(TSK_FS_INFO* fs, const char* path) {
    TSK_FS_DIR* dir = tsk_fs_dir_open(fs, path);
    if (dir == nullptr) return 0;
    const TSK_INUM_T addr = dir->addr;
    tsk_fs_dir_close(dir);
    return addr;
}

// The library's listing; *ok false where it gives none.
std::vector<Name> library_list(TSK_FS_INFO* fs, TSK_INUM_T inum, bool* ok) {
    std::vector<Name> out;
    TSK_FS_DIR* dir = tsk_fs_dir_open_meta(fs, inum);
    *ok = dir != nullptr;
    tsk_error_reset();
    if (dir == nullptr) return out;
    for (size_t i = 0; i < tsk_fs_dir_getsize(dir); ++i) {
        const TSK_FS_NAME* n = tsk_fs_dir_get_name(dir, i);
        if (n->type == TSK_FS_NAME_TYPE_VIRT_DIR) continue;  // $OrphanFiles in the root
        out.push_back({n->name, n->meta_addr, (n->flags & TSK_FS_NAME_FLAG_ALLOC) != 0, n->type});
    }
    tsk_fs_dir_close(dir);
    return out;
}

std::vector<Name> own_list(TSK_FS_INFO* fs, TSK_INUM_T inum, bool* ok) {
    std::vector<Name> out;
    TSK_FS_FILE* file = tsk_fs_file_open_meta(fs, nullptr, inum);
    ExtDirList list;
    *ok = file != nullptr && ext_list_dir(fs, file->meta, list);
    if (file != nullptr) tsk_fs_file_close(file);
    tsk_error_reset();
    for (size_t i = 0; i < list.size(); ++i)
        out.push_back(
            {list.name(i), list.at(i).inode, list.at(i).allocated, library_type(list.at(i).type)});
    return out;
}

// The physical block of a file's first block, from debugfs.
uint64_t first_block(const std::string& debugfs, const std::string& img, const char* path) {
    const Outcome o = run_program({debugfs, "-R", std::string("bmap ") + path + " 0", img});
    return std::strtoull(o.out.c_str(), nullptr, 10);
}

// A block of random entries: names from a small alphabet and inodes from a few, so that
// duplicates are many; lengths that fit, overrun, miss a word or leave slack.
std::vector<uint8_t> random_block(size_t size, uint64_t last_inode, std::mt19937& rng) {
    std::vector<uint8_t> b(size, 0);
    for (size_t at = 0; at + 12 <= size;) {
        const uint32_t r = static_cast<uint32_t>(rng());
        uint32_t len = r % 8 == 0 ? rng() % 300 : 1 + rng() % 4;
        const uint64_t inodes[] = {0, 11, 12, 13, last_inode, last_inode + 1, rng() % 40};
        const uint64_t inode = inodes[rng() % 7];
        uint32_t room = ((len + 8 + 3) & ~3u) + 4 * (rng() % 5);
        if (rng() % 10 == 0) room += 2;
        if (rng() % 12 == 0 || at + room > size) room = static_cast<uint32_t>(size - at);
        for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(inode >> (8 * k));
        b[at + 4] = static_cast<uint8_t>(room);
        b[at + 5] = static_cast<uint8_t>(room >> 8);
        b[at + 6] = static_cast<uint8_t>(len);
        b[at + 7] = static_cast<uint8_t>(rng() % 9);
        for (uint32_t k = 0; k < len && at + 8 + k < size; ++k)
            b[at + 8 + k] = rng() % 40 == 0 ? 0 : static_cast<uint8_t>("abc"[rng() % 3]);
        // Now and then the next entry starts within this one's slack.
        at += rng() % 3 == 0 ? ((len + 8 + 3) & ~3u) : room;
    }
    return b;
}

TEST(ExtDirAgainstTheLibrary, EveryNameAsTheLibraryListsIt) {
    const std::string mke2fs = tool("mke2fs"), debugfs = tool("debugfs");
    if (mke2fs.empty() || debugfs.empty()) GTEST_SKIP() << "e2fsprogs missing";
    TempTree tree;
    const std::string src = tree.mkdir("src");
    tree.mkdir("src/small");
    for (int i = 0; i < 12; ++i) tree.write("src/small/f" + std::to_string(i), "x");
    tree.mkdir("src/big");
    for (int i = 0; i < 3000; ++i)
        tree.write("src/big/a-rather-long-name-" + std::to_string(i * 7919 % 10007), "");
    std::mt19937 rng(32);
    int lists = 0, library_refused = 0;
    for (const char* features : {"", "^filetype", "^dir_index"}) {
        for (const char* kind : {"ext2", "ext4"}) {
            for (int block : {1024, 4096}) {
                SCOPED_TRACE(std::string(kind) + " " + std::to_string(block) + " " + features);
                const std::string img = tree.path("fs.img");
                std::vector<std::string> argv = {
                    mke2fs, "-q", "-F", "-t", kind, "-b", std::to_string(block)};
                if (*features != '\0') argv.insert(argv.end(), {"-O", features});
                argv.insert(argv.end(), {"-d", src, img, "16M"});
                const Outcome made = run_program(argv);
                ASSERT_EQ(made.status, 0) << made.err;
                // Names deleted, some into the slack of the name before.
                std::string script = "unlink /small/f3\n";
                for (int i = 0; i < 3000; i += 7)
                    script +=
                        "unlink /big/a-rather-long-name-" + std::to_string(i * 7919 % 10007) + "\n";
                const std::string commands = tree.write("unlink.txt", script);
                ASSERT_EQ(run_program({debugfs, "-w", "-f", commands, img}).status, 0);
                {
                    Opened o(img);
                    ASSERT_NE(o.fs, nullptr);
                    for (const char* dir : {"/", "/small", "/big"}) {
                        SCOPED_TRACE(dir);
                        bool lib_ok = false, own_ok = false;
                        const TSK_INUM_T inum = inode_of(o.fs, dir);
                        const std::vector<Name> want = library_list(o.fs, inum, &lib_ok);
                        const std::vector<Name> got = own_list(o.fs, inum, &own_ok);
                        ASSERT_TRUE(lib_ok && own_ok);
                        EXPECT_EQ(got, want);
                        ++lists;
                    }
                }
                // Random blocks in place of the small directory's one block.
                const uint64_t at = first_block(debugfs, img, "/small");
                ASSERT_NE(at, 0u);
                for (int trial = 0; trial < 60; ++trial) {
                    SCOPED_TRACE(trial);
                    uint64_t last = 0;
                    {
                        Opened o(img);
                        ASSERT_NE(o.fs, nullptr);
                        last = o.fs->last_inum;
                    }
                    const std::vector<uint8_t> b =
                        random_block(static_cast<size_t>(block), last, rng);
                    const int fd = open(img.c_str(), O_WRONLY);
                    ASSERT_GE(fd, 0);
                    ASSERT_EQ(pwrite(fd, b.data(), b.size(), static_cast<off_t>(at * block)),
                              static_cast<ssize_t>(b.size()));
                    close(fd);
                    Opened o(img);
                    ASSERT_NE(o.fs, nullptr);
                    bool lib_ok = false, own_ok = false;
                    const TSK_INUM_T inum = inode_of(o.fs, "/small");
                    const std::vector<Name> want = library_list(o.fs, inum, &lib_ok);
                    const std::vector<Name> got = own_list(o.fs, inum, &own_ok);
                    ASSERT_TRUE(own_ok);
                    library_refused += !lib_ok;
                    if (lib_ok) {
                        EXPECT_EQ(got, want);
                    }
                    ++lists;
                }
            }
        }
    }
    EXPECT_GT(lists, 300);
    EXPECT_EQ(library_refused, 0);
}

TEST(ExtDirList, NamesMetAgainAreKeptOnceAndInUseWins) {
    // Three entries in one 64-byte block: "a" in use with slack holding a deleted "a" of the
    // same inode and a deleted "b"; then "b" in use replaces the deleted one in its place.
    std::vector<uint8_t> b(64, 0);
    auto entry = [&](size_t at, uint32_t inode, uint32_t room, const char* name) {
        for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(inode >> (8 * k));
        b[at + 4] = static_cast<uint8_t>(room);
        b[at + 6] = static_cast<uint8_t>(std::strlen(name));
        b[at + 7] = 1;
        std::memcpy(&b[at + 8], name, std::strlen(name));
    };
    entry(0, 12, 36, "a");   // in use; its slack runs to 36
    entry(12, 12, 12, "a");  // deleted, the same: dropped
    entry(24, 13, 12, "b");  // deleted
    entry(36, 13, 28, "b");  // in use: takes the deleted one's place
    ExtDirList l;
    l.add_block(b.data(), b.size(), false, true, 100, false);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_STREQ(l.name(0), "a");
    EXPECT_TRUE(l.at(0).allocated);
    EXPECT_STREQ(l.name(1), "b");
    EXPECT_TRUE(l.at(1).allocated);
}

}  // namespace
