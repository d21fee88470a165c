// The floor that bench/compare.sh holds `zankuchk --archives` to on a tree of archives: walks
// the tree by names relative to the listed directory, opens each regular file with libarchive
// (the formats and filters the scanner reads), decompresses every member whole in 64 KB
// blocks and searches it for the anchor. One thread, no check of the marker: the least work
// that sees every member's bytes.
//   compare_archive_floor DIR
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned char ANCHOR[4] = {0x8D, 0x5C, 0x24, 0x10};
constexpr size_t BLOCK = 64 * 1024;

long archives = 0, members = 0, anchors = 0;
std::vector<unsigned char> buf(BLOCK + 3);

// Anchors in p[0, n): memchr finds the candidates, as a tuned search would.
long count_anchors(const unsigned char* p, size_t n) {
    long found = 0;
    for (const unsigned char* end = p + n; n >= 4;) {
        const void* hit = std::memchr(p, ANCHOR[0], n - 3);
        if (!hit) break;
        const unsigned char* h = static_cast<const unsigned char*>(hit);
        if (std::memcmp(h, ANCHOR, 4) == 0) ++found;
        p = h + 1;
        n = static_cast<size_t>(end - p);
    }
    return found;
}

void scan_file(int fd) {
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_cab(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_iso9660(a);
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_zstd(a);
    if (archive_read_open_fd(a, fd, BLOCK) == ARCHIVE_OK) {
        ++archives;
        struct archive_entry* e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            if (archive_entry_filetype(e) != AE_IFREG) continue;
            ++members;
            // The last 3 bytes of a block come first in the next, so no anchor is split.
            size_t kept = 0;
            for (;;) {
                const la_ssize_t n = archive_read_data(a, buf.data() + kept, BLOCK);
                if (n <= 0) break;
                const size_t have = kept + static_cast<size_t>(n);
                anchors += count_anchors(buf.data(), have);
                kept = have < 3 ? have : 3;
                std::memmove(buf.data(), buf.data() + have - kept, kept);
            }
        }
    }
    archive_read_free(a);
}

void walk(int dir_fd) {
    DIR* d = fdopendir(dir_fd);
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2])))
            continue;
        if (e->d_type == DT_DIR) {
            int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub >= 0) walk(sub);
        } else if (e->d_type == DT_REG) {
            int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW);
            if (fd < 0) continue;
            scan_file(fd);
            close(fd);
        }
    }
    closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: compare_archive_floor DIR\n", stderr);
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    walk(fd);
    std::printf("%ld archives, %ld members, %ld anchors\n", archives, members, anchors);
    return 0;
}
