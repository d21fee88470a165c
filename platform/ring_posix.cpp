#include "platform/ring_posix.h"

#ifdef ZANKU_IO_URING
#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Above any descriptor the kernel hands out (its table ends below 2^30).
constexpr FileHandle RING_HANDLE_BASE = 1 << 30;
// The install call makes a process descriptor of a direct one (Linux 6.8); liburing 2.3
// does not name it.
constexpr uint8_t OP_FIXED_FD_INSTALL = 54;
constexpr unsigned RING_ENTRIES = 128;  // a close, an open and a read per slot
// What file_open asks of a listed regular file, as file_posix.cpp does; a direct descriptor
// takes no O_CLOEXEC (the kernel refuses it), the one installed for it has it.
constexpr int RING_OPEN_FLAGS = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

struct Slot {
    bool occupied = false;  // its direct descriptor is open
    int open_result = -1;
    int read_result = -1;
    int fd = -1;  // a process descriptor of it, once asked for
    uint32_t size = 0;
    uint32_t pos = 0;
    alignas(64) uint8_t head[FILE_RING_HEAD];
};

struct Ring {
    io_uring ring;
    Slot slots[FILE_RING_SLOTS];
};

thread_local Ring* this_ring = nullptr;

#if defined(__SANITIZE_THREAD__)
#define ZANKU_RING_KEPT 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZANKU_RING_KEPT 1
#endif
#endif
#ifndef ZANKU_RING_KEPT
#define ZANKU_RING_KEPT 0
#endif

bool make_ring(io_uring* ring) {
    io_uring_params params{};
    // One thread submits, and completions run when it waits for them: no interrupt of the
    // thread for each.
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    if (io_uring_queue_init_params(RING_ENTRIES, ring, &params) != 0) {
        params = io_uring_params{};
        if (io_uring_queue_init_params(RING_ENTRIES, ring, &params) != 0) return false;
    }
    if (io_uring_register_files_sparse(ring, FILE_RING_SLOTS) != 0) {
        io_uring_queue_exit(ring);
        return false;
    }
    return true;
}

bool has_calls(io_uring* ring) {
    io_uring_probe* probe = io_uring_get_probe_ring(ring);
    if (probe == nullptr) return false;
    bool all = true;
    for (int op : {int{IORING_OP_OPENAT}, int{IORING_OP_READ}, int{IORING_OP_CLOSE},
                   int{OP_FIXED_FD_INSTALL}})
        all = all && io_uring_opcode_supported(probe, op);
    io_uring_free_probe(probe);
    return all;
}

Slot& slot_of(FileHandle h) {
    return this_ring->slots[h - RING_HANDLE_BASE];
}

// Waits for `want` completions and hands each to `seen`.
template <typename Seen>
void reap(io_uring* ring, unsigned want, Seen seen) {
    while (want > 0) {
        io_uring_cqe* cqe = nullptr;
        const int r = io_uring_wait_cqe(ring, &cqe);
        if (r == -EINTR) continue;
        if (r < 0) return;
        seen(cqe->user_data, cqe->res);
        io_uring_cqe_seen(ring, cqe);
        --want;
    }
}

// A process descriptor of the file in slot `i`, or -1 with errno.
int install(int i) {
    io_uring* ring = &this_ring->ring;
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    if (sqe == nullptr) {
        errno = EBUSY;
        return -1;
    }
    io_uring_prep_rw(OP_FIXED_FD_INSTALL, sqe, i, nullptr, 0, 0);
    sqe->flags = IOSQE_FIXED_FILE;
    sqe->user_data = 0;
    int fd = -EIO;
    if (io_uring_submit_and_wait(ring, 1) >= 0)
        reap(ring, 1, [&fd](uint64_t, int res) { fd = res; });
    if (fd < 0) {
        errno = -fd;
        return -1;
    }
    return fd;
}

}  // namespace

bool file_ring_usable() {
    static const bool usable = [] {
        const char* env = std::getenv("ZANKU_IO_URING");
        if (env != nullptr && std::strcmp(env, "0") == 0) return false;
        io_uring ring;
        if (!make_ring(&ring)) return false;
        const bool calls = has_calls(&ring);
        io_uring_queue_exit(&ring);
        return calls;
    }();
    return usable;
}

bool file_ring_at_once() {
    static const bool at_once = [] {
        const char* env = std::getenv("ZANKU_IO_URING");
        return env != nullptr && std::strcmp(env, "1") == 0;
    }();
    return at_once;
}

bool file_ring_start() {
    if (this_ring != nullptr) return true;
    auto r = std::make_unique<Ring>();
    if (!make_ring(&r->ring)) return false;
    this_ring = r.release();
    return true;
}

void file_ring_stop() {
    if (this_ring == nullptr) return;
    for (Slot& s : this_ring->slots)
        if (s.fd >= 0) close(s.fd);
#if ZANKU_RING_KEPT
    // liburing maps and unmaps a ring through system calls of its own, out of
    // ThreadSanitizer's sight: a worker's ring mapped where an ended one was would read as a
    // race with it. Under it a ring is kept to the end of the process.
    this_ring = nullptr;
#else
    io_uring_queue_exit(&this_ring->ring);
    delete this_ring;
    this_ring = nullptr;
#endif
}

