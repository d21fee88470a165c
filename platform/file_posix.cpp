// The file calls on Linux: read-only, never blocking, regular files only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/listed_entry.h"
#include "platform/platform.h"

FileHandle file_open(const char* path, OpenStatus* status) {
    // O_NONBLOCK: opening a FIFO without a writer, or a device, must not hold up the scan.
    constexpr int FLAGS = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    // The entry the walker has just listed is opened by its name in the listed directory, which
    // spares the kernel a walk along the whole path.
    int dir_fd;
    const char* name;
    bool regular = false;
    const bool listed = listed_entry(path, &dir_fd, &name, &regular);
    int fd = listed ? openat(dir_fd, name, FLAGS) : open(path, FLAGS);
    if (fd < 0) {
        // A socket cannot be opened at all; like any other special file it is no failure.
        struct stat st;
        bool special = stat(path, &st) == 0 && !S_ISREG(st.st_mode);
        *status = special ? OPEN_NOT_REGULAR : OPEN_FAILED;
        return -1;
    }
    // The listing saw a regular file: take its word (file_is_regular settles it before a report)
    // rather than ask again for every file.
    if (listed && regular) {
        *status = OPEN_OK;
        return fd;
    }
    // A directory opens fine read-only, and a FIFO or device opens without blocking; none of
    // them is examined.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        *status = OPEN_FAILED;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        *status = OPEN_NOT_REGULAR;
        return -1;
    }
    *status = OPEN_OK;
    return fd;
}

bool file_is_regular(FileHandle h) {
    struct stat st;
    return fstat(h, &st) == 0 && S_ISREG(st.st_mode);
}

int64_t file_seek(FileHandle h, uint32_t offset, int origin) {
    off_t pos =
        lseek(h, static_cast<off_t>(offset), origin == FILE_END_ORIGIN ? SEEK_END : SEEK_SET);
    if (pos < 0) return -1;
    // Sizes are 32-bit: a larger file is examined over its first 0xFFFFFFFF bytes.
    return pos > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<int64_t>(pos);
}

int32_t file_read_at(FileHandle h, uint32_t offset, void* buffer, uint32_t count) {
    ssize_t n;
    do {
        n = pread(h, buffer, count, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t file_read(FileHandle h, void* buffer, uint32_t count) {
    ssize_t n;
    do {
        n = read(h, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

void file_close(FileHandle h) {
    close(h);
}
