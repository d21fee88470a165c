// The Linux file calls: what the check relies on from them.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/temp_tree.h"

namespace {

TEST(FilePosix, OpensReadOnlyWithoutBlocking) {
    TempTree tree;
    std::string path = tree.write("f", "0123456789");
    // Starts as the opposite of what is expected, so a call that never sets the status fails the
    // test.
    OpenStatus status = OPEN_FAILED;
    FileHandle h = file_open(path.c_str(), &status);
    ASSERT_GE(h, 0);
    EXPECT_EQ(status, OPEN_OK);
    int flags = fcntl(h, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    // With O_NONBLOCK, opening something like a FIFO that has no writer returns at once instead of
    // hanging.
    EXPECT_NE(flags & O_NONBLOCK, 0);
    // Close-on-exec is a flag of the descriptor, not of the open file, hence F_GETFD here and
    // F_GETFL above.
    EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0);

    EXPECT_EQ(file_seek(h, 0, FILE_END_ORIGIN), 10);
    EXPECT_EQ(file_seek(h, 4, FILE_BEGIN_ORIGIN), 4);
    char buf[16];
    // From offset 4 of 10 bytes only 6 remain, so the 16-byte request comes back short; the read
    // after it gives 0 for the end of the file.
    EXPECT_EQ(file_read(h, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(file_read(h, buf, sizeof buf), 0);
    file_close(h);
}

TEST(FilePosix, RefusesWhatIsNoRegularFile) {
    TempTree tree;
    std::string dir = tree.mkdir("d");
    ASSERT_EQ(symlink(tree.path("none").c_str(), tree.path("dangling").c_str()), 0);
    const struct {
        std::string path;
        OpenStatus status;
    } cases[] = {
        {dir, OPEN_NOT_REGULAR},
        {"/dev/null", OPEN_NOT_REGULAR},
        {tree.path("none"), OPEN_FAILED},
        {tree.path("dangling"), OPEN_FAILED},
    };
    for (const auto& c : cases) {
        OpenStatus status = OPEN_OK;
        EXPECT_LT(file_open(c.path.c_str(), &status), 0) << c.path;
        EXPECT_EQ(status, c.status) << c.path;
    }
}

TEST(FilePosix, SizeSaturatesAt4GiB) {
    TempTree tree;
    std::string path = tree.write("big", "");
    // The first size is the largest that fits 32 bits and comes back exact. The other two must
    // saturate: keeping only their low 32 bits would give 0 and 0x40000000, a huge file passing
    // for an empty or smaller one.
    for (off_t size : {off_t{0xFFFFFFFF}, off_t{0x100000000}, off_t{0x140000000}}) {
        ASSERT_EQ(truncate(path.c_str(), size), 0);  // sparse: no data written
        OpenStatus status;
        FileHandle h = file_open(path.c_str(), &status);
        ASSERT_GE(h, 0);
        EXPECT_EQ(file_seek(h, 0, FILE_END_ORIGIN), 0xFFFFFFFF) << size;
        file_close(h);
    }
}

TEST(FilePosix, ReadsAtAnOffset) {
    TempTree tree;
    const std::string path = tree.write("f", "0123456789");
    OpenStatus status;
    FileHandle h = file_open(path.c_str(), &status);
    ASSERT_GE(h, 0);
    const struct {
        uint32_t offset, count;
        const char* expected;  // nullptr: -1
    } cases[] = {
        {0, 4, "0123"}, {6, 4, "6789"}, {8, 4, "89"}, {10, 4, ""}, {0xFFFFFFFF, 4, ""},
    };
    // A read that crosses the end is cut short (offset 8 gives 2 of 4 bytes), and one at or past
    // the end gives 0 bytes, not an error.
    for (const auto& c : cases) {
        char buf[16];
        int32_t n = file_read_at(h, c.offset, buf, c.count);
        // Has to stop the test here, because a negative count cast to size_t below would become an
        // enormous string length.
        ASSERT_GE(n, 0) << c.offset;
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.expected) << c.offset;
    }
    file_close(h);
    char buf[4];
    EXPECT_EQ(file_read_at(-1, 0, buf, sizeof buf), -1);
}

}  // namespace