void file_ring_open_ahead(const RingOpen* files, int count) {
    io_uring* ring = &this_ring->ring;
    unsigned sent = 0;
    for (int i = 0; i < count; ++i) {
        Slot& s = this_ring->slots[i];
        s.open_result = s.read_result = -ECANCELED;
        if (s.occupied) {
            // Closed before the open into the same slot, whatever the close says.
            io_uring_sqe* close = io_uring_get_sqe(ring);
            io_uring_prep_close_direct(close, static_cast<unsigned>(i));
            close->flags |= IOSQE_IO_HARDLINK;
            close->user_data = 0;
            ++sent;
            s.occupied = false;
        }
        const int flags = RING_OPEN_FLAGS | (files[i].noatime ? O_NOATIME : 0);
        io_uring_sqe* open = io_uring_get_sqe(ring);
        io_uring_prep_openat_direct(open, files[i].dir_fd, files[i].name, flags, 0,
                                    static_cast<unsigned>(i));
        open->flags |= IOSQE_IO_LINK;
        open->user_data = static_cast<uint64_t>(i) * 2 + 1;
        io_uring_sqe* read = io_uring_get_sqe(ring);
        io_uring_prep_read(read, i, s.head, FILE_RING_HEAD, 0);
        read->flags |= IOSQE_FIXED_FILE;
        read->user_data = static_cast<uint64_t>(i) * 2 + 2;
        sent += 2;
    }
    if (io_uring_submit_and_wait(ring, sent) < 0) return;
    reap(ring, sent, [](uint64_t what, int res) {
        if (what == 0) return;
        Slot& s = this_ring->slots[(what - 1) / 2];
        if (what % 2 == 1) {
            s.open_result = res;
            s.occupied = res >= 0;
        } else {
            s.read_result = res;
        }
    });
}

void file_ring_release() {
    if (this_ring == nullptr) return;
    io_uring* ring = &this_ring->ring;
    unsigned sent = 0;
    for (int i = 0; i < FILE_RING_SLOTS; ++i) {
        Slot& s = this_ring->slots[i];
        if (!s.occupied) continue;
        io_uring_sqe* close = io_uring_get_sqe(ring);
        io_uring_prep_close_direct(close, static_cast<unsigned>(i));
        close->user_data = 0;
        s.occupied = false;
        ++sent;
    }
    if (sent > 0 && io_uring_submit_and_wait(ring, sent) >= 0)
        reap(ring, sent, [](uint64_t, int) {});
}

FileHandle file_ring_take(int ahead) {
    Slot& s = this_ring->slots[ahead];
    if (s.open_result < 0) return -1;
    // A head read short of what was asked holds the whole regular file. An empty read may be
    // a FIFO or device swapped in since the listing, which the plain calls tell apart.
    if (s.read_result > 0 && static_cast<uint32_t>(s.read_result) < FILE_RING_HEAD) {
        s.size = static_cast<uint32_t>(s.read_result);
        s.pos = 0;
        return RING_HANDLE_BASE + ahead;
    }
    // Larger, or not read as a regular file is: what it is decides as without a ring.
    return install(ahead);
}

bool file_ring_handle(FileHandle h) {
    return h >= RING_HANDLE_BASE;
}

int64_t file_ring_seek(FileHandle h, uint32_t offset, int origin) {
    Slot& s = slot_of(h);
    s.pos = origin == FILE_END_ORIGIN ? s.size + offset : offset;
    return s.pos;
}

int32_t file_ring_read_at(FileHandle h, uint32_t offset, void* buffer, uint32_t count) {
    const Slot& s = slot_of(h);
    if (offset >= s.size) return 0;
    const uint32_t n = count < s.size - offset ? count : s.size - offset;
    std::memcpy(buffer, s.head + offset, n);
    return static_cast<int32_t>(n);
}

int32_t file_ring_read(FileHandle h, void* buffer, uint32_t count) {
    Slot& s = slot_of(h);
    const int32_t n = file_ring_read_at(h, s.pos, buffer, count);
    s.pos += static_cast<uint32_t>(n);
    return n;
}

int file_ring_descriptor(FileHandle h) {
    Slot& s = slot_of(h);
    if (s.fd < 0) s.fd = install(h - RING_HANDLE_BASE);
    return s.fd;
}

void file_ring_close(FileHandle h) {
    Slot& s = slot_of(h);
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
}

#else

bool file_ring_usable() {
    return false;
}
bool file_ring_at_once() {
    return false;
}
bool file_ring_start() {
    return false;
}
void file_ring_stop() {}
void file_ring_open_ahead(const RingOpen*, int) {}
void file_ring_release() {}
FileHandle file_ring_take(int) {
    return -1;
}
bool file_ring_handle(FileHandle) {
    return false;
}
int64_t file_ring_seek(FileHandle, uint32_t, int) {
    return -1;
}
int32_t file_ring_read(FileHandle, void*, uint32_t) {
    return -1;
}
int32_t file_ring_read_at(FileHandle, uint32_t, void*, uint32_t) {
    return -1;
}
int file_ring_descriptor(FileHandle h) {
    return h;
}
void file_ring_close(FileHandle) {}

#endif
