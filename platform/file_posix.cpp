// The file calls on Linux: read-only, never blocking, regular files only, access times kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/open_posix.h"
#include "platform/platform.h"
#include "platform/read_all_posix.h"
#include "platform/ring_posix.h"

namespace {

// O_NONBLOCK and O_NOCTTY: should a FIFO or terminal be swapped in after all checks, the open
// neither waits for a writer nor takes a controlling terminal.
constexpr int FILE_FLAGS = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// /proc/self/fd is not there to reopen through; checks on several threads may find it out.
std::atomic<bool> no_proc{false};

FileHandle refused(OpenStatus* status, OpenStatus why) {
    *status = why;
    return -1;
}

// Why what is no regular file is refused: a directory, or a special file.
OpenStatus not_regular(mode_t mode) {
    return S_ISDIR(mode) ? OPEN_NOT_REGULAR : OPEN_SPECIAL;
}

// A descriptor that reads the regular file `path_fd` (an O_PATH descriptor) names, or -1.
int reopen_for_reading(int path_fd, const struct stat& st, int dir_fd, const char* name,
                       bool* noatime_refused) {
    if (!no_proc) {
        char magic[32];
        std::snprintf(magic, sizeof magic, "/proc/self/fd/%d", path_fd);
        int fd = openat_keeping_atime(AT_FDCWD, magic, FILE_FLAGS, noatime_refused);
        if (fd >= 0 || errno != ENOENT) return fd;
        no_proc = true;
    }
    // Without /proc, open by name and make sure it is still the file that was looked at.
    int fd = openat_keeping_atime(dir_fd, name, FILE_FLAGS, noatime_refused);
    struct stat now;
    if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
        close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}

// Opens what `name` in `dir_fd` names, following links, only when it is a regular file: it is
// looked at first without being opened.
FileHandle open_resolved(int dir_fd, const char* name, OpenStatus* status, bool* noatime_refused) {
    int path_fd = openat(dir_fd, name, O_PATH | O_CLOEXEC);
    if (path_fd < 0) return refused(status, OPEN_FAILED);
    struct stat st;
    if (fstat(path_fd, &st) != 0) {
        close(path_fd);
        return refused(status, OPEN_FAILED);
    }
    if (!S_ISREG(st.st_mode)) {
        close(path_fd);
        return refused(status, not_regular(st.st_mode));
    }
    int fd = reopen_for_reading(path_fd, st, dir_fd, name, noatime_refused);
    close(path_fd);
    if (fd < 0) return refused(status, OPEN_FAILED);
    *status = OPEN_OK;
    return fd;
}

}  // namespace

int openat_keeping_atime(int dir_fd, const char* name, int flags, bool* noatime_refused) {
    if (!*noatime_refused) {
        int fd = openat(dir_fd, name, flags | O_NOATIME);
        if (fd >= 0 || errno != EPERM) return fd;
        *noatime_refused = true;
    }
    return openat(dir_fd, name, flags);
}

FileHandle file_open(const char* path, OpenStatus* status) {
    bool noatime_refused = false;
    return open_resolved(AT_FDCWD, path, status, &noatime_refused);
}

