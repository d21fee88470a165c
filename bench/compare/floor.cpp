// The floors that bench/compare.sh holds the scanner to: the least work any program must do
// to give the same answers on the same tree. Walks a tree by names relative to the directory
// being listed (openat on the listing's descriptor, the type from the listing), and for each
// regular file opens it, reads its first 64 bytes and closes it. With "marked", a file that
// carries the marker at 0x1C is also read on to its end in 16 KB chunks and searched for the
// anchor; with "all", every file is.
//   compare_floor header|marked|all DIR
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t MARKER = 0x18437CEE;
constexpr uint8_t ANCHOR[4] = {0x8D, 0x5C, 0x24, 0x10};
constexpr size_t CHUNK = 16384;
constexpr size_t BLOCK = 64;

enum Mode { HEADER, MARKED, ALL } mode;
long files_read = 0;
long files_searched = 0;
long anchors = 0;
unsigned char chunk[CHUNK];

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
    if (argc == 3 && std::strcmp(argv[1], "header") == 0) {
        mode = HEADER;
    } else if (argc == 3 && std::strcmp(argv[1], "marked") == 0) {
        mode = MARKED;
    } else if (argc == 3 && std::strcmp(argv[1], "all") == 0) {
        mode = ALL;
    } else {
        std::fputs("usage: compare_floor header|marked|all DIR\n", stderr);
        return 2;
    }
    int fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    walk(fd);
    std::printf("%ld files, %ld searched, %ld anchors\n", files_read, files_searched, anchors);
    return 0;
}
