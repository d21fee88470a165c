// The file calls on Linux: read-only, never blocking, regular files only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

FileHandle file_open(const char* path, OpenStatus* status) {
    // O_NONBLOCK: opening a FIFO without a writer, or a device, must not hold up the scan.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A socket cannot be opened at all; like any other special file it is no failure.
        struct stat st;
        bool special = stat(path, &st) == 0 && !S_ISREG(st.st_mode);
        *status = special ? OPEN_NOT_REGULAR : OPEN_FAILED;
        return -1;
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

int64_t file_seek(FileHandle h, uint32_t offset, int origin) {
    off_t pos =
        lseek(h, static_cast<off_t>(offset), origin == FILE_END_ORIGIN ? SEEK_END : SEEK_SET);
    if (pos < 0) return -1;
    // Sizes are 32-bit: a larger file is examined over its first 0xFFFFFFFF bytes.
    return pos > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<int64_t>(pos);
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
