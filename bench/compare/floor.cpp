// The floors that bench/compare.sh holds the scanner to: the least work any program must do
// to give the same answers on the same tree. Walks a tree by names relative to the directory
// being listed (openat on the listing's descriptor, the type from the listing), and for each
// regular file opens it, reads its first 64 bytes and closes it. With "marked", a file that
// carries the marker at 0x1C is also read on to its end in 16 KB chunks and searched for the
// anchor; with "all", every file is. With THREADS, the walk lists on one thread and the
// files are opened, read and closed on THREADS others, batches of names handed over with
// their directory's descriptor (floors 4 and 5). With "ring", as "header" on THREADS, each
// thread opening, reading and closing a batch's files through an io_uring ring of its own in
// one submission, linked, into the ring's own file table (the io_uring floor): no descriptor
// of the process's table is made for them.
//   compare_floor header|marked|all DIR [THREADS]
//   compare_floor ring DIR THREADS
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef FLOOR_IO_URING
#include <liburing.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t MARKER = 0x18437CEE;
constexpr uint8_t ANCHOR[4] = {0x8D, 0x5C, 0x24, 0x10};
constexpr size_t CHUNK = 16384;
constexpr size_t BLOCK = 64;

enum Mode { HEADER, MARKED, ALL, RING } mode;
std::atomic<long> files_read{0};
std::atomic<long> files_searched{0};
std::atomic<long> anchors{0};
thread_local unsigned char chunk[CHUNK];

// Anchors in p[0 .. n + 3). A filter on all four bytes over blocks of positions, written
// without an early exit so that the compiler makes it vector compares (32 bytes wide where the
// processor has them); a block that passes is counted position by position.
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
long count_anchors(const unsigned char* p, size_t n) {
    long found = 0;
    size_t i = 0;
    for (; n - i >= BLOCK; i += BLOCK) {
        const unsigned char* b = p + i;
        unsigned char any = 0;
        for (size_t k = 0; k < BLOCK; ++k)
            any |= (b[k] == ANCHOR[0]) & (b[k + 1] == ANCHOR[1]) & (b[k + 2] == ANCHOR[2]) &
                   (b[k + 3] == ANCHOR[3]);
        if (!any) continue;
        for (size_t k = 0; k < BLOCK; ++k) found += std::memcmp(b + k, ANCHOR, 4) == 0;
    }
    for (; i < n; ++i) found += std::memcmp(p + i, ANCHOR, 4) == 0;
    return found;
}

// Counts the anchors in the rest of the file; `have` bytes of it are in `chunk` already.
void search(int fd, size_t have) {
    for (;;) {
        if (have >= 4) anchors += count_anchors(chunk, have - 3);
        // Carry the last three bytes, so an anchor across two chunks counts.
        size_t keep = have < 3 ? have : 3;
        std::memmove(chunk, chunk + have - keep, keep);
        ssize_t n = read(fd, chunk + keep, CHUNK - keep);
        if (n <= 0) return;
        have = keep + static_cast<size_t>(n);
    }
}

void visit_file(int dir_fd, const char* name) {
    int fd = openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = read(fd, chunk, 64);
    if (n == 64) {
        ++files_read;
        uint32_t marker;
        std::memcpy(&marker, chunk + 0x1C, 4);
        if (mode == ALL || (mode == MARKED && marker == MARKER)) {
            ++files_searched;
            search(fd, 64);
        }
    }
    close(fd);
}

#ifdef FLOOR_IO_URING
constexpr unsigned RING_SLOTS = 32;
thread_local io_uring* ring = nullptr;
thread_local unsigned char heads[RING_SLOTS][BLOCK];

// openat into slot i, read 64 bytes, close: linked, for up to RING_SLOTS names at once.
void visit_ring(int dir_fd, const std::vector<std::string>& names, size_t from, size_t to) {
    unsigned sent = 0;
    for (size_t i = from; i < to; ++i) {
        const unsigned slot = static_cast<unsigned>(i - from);
        io_uring_sqe* sqe = io_uring_get_sqe(ring);
        io_uring_prep_openat_direct(sqe, dir_fd, names[i].c_str(), O_RDONLY | O_NONBLOCK, 0, slot);
        sqe->flags |= IOSQE_IO_LINK;
        sqe->user_data = 0;
        sqe = io_uring_get_sqe(ring);
        io_uring_prep_read(sqe, static_cast<int>(slot), heads[slot], BLOCK, 0);
        sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
        sqe->user_data = 1;
        sqe = io_uring_get_sqe(ring);
        io_uring_prep_close_direct(sqe, slot);
        sqe->user_data = 0;
        sent += 3;
    }
    io_uring_submit_and_wait(ring, sent);
    for (unsigned seen = 0; seen < sent; ++seen) {
        io_uring_cqe* cqe;
        if (io_uring_wait_cqe(ring, &cqe) != 0) break;
        if (cqe->user_data == 1 && cqe->res == static_cast<int>(BLOCK)) ++files_read;
        io_uring_cqe_seen(ring, cqe);
    }
}

