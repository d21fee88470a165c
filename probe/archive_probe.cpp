// The archive probes: magic at the start, a tar header block, an ISO 9660 descriptor.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/byte_order.h"
#include "probe/container_probe.h"

#ifdef _WIN32
#include "platform/read_at_win32.h"

namespace {
// The host's read of all `count` bytes at `offset`, as the POSIX build's platform call.
int64_t file_read_all_at(int fd, uint64_t offset, void* buffer, size_t count) {
    return read_at(fd, buffer, count, offset);
}
}  // namespace
#else
#include "platform/platform.h"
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

}  // namespace

bool archive_iso_descriptor(const uint8_t* d) {
    return std::memcmp(d + 1, "CD001", 5) == 0 && d[6] == 1;
}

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
           (size >= ARCHIVE_ISO_MIN_SIZE && archive_iso_descriptor(data + ARCHIVE_ISO_DESCRIPTOR));
}

bool archive_probe_fd(int fd, uint64_t size, const uint8_t* head, size_t n) {
    if (size < TAR_BLOCK) return false;
    uint8_t b[TAR_BLOCK];
    if (head == nullptr || n < TAR_BLOCK) {
        if (file_read_all_at(fd, 0, b, TAR_BLOCK) != static_cast<int64_t>(TAR_BLOCK)) return false;
        head = b;
    }
    return tar_block(head) || archive_iso_probe_fd(fd, size);
}

bool archive_iso_probe_fd(int fd, uint64_t size) {
    if (size < ARCHIVE_ISO_MIN_SIZE) return false;
    uint8_t b[ARCHIVE_ISO_DESCRIPTOR_SIZE];
    return file_read_all_at(fd, ARCHIVE_ISO_DESCRIPTOR, b, sizeof b) ==
               static_cast<int64_t>(sizeof b) &&
           archive_iso_descriptor(b);
}

namespace {

// `count` bytes at `offset`, all of them or false.
bool read_exactly(int fd, uint64_t offset, uint8_t* out, size_t count) {
    return file_read_all_at(fd, offset, out, count) == static_cast<int64_t>(count);
}

// PE: e_lfanew at 3Ch; after "PE\0\0" the file header (section count at 6, optional header
// size at 20), the optional header, then 40-byte section headers (raw size at 16, raw offset
// at 20). The loader takes at most 96 sections.

// `count` bytes at `offset` of the file: from its head where they lie in it, else read into
// `out`; null when they are not all there.
const uint8_t* bytes_at(int fd, const uint8_t* head, size_t n, uint64_t offset, uint8_t* out,
                        size_t count) {
    if (offset <= n && count <= n - offset) return head + offset;
    return read_exactly(fd, offset, out, count) ? out : nullptr;
}

// Where the PE image in `fd` ends: past its last section's raw data; 0 when it is no PE. The
// headers usually lie in the head, and cost no read.
uint64_t pe_overlay(int fd, uint64_t size, const uint8_t* head, size_t n) {
    if (n < 64 || head[0] != 'M' || head[1] != 'Z') return 0;
    const uint32_t pe = load_le32(head + 0x3C);
    if (pe > size || size - pe < 24) return 0;
    uint8_t file_header_bytes[24];
    const uint8_t* file_header = bytes_at(fd, head, n, pe, file_header_bytes, 24);
    if (!file_header || std::memcmp(file_header, "PE\0\0", 4) != 0) return 0;
    const uint32_t sections = load_le16(file_header + 6);
    const uint64_t table = uint64_t{pe} + 24 + load_le16(file_header + 20);
    if (sections == 0 || sections > 96 || table + 40 * sections > size) return 0;
    uint8_t table_bytes[96 * 40];
    const uint8_t* t = bytes_at(fd, head, n, table, table_bytes, 40 * sections);
    if (!t) return 0;
    uint64_t end = 0;
    for (uint32_t i = 0; i < sections; ++i) {
        const uint8_t* s = t + 40 * i;
        end = std::max<uint64_t>(end, uint64_t{load_le32(s + 20)} + load_le32(s + 16));
    }
    return end;
}

constexpr size_t ZIP_END = 22;  // "PK\x05\x06"; entries at 8 and 10, size at 12, offset at 16
constexpr size_t ZIP_COMMENT_MAX = 65535;
constexpr size_t ZIP_ENTRY = 46;  // "PK\x01\x02"; local header offset at 42

// The start of a zip that ends the file, its end record in the bytes past `overlay`: where
// its offsets count from (0 for a zip whose offsets were made to count from the file's start,
// as zip -A does), once the end record, the central directory it names and the first entry's
// local header agree. -1 for none.
int64_t trailing_zip(int fd, uint64_t size, uint64_t overlay) {
    if (size - overlay < ZIP_END + ZIP_ENTRY) return -1;
    const uint64_t tail_len = std::min<uint64_t>(size - overlay, ZIP_END + ZIP_COMMENT_MAX);
    const uint64_t base = size - tail_len;
    std::vector<uint8_t> tail(static_cast<size_t>(tail_len));
    if (!read_exactly(fd, base, tail.data(), tail.size())) return -1;
    for (size_t i = tail.size() - ZIP_END + 1; i-- > 0;) {
        const uint8_t* e = tail.data() + i;
        // The end record ends the file, its comment included, and states one disk.
        if (std::memcmp(e, "PK\x05\x06", 4) != 0 ||
            i + ZIP_END + load_le16(e + 20) != tail.size() || load_le16(e + 4) != 0 ||
            load_le16(e + 6) != 0 || load_le16(e + 8) != load_le16(e + 10) ||
            load_le16(e + 10) == 0)
            continue;
        const uint64_t end = base + i;
        const uint64_t cd_size = load_le32(e + 12);
        const uint64_t cd_offset = load_le32(e + 16);
        if (cd_size < ZIP_ENTRY || cd_size > end || cd_offset > end - cd_size) continue;
        const uint64_t cd = end - cd_size;
        const uint64_t start = cd - cd_offset;
        uint8_t entry[ZIP_ENTRY];
        uint8_t local[4];
        if (!read_exactly(fd, cd, entry, sizeof entry) ||
            std::memcmp(entry, "PK\x01\x02", 4) != 0 || start + load_le32(entry + 42) >= cd ||
            !read_exactly(fd, start + load_le32(entry + 42), local, sizeof local) ||
            std::memcmp(local, "PK\x03\x04", 4) != 0)
            continue;
        return static_cast<int64_t>(start);
    }
    return -1;
}

}  // namespace

int64_t archive_self_extracting(int fd, uint64_t size, const uint8_t* head, size_t n) {
    const uint64_t overlay = pe_overlay(fd, size, head, n);
    if (overlay == 0 || overlay >= size) return -1;
    uint8_t magic[8];
    const size_t got = static_cast<size_t>(std::min<uint64_t>(sizeof magic, size - overlay));
    if (read_exactly(fd, overlay, magic, got) &&
        (starts_with(magic, got, "7z\xBC\xAF\x27\x1C", 6) ||
         starts_with(magic, got, "Rar!\x1A\x07\x00", 7) ||
         starts_with(magic, got, "Rar!\x1A\x07\x01\x00", 8)))
        return static_cast<int64_t>(overlay);
    return trailing_zip(fd, size, overlay);
}
