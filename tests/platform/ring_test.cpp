// Files opened ahead through a worker's ring: what the check sees of them is what it sees of
// the same entries opened without one (the oracle), and they are opened read-only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/ring_posix.h"
#include "tests/support/temp_tree.h"

namespace {

// What the check asks of an open file.
struct Seen {
    bool opened = false;
    OpenStatus status = OPEN_OK;
    int error = 0;
    int64_t size = -1;
    bool regular = false;
    std::string bytes;  // read by offset, up to 8 KiB
    std::string tail;   // the last 3 bytes, as the container probes read them
    int flags = 0;      // of a process descriptor of it
    ino_t inode = 0;

    bool operator==(const Seen&) const = default;
};

Seen look(const char* path, const ListedEntry& e) {
    Seen s;
    const FileHandle h = file_open(path, &e, &s.status);
    s.opened = h >= 0;
    if (!s.opened) {
        s.error = errno;
        return s;
    }
    s.size = file_seek(h, 0, FILE_END_ORIGIN);
    s.regular = file_is_regular(h);
    if (s.size >= 0) {
        std::vector<char> b(8192);
        const int32_t n = file_read_at(h, 0, b.data(), static_cast<uint32_t>(b.size()));
        if (n > 0) s.bytes.assign(b.data(), static_cast<size_t>(n));
        if (s.size >= 3) {
            char t[3];
            if (file_read_all_at(h, static_cast<uint64_t>(s.size) - 3, t, 3) == 3)
                s.tail.assign(t, 3);
        }
    }
    const int fd = file_descriptor(h);
    s.flags = fcntl(fd, F_GETFL) | (fcntl(fd, F_GETFD) & FD_CLOEXEC ? 1 << 30 : 0);
    struct stat st;
    if (fstat(fd, &st) == 0) s.inode = st.st_ino;
    file_close(h);
    return s;
}

TEST(FileRing, OpensAheadWhatThePlainCallsOpen) {
    if (!file_ring_usable() || !file_ring_start()) GTEST_SKIP() << "no io_uring here";
    TempTree tree;
    tree.write("small", "0123456789");
    tree.write("empty", "");
    tree.write("head", std::string(FILE_RING_HEAD - 1, 'h'));
    tree.write("full", std::string(FILE_RING_HEAD, 'f'));
    tree.write("large", std::string(3 * FILE_RING_HEAD + 5, 'l'));
    tree.mkdir("dir");
    ASSERT_EQ(symlink(tree.path("small").c_str(), tree.path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(tree.path("fifo").c_str(), 0644), 0);
    // Each listed as a regular file, as a listing may have seen it before it changed.
    const std::vector<std::string> names = {"small", "empty", "head", "full",   "large",
                                            "dir",   "link",  "fifo", "missing"};
    const int dir = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    bool refused = false;
    std::vector<Seen> plain;
    for (const std::string& n : names) {
        const ListedEntry e{dir, n.c_str(), LISTED_REGULAR, &refused, 1, nullptr};
        plain.push_back(look(tree.path(n).c_str(), e));
    }
    // Twice: the second batch's opens close the first's files in the same slots.
    for (int round = 0; round < 2; ++round) {
        std::vector<RingOpen> files;
        for (const std::string& n : names) files.push_back(RingOpen{dir, n.c_str(), !refused});
        file_ring_open_ahead(files.data(), static_cast<int>(files.size()));
        for (size_t i = 0; i < names.size(); ++i) {
            ListedEntry e{dir, names[i].c_str(), LISTED_REGULAR, &refused, 1, nullptr};
            e.ahead = static_cast<int>(i);
            EXPECT_EQ(look(tree.path(names[i]).c_str(), e), plain[i]) << names[i];
        }
    }
    EXPECT_EQ(plain[0].bytes, "0123456789");
    EXPECT_EQ(plain[0].flags & O_ACCMODE, O_RDONLY);
    EXPECT_NE(plain[0].flags & O_NONBLOCK, 0);
    EXPECT_NE(plain[0].flags & (1 << 30), 0);
    file_ring_release();
    file_ring_stop();
    close(dir);
}

}  // namespace
