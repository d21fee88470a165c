// The floor that bench/compare.sh holds `zankuchk --archives` to on a tree of archives: walks
// the tree by names relative to the listed directory, opens each regular file with libarchive
// (the formats and filters the scanner reads), decompresses every member whole into memory and
// searches it for the anchor, or opens it in turn when it is a zip, gzip or tar. One thread,
// no check of the marker: the least work that sees every member's bytes.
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

bool nested(const std::vector<unsigned char>& b) {
    return (b.size() >= 4 && std::memcmp(b.data(), "PK\x03\x04", 4) == 0) ||
           (b.size() >= 3 && std::memcmp(b.data(), "\x1F\x8B\x08", 3) == 0) ||
           (b.size() >= 262 && std::memcmp(b.data() + 257, "ustar", 5) == 0);
}

struct archive* new_reader() {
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
    return a;
}

// Reads the archive `a` opened (the file, or a member held in memory) member by member.
void scan_archive(struct archive* a, int level) {
    ++archives;
    std::vector<unsigned char> data;
    struct archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        if (archive_entry_filetype(e) != AE_IFREG) continue;
        ++members;
        data.clear();
        for (;;) {
            const size_t have = data.size();
            data.resize(have + BLOCK);
            const la_ssize_t n = archive_read_data(a, data.data() + have, BLOCK);
            data.resize(have + static_cast<size_t>(n > 0 ? n : 0));
            if (n <= 0) break;
        }
        if (level < 3 && nested(data)) {
            struct archive* inner = new_reader();
            if (archive_read_open_memory(inner, data.data(), data.size()) == ARCHIVE_OK)
                scan_archive(inner, level + 1);
            archive_read_free(inner);
        } else {
            anchors += count_anchors(data.data(), data.size());
        }
    }
}

void scan_file(int fd) {
    struct archive* a = new_reader();
    if (archive_read_open_fd(a, fd, BLOCK) == ARCHIVE_OK) scan_archive(a, 1);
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