FileHandle file_open(const char* path, const ListedEntry* listed, OpenStatus* status) {
    if (listed == nullptr || listed->dir_fd < 0) return file_open(path, status);
    const ListedEntry& e = *listed;
    if (e.ahead >= 0) {
        // Opened ahead through the worker's ring; a failed open is made again as below, so
        // that what it is and why it failed are told as without.
        const FileHandle h = file_ring_take(e.ahead);
        if (h >= 0) {
            *status = OPEN_OK;
            return h;
        }
    }
    if (e.kind == LISTED_HELD) {
        const int fd = fcntl(e.dir_fd, F_DUPFD_CLOEXEC, 0);
        *status = fd >= 0 ? OPEN_OK : OPEN_FAILED;
        return fd;
    }
    struct stat st;
    if (e.kind == LISTED_SPECIAL) {
        const bool dir =
            fstatat(e.dir_fd, e.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        return refused(status, dir ? OPEN_NOT_REGULAR : OPEN_SPECIAL);
    }
    if (e.kind == LISTED_LINK) {
        const FileHandle h = open_resolved(e.dir_fd, e.name, status, e.noatime_refused);
        // Whether the entry itself is still a link: asked only of an open that found nothing.
        if (h < 0 && errno == ENOENT && e.dangling_link != nullptr &&
            fstatat(e.dir_fd, e.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            *e.dangling_link = true;
            errno = ENOENT;
        }
        return h;
    }

    // The listing saw a regular file: opened by its name in the listed directory, which spares
    // the kernel a walk along the whole path, and its word is taken for it (file_is_regular
    // settles it before a report) rather than asked again for every file.
    int fd = openat_keeping_atime(e.dir_fd, e.name, FILE_FLAGS | O_NOFOLLOW, e.noatime_refused);
    if (fd >= 0) {
        *status = OPEN_OK;
        return fd;
    }
    // A link swapped in since the listing is not followed: passed over as a special file.
    if (errno == ELOOP) return refused(status, OPEN_NOT_REGULAR);
    bool special = fstatat(e.dir_fd, e.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode);
    return refused(status, special ? not_regular(st.st_mode) : OPEN_FAILED);
}

bool file_is_regular(FileHandle h) {
    // The ring read the head as a regular file's, short of what was asked: its end.
    if (file_ring_handle(h)) return true;
    struct stat st;
    return fstat(h, &st) == 0 && S_ISREG(st.st_mode);
}

int64_t file_seek(FileHandle h, uint32_t offset, int origin) {
    if (file_ring_handle(h)) return file_ring_seek(h, offset, origin);
    off_t pos =
        lseek(h, static_cast<off_t>(offset), origin == FILE_END_ORIGIN ? SEEK_END : SEEK_SET);
    if (pos < 0) return -1;
    // Sizes are 32-bit: a larger file is examined over its first 0xFFFFFFFF bytes.
    return pos > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<int64_t>(pos);
}

int32_t file_read_at(FileHandle h, uint32_t offset, void* buffer, uint32_t count) {
    return file_read_at64(h, offset, buffer, count);
}

int64_t file_size64(FileHandle h) {
    if (file_ring_handle(h)) {
        h = file_descriptor(h);
        if (h < 0) return -1;
    }
    const off_t end = lseek(h, 0, SEEK_END);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

int32_t file_read(FileHandle h, void* buffer, uint32_t count) {
    if (file_ring_handle(h)) return file_ring_read(h, buffer, count);
    ssize_t n;
    do {
        n = read(h, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int64_t file_read_all_at(FileHandle h, uint64_t offset, void* buffer, size_t count) {
    if (file_ring_handle(h))
        return offset > 0xFFFFFFFF
                   ? 0
                   : file_ring_read_at(
                         h, static_cast<uint32_t>(offset), buffer,
                         count > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(count));
    return pread_all(h, offset, buffer, count);
}

int file_descriptor(FileHandle h) {
    return file_ring_handle(h) ? file_ring_descriptor(h) : h;
}

void file_close(FileHandle h) {
    if (file_ring_handle(h)) {
        file_ring_close(h);
        return;
    }
    close(h);
}

int32_t file_read_at64(FileHandle h, uint64_t offset, void* buffer, uint32_t count) {
    if (file_ring_handle(h)) {
        if (offset <= 0xFFFFFFFF)
            return file_ring_read_at(h, static_cast<uint32_t>(offset), buffer, count);
        h = file_descriptor(h);
        if (h < 0) return -1;
    }
    ssize_t n;
    do {
        n = pread(h, buffer, count, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

namespace {

FileTime from_statx(const struct statx_timestamp& t) {
    return FileTime{true, t.tv_sec, t.tv_nsec};
}

}  // namespace

bool file_stat(FileHandle h, FileStat* st) {
    if (file_ring_handle(h)) {
        h = file_descriptor(h);
        if (h < 0) return false;
    }
    // statx for the birth time, which file systems that keep one give there alone.
    struct statx x;
    if (statx(h, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &x) == 0) {
        st->size = x.stx_size;
        st->device = makedev(x.stx_dev_major, x.stx_dev_minor);
        st->has_inode = (x.stx_mask & STATX_INO) != 0;
        st->inode = x.stx_ino;
        if (x.stx_mask & STATX_MTIME) st->modified = from_statx(x.stx_mtime);
        if (x.stx_mask & STATX_ATIME) st->accessed = from_statx(x.stx_atime);
        if (x.stx_mask & STATX_CTIME) st->changed = from_statx(x.stx_ctime);
        if (x.stx_mask & STATX_BTIME) st->created = from_statx(x.stx_btime);
        return true;
    }
    struct stat s;
    if (fstat(h, &s) != 0) return false;
    st->size = static_cast<uint64_t>(s.st_size);
    st->device = s.st_dev;
    st->has_inode = true;
    st->inode = s.st_ino;
    st->modified = {true, s.st_mtim.tv_sec, static_cast<uint32_t>(s.st_mtim.tv_nsec)};
    st->accessed = {true, s.st_atim.tv_sec, static_cast<uint32_t>(s.st_atim.tv_nsec)};
    st->changed = {true, s.st_ctim.tv_sec, static_cast<uint32_t>(s.st_ctim.tv_nsec)};
    return true;
}

int output_create(const char* path, bool replace, FileStat* st) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC;
    int fd = open(path, flags, 0600);
    if (fd < 0 && errno == EEXIST && replace) {
        // A new file in place of the old: its mode is ours, and a link is never followed. Only
        // a regular file is replaced: never a device, a pipe or a link.
        struct stat old;
        if (lstat(path, &old) != 0) return -1;
        if (!S_ISREG(old.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        if (unlink(path) != 0) return -1;
        fd = open(path, flags, 0600);
    }
    if (fd >= 0 && !file_stat(fd, st)) *st = FileStat{};
    return fd;
}

bool output_as_stdout(int fd) {
    if (dup2(fd, STDOUT_FILENO) < 0) return false;
    close(fd);
    return true;
}
