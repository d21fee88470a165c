// Reads every file of a disk image through the disk image reader and prints, one line each,
// its path, size and an FNV-1a hash of the bytes read (in pieces that straddle blocks), or
// "unreadable"; then each problem met. The test compares the hashes with the files the image
// was built from. With "scattered" each file is read from its end backwards, 4 KiB at a
// time at offsets that start no block or compression unit, before it is hashed.
//   read_disk_image IMAGE [scattered]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "disk_image/disk_image_scan.h"

namespace {

bool scattered = false;

int on_file(void*, const DiskImageFile& f) {
    uint64_t hash = 0xcbf29ce484222325u;
    if (scattered) {
        constexpr uint64_t PIECE = 4096, FIRST = 1000;
        std::vector<uint8_t> all(f.size);
        bool ok = true;
        for (uint64_t k = (f.size + PIECE - 1) / PIECE + 1; ok && k-- > 0;) {
            const uint64_t at = k == 0 ? 0 : FIRST + (k - 1) * PIECE;
            if (at >= f.size) continue;
            const uint64_t want = k == 0 ? std::min(FIRST, f.size) : std::min(PIECE, f.size - at);
            ok = f.read(f.handle, at, all.data() + at, want) == static_cast<int64_t>(want);
        }
        if (!ok) {
            std::printf("file\t%s\t%llu\tunreadable\n", f.path,
                        static_cast<unsigned long long>(f.size));
            return 0;
        }
        for (uint8_t b : all) hash = (hash ^ b) * 0x100000001b3u;
        std::printf("file\t%s\t%llu\t%016llx\n", f.path, static_cast<unsigned long long>(f.size),
                    static_cast<unsigned long long>(hash));
        return 0;
    }
    std::vector<uint8_t> buffer(3001);
    for (uint64_t at = 0; at < f.size;) {
        const int64_t got = f.read(f.handle, at, buffer.data(), buffer.size());
        if (got <= 0) {
            std::printf("file\t%s\t%llu\tunreadable\n", f.path,
                        static_cast<unsigned long long>(f.size));
            return 0;
        }
        for (int64_t i = 0; i < got; ++i) hash = (hash ^ buffer[i]) * 0x100000001b3u;
        at += static_cast<uint64_t>(got);
    }
    std::printf("file\t%s\t%llu\t%016llx\n", f.path, static_cast<unsigned long long>(f.size),
                static_cast<unsigned long long>(hash));
    return 0;
}

void on_problem(void*, const char* where, DiskImageProblem p, const char* detail) {
    std::printf("problem\t%s\t%d\t%s\n", where, static_cast<int>(p), detail);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "scattered") != 0)) {
        std::fprintf(stderr, "usage: read_disk_image IMAGE [scattered]\n");
        return 2;
    }
    scattered = argc == 3;
    const int fd = open(argv[1], O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const DiskImageVisitor visitor{on_file, on_problem, nullptr};
    const int r = disk_image_scan_fd(fd, argv[1], static_cast<uint64_t>(st.st_size), DISK_IMAGE_RAW,
                                     DiskImageLimits{}, visitor);
    close(fd);
    return r == 0 ? 0 : 1;
}