void start_ring() {
    ring = new io_uring;
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    if (io_uring_queue_init_params(RING_SLOTS * 4, ring, &params) != 0 ||
        io_uring_register_files_sparse(ring, RING_SLOTS) != 0) {
        std::fputs("compare_floor: no io_uring ring\n", stderr);
        std::exit(1);
    }
}
#endif

// Names of one directory for the workers; the directory closes with its last batch.
struct Dir {
    int fd;
    ~Dir() { close(fd); }
};
struct Batch {
    std::shared_ptr<Dir> dir;
    std::vector<std::string> names;
};
constexpr size_t BATCH = 32;
constexpr size_t MAX_BATCHES = 256;

struct Queue {
    std::mutex mutex;
    std::condition_variable ready, room;
    std::deque<Batch> batches;
    bool done = false;
} queue;

void hand_over(Batch& b) {
    if (b.names.empty()) return;
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.room.wait(lock, [] { return queue.batches.size() < MAX_BATCHES; });
    queue.batches.push_back(std::move(b));
    lock.unlock();
    queue.ready.notify_one();
    b.names.clear();
}

void work() {
#ifdef FLOOR_IO_URING
    if (mode == RING) start_ring();
#endif
    for (;;) {
        std::unique_lock<std::mutex> lock(queue.mutex);
        queue.ready.wait(lock, [] { return queue.done || !queue.batches.empty(); });
        if (queue.batches.empty()) return;
        Batch b = std::move(queue.batches.front());
        queue.batches.pop_front();
        lock.unlock();
        queue.room.notify_one();
#ifdef FLOOR_IO_URING
        if (mode == RING) {
            visit_ring(b.dir->fd, b.names, 0, b.names.size());
            continue;
        }
#endif
        for (const std::string& name : b.names) visit_file(b.dir->fd, name.c_str());
    }
}

void walk_handing_over(int dir_fd) {
    std::shared_ptr<Dir> dir(new Dir{dup(dir_fd)});
    DIR* d = fdopendir(dir_fd);
    if (!d) {
        close(dir_fd);
        return;
    }
    Batch b{dir, {}};
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk_handing_over(sub);
        } else if (type == DT_REG) {
            b.names.emplace_back(e->d_name);
            if (b.names.size() == BATCH) {
                hand_over(b);
                b.dir = dir;
            }
        }
    }
    hand_over(b);
    closedir(d);
}

void walk(int dir_fd) {
    DIR* dir = fdopendir(dir_fd);
    if (!dir) {
        close(dir_fd);
        return;
    }
    while (const dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            int sub =
                openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk(sub);
        } else if (type == DT_REG) {
            visit_file(dirfd(dir), e->d_name);
        }
    }
    closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
    bool usable = argc == 3 || argc == 4;
    if (usable && std::strcmp(argv[1], "header") == 0) {
        mode = HEADER;
    } else if (usable && std::strcmp(argv[1], "marked") == 0) {
        mode = MARKED;
    } else if (usable && std::strcmp(argv[1], "all") == 0) {
        mode = ALL;
#ifdef FLOOR_IO_URING
    } else if (argc == 4 && std::strcmp(argv[1], "ring") == 0) {
        mode = RING;
#endif
    } else {
        std::fputs(
            "usage: compare_floor header|marked|all DIR [THREADS]\n"
            "       compare_floor ring DIR THREADS\n",
            stderr);
        return 2;
    }
    int threads = argc == 4 ? std::atoi(argv[3]) : 0;
    int fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    if (threads > 0) {
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) workers.emplace_back(work);
        walk_handing_over(fd);
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            queue.done = true;
        }
        queue.ready.notify_all();
        for (std::thread& t : workers) t.join();
    } else {
        walk(fd);
    }
    std::printf("%ld files, %ld searched, %ld anchors\n", files_read.load(), files_searched.load(),
                anchors.load());
    return 0;
}
