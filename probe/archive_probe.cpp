// The archive probes: magic at the start, a tar header block, an ISO 9660 descriptor.
#include <cstring>

#include "probe/container_probe.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// tar: 512-byte header blocks; the first holds the "ustar" magic at 257 (POSIX "ustar\0",
// GNU "ustar  \0") and, at 148, the octal sum of its bytes taken with the checksum field as
// eight spaces.
constexpr size_t TAR_BLOCK = ARCHIVE_PROBE_HEAD;
constexpr size_t TAR_CHECKSUM = 148;
constexpr size_t TAR_CHECKSUM_LEN = 8;
constexpr size_t TAR_MAGIC = 257;

bool starts_with(const uint8_t* p, size_t n, const char* magic, size_t len) {
    return n >= len && std::memcmp(p, magic, len) == 0;
}

bool tar_block(const uint8_t* b) {
    if (std::memcmp(b + TAR_MAGIC, "ustar", 5) != 0) return false;
    if (b[TAR_MAGIC + 5] != '\0' && b[TAR_MAGIC + 5] != ' ') return false;
    uint32_t sum = 0;
    for (size_t i = 0; i < TAR_BLOCK; ++i)
        sum += i - TAR_CHECKSUM < TAR_CHECKSUM_LEN ? uint32_t{' '} : b[i];
    // Octal digits, perhaps behind spaces, ended by a NUL or a space.
    size_t i = TAR_CHECKSUM;
    const size_t end = TAR_CHECKSUM + TAR_CHECKSUM_LEN;
    while (i < end && b[i] == ' ') ++i;
    uint32_t stored = 0;
    size_t digits = 0;
    for (; i < end && b[i] >= '0' && b[i] <= '7'; ++i, ++digits) stored = stored * 8 + (b[i] - '0');
    return digits > 0 && (i == end || b[i] == '\0' || b[i] == ' ') && stored == sum;
}

bool iso_descriptor(const uint8_t* d) {
    return std::memcmp(d + 1, "CD001", 5) == 0 && d[6] == 1;
}

}  // namespace

bool archive_magic(const uint8_t* h, size_t n) {
    // bzip2: "BZh", the block size digit, then the magic of a first block or of the end.
    const bool bzip2 = n >= 10 && std::memcmp(h, "BZh", 3) == 0 && h[3] >= '1' && h[3] <= '9' &&
                       (std::memcmp(h + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0 ||
                        std::memcmp(h + 4, "\x17\x72\x45\x38\x50\x90", 6) == 0);
    return bzip2 || starts_with(h, n, "PK\x03\x04", 4) || starts_with(h, n, "PK\x05\x06", 4) ||
           starts_with(h, n, "PK\x07\x08", 4) ||            // zip, empty zip, split zip
           starts_with(h, n, "7z\xBC\xAF\x27\x1C", 6) ||    // 7z
           starts_with(h, n, "Rar!\x1A\x07\x00", 7) ||      // RAR 1.5 to 4
           starts_with(h, n, "Rar!\x1A\x07\x01\x00", 8) ||  // RAR 5
           starts_with(h, n, "MSCF\0\0\0\0", 8) ||          // CAB
           starts_with(h, n, "\x1F\x8B\x08", 3) ||          // gzip, deflate
           starts_with(h, n,
                       "\xFD"
                       "7zXZ\0",
                       6) ||                          // xz
           starts_with(h, n, "\x28\xB5\x2F\xFD", 4);  // zstd
}

bool archive_needs_probe(uint64_t size) {
    return size >= TAR_BLOCK;
}

bool archive_probe(const uint8_t* data, size_t size) {
    return (size >= TAR_BLOCK && tar_block(data)) ||
           (size >= ARCHIVE_ISO_MIN_SIZE && iso_descriptor(data + ARCHIVE_ISO_DESCRIPTOR));
}

#ifndef _WIN32
bool archive_probe_fd(int fd, uint64_t size, const uint8_t* head, size_t n) {
    if (size < TAR_BLOCK) return false;
    uint8_t b[TAR_BLOCK];
    if (head == nullptr || n < TAR_BLOCK) {
        if (pread(fd, b, TAR_BLOCK, 0) != static_cast<ssize_t>(TAR_BLOCK)) return false;
        head = b;
    }
    if (tar_block(head)) return true;
    if (size < ARCHIVE_ISO_MIN_SIZE) return false;
    return pread(fd, b, ARCHIVE_ISO_DESCRIPTOR_SIZE, ARCHIVE_ISO_DESCRIPTOR) ==
               static_cast<ssize_t>(ARCHIVE_ISO_DESCRIPTOR_SIZE) &&
           iso_descriptor(b);
}
#endif
