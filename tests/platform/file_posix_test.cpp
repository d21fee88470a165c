// The Linux file calls: what the check relies on from them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/platform.h"
#include "tests/support/temp_tree.h"

namespace {

// Opens files and keeps streams through the platform calls, then asks the kernel with fcntl and
// fstat what the returned descriptors really are. The file tests build their files in a TempTree
// of their own. The stream tests pass the read end of a pipe to keep_stream, with go_on or stop as
// the callback, and look at the end it reports. Descriptors handed back belong to the test, which
// closes them.
TEST(FilePosix, OpensReadOnlyWithoutBlocking) {
    TempTree tree;
    std::string path = tree.write("f", "0123456789");
    OpenStatus status = OPEN_FAILED;
    FileHandle h = file_open(path.c_str(), &status);
    ASSERT_GE(h, 0);
    EXPECT_EQ(status, OPEN_OK);
    int flags = fcntl(h, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0);

    EXPECT_EQ(file_seek(h, 0, FILE_END_ORIGIN), 10);
    EXPECT_EQ(file_seek(h, 4, FILE_BEGIN_ORIGIN), 4);
    char buf[16];
    // Offset 4 of 10 leaves 6 bytes, so the 16-byte buffer is filled only in part and the next
    // read returns 0.
    EXPECT_EQ(file_read(h, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(file_read(h, buf, sizeof buf), 0);
    file_close(h);
}

TEST(FilePosix, RefusesWhatIsNoRegularFile) {
    TempTree tree;
    std::string dir = tree.mkdir("d");
    ASSERT_EQ(symlink(tree.path("none").c_str(), tree.path("dangling").c_str()), 0);
    ASSERT_EQ(symlink(dir.c_str(), tree.path("dir-link").c_str()), 0);
    // Nothing opens this fifo for writing, so a blocking O_RDONLY open of it would hang the test.
    ASSERT_EQ(mkfifo(tree.path("fifo").c_str(), 0644), 0);
    const struct {
        std::string path;
        OpenStatus status;
    } cases[] = {
        {dir, OPEN_NOT_REGULAR},          {tree.path("dir-link"), OPEN_NOT_REGULAR},
        {"/dev/null", OPEN_SPECIAL},      {tree.path("fifo"), OPEN_SPECIAL},
        {tree.path("none"), OPEN_FAILED}, {tree.path("dangling"), OPEN_FAILED},
    };
    for (const auto& c : cases) {
        // Starts as a value that none of the cases expects, so a refusal that leaves the status
        // unset is noticed.
        OpenStatus status = OPEN_OK;
        EXPECT_LT(file_open(c.path.c_str(), &status), 0) << c.path;
        EXPECT_EQ(status, c.status) << c.path;
    }
}

// The entry of a file held open gives a descriptor of its own, whatever the path says.
TEST(FilePosix, HeldEntryOpensItsOwnDescriptor) {
    TempTree tree;
    const int fd = open(tree.write("f", "held").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    bool refused = false;
    const ListedEntry held{fd, "", LISTED_HELD, &refused, 1, nullptr};
    OpenStatus status = OPEN_FAILED;
    const FileHandle h = file_open("-", &held, &status);
    // Closed before the read: h must still reach the file, which it could not if it were only fd's
    // number again.
    close(fd);
    ASSERT_GE(h, 0);
    EXPECT_EQ(status, OPEN_OK);
    char buf[8];
    EXPECT_EQ(file_read_at(h, 0, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "held");
    file_close(h);
}

bool go_on(const void*, int) {
    return true;
}
bool stop(const void*, int) {
    return false;
}

// A stream kept whole up to its bound, in a file that no name reaches, given back read-only.
TEST(KeepStream, KeepsUpToTheBoundInAnUnlinkedFile) {
    const std::string data(100000, 'z');
    // Exactly the stream's size, one byte less, and a bound that would become 0 if cut to 32 bits.
    for (const unsigned long long max : {100000ull, 99999ull, 1ull << 32}) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], data.data(), 65536), 65536);  // what the pipe holds at once
        // The other 34464 bytes need a second process: the pipe is full, and nothing reads it
        // until keep_stream runs.
        if (fork() == 0) {
            const ssize_t rest = write(p[1], data.data() + 65536, data.size() - 65536);
            _exit(rest == static_cast<ssize_t>(data.size() - 65536) ? 0 : 1);
        }
        // The parent's write end has to go, or the pipe never reports its end after the child
        // exits.
        close(p[1]);
        const KeptStream k = keep_stream(p[0], max, go_on, nullptr);
        close(p[0]);
        int child = 0;
        wait(&child);
        if (max < data.size()) {
            EXPECT_EQ(k.end, KeptEnd::TOO_LARGE) << max;
            EXPECT_LT(k.fd, 0);
            continue;
        }
        ASSERT_EQ(k.end, KeptEnd::KEPT) << max;
        struct stat st;
        ASSERT_EQ(fstat(k.fd, &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
        EXPECT_EQ(st.st_nlink, 0u);
        EXPECT_EQ(fcntl(k.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        EXPECT_NE(fcntl(k.fd, F_GETFD) & FD_CLOEXEC, 0);
        std::string back(data.size(), '\0');
        EXPECT_EQ(pread(k.fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
        EXPECT_EQ(back, data);
        close(k.fd);
    }
}

TEST(KeepStream, StopsWhenTheWaitSaysSoAndFailsOnAClosedDescriptor) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The pipe is empty and its write end still open, so a blocking read would wait for good; the
    // callback's false ends it with STOPPED.
    KeptStream k = keep_stream(p[0], 10, stop, nullptr);
    EXPECT_EQ(k.end, KeptEnd::STOPPED);
    EXPECT_LT(k.fd, 0);
    close(p[0]);
    close(p[1]);
    k = keep_stream(p[0], 10, go_on, nullptr);
    EXPECT_EQ(k.end, KeptEnd::READ_FAILED);
    EXPECT_EQ(k.error, EBADF);
}

TEST(FilePosix, SizeSaturatesAt4GiB) {
    TempTree tree;
    std::string path = tree.write("big", "");
    // Just below 4 GiB, 4 GiB and 5 GiB must all report 0xFFFFFFFF; the low 32 bits alone would
    // give 0 and 0x40000000 for the last two.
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
    for (const auto& c : cases) {
        char buf[16];
        int32_t n = file_read_at(h, c.offset, buf, c.count);
        // Reading past the end is no error: at 8 two bytes come back, at 10 and at 0xFFFFFFFF
        // none.
        ASSERT_GE(n, 0) << c.offset;
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.expected) << c.offset;
    }
    file_close(h);
    char buf[4];
    EXPECT_EQ(file_read_at(-1, 0, buf, sizeof buf), -1);
}

}  // namespace
