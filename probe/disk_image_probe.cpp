// The disk image probes: a container's magic, a partition table or a file system at the
// start, a fixed VHD's footer at the end.
#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "probe/container_probe.h"

#include "platform/platform.h"

namespace {

bool has(const uint8_t* head, size_t n, size_t at, const char* magic, size_t len) {
    return n >= at + len && std::memcmp(head + at, magic, len) == 0;
}

// A DOS partition table: 55 AA, every boot flag 0 or 80h, at least one entry in use and each
// in use starting past the table and holding sectors.
bool dos_partition_table(const uint8_t* b) {
    if (b[510] != 0x55 || b[511] != 0xAA) return false;
    int used = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = b + 446 + 16 * i;
        if (e[0] != 0 && e[0] != 0x80) return false;
        if (e[4] == 0) continue;
        if (load_le32(e + 8) == 0 || load_le32(e + 12) == 0) return false;
        ++used;
    }
    return used > 0;
}

bool ext_superblock(const uint8_t* head, size_t n) {
    if (n < 2048) return false;
    const uint8_t* s = head + 1024;
    return load_le16(s + 56) == 0xEF53 && load_le32(s + 24) <= 6 && load_le32(s) != 0 &&
           load_le32(s + 32) != 0;
}

bool hfs_plus_header(const uint8_t* head, size_t n) {
    if (n < 1024 + 4) return false;
    const uint8_t* h = head + 1024;
    return (h[0] == 'H' && h[1] == '+' && h[2] == 0 && h[3] == 4) ||
           (h[0] == 'H' && h[1] == 'X' && h[2] == 0 && h[3] == 5);
}

// A qcow (version 1) or qcow2 header: the magic, then its version, big-endian.
bool qcow_header(const uint8_t* head, size_t n) {
    return has(head, n, 0, "QFI\xfb", 4) && load_be32(head + 4) >= 1 && load_be32(head + 4) <= 3;
}

// An XFS superblock: the magic, then a power-of-two block size of 512 bytes to 64 KiB.
bool xfs_superblock(const uint8_t* head, size_t n) {
    if (!has(head, n, 0, "XFSB", 4)) return false;
    const uint32_t block = load_be32(head + 4);
    return block >= 512 && block <= 65536 && (block & (block - 1)) == 0;
}

// An LVM2 physical volume's label, in one of the first four sectors.
bool lvm_label(const uint8_t* head, size_t n) {
    for (size_t at = 0; at < 2048; at += 512)
        if (has(head, n, at, "LABELONE", 8) && has(head, n, at + 24, "LVM2 001", 8)) return true;
    return false;
}

// Volumes the reader recognises to name them, whether or not it reads them: LUKS, BitLocker
// and APFS at the start of a file.
bool named_volume(const uint8_t* head, size_t n) {
    return has(head, n, 0, "LUKS\xba\xbe", 6) || has(head, n, 3, "-FVE-FS-", 8) ||
           has(head, n, 32, "NXSB", 4);
}

}  // namespace

DiskImageKind disk_image_probe(const uint8_t* head, size_t n, uint64_t size) {
    if (n < 512 || size < 512) return DISK_IMAGE_NONE;
    if (head[0] == 'M' && head[1] == 'Z') return DISK_IMAGE_NONE;
    static const char EWF[] = "EVF\x09\x0d\x0a\xff";
    static const char EWF2[] = "EVF2\x0d\x0a\x81";
    if (has(head, n, 0, EWF, 8) || has(head, n, 0, EWF2, 8)) return DISK_IMAGE_EWF;
    if (has(head, n, 0, "AFF10\r\n", 8)) return DISK_IMAGE_AFF;
    if (has(head, n, 0, "KDMV", 4) || has(head, n, 0, "# Disk DescriptorFile", 21))
        return DISK_IMAGE_VMDK;
    if (has(head, n, 0, "conectix", 8) || has(head, n, 0, "vhdxfile", 8)) return DISK_IMAGE_VHD;
    if (disk_image_boot_sector(head, n)) return DISK_IMAGE_RAW;
    if (has(head, n, 512, "EFI PART", 8) || dos_partition_table(head)) return DISK_IMAGE_RAW;
    if (ext_superblock(head, n) || hfs_plus_header(head, n)) return DISK_IMAGE_RAW;
    // Read, or named in a line, by the reader: never passed over as a plain file.
    if (qcow_header(head, n) || xfs_superblock(head, n) || lvm_label(head, n) ||
        named_volume(head, n))
        return DISK_IMAGE_RAW;
    return DISK_IMAGE_NONE;
}

bool disk_image_needs_tail(uint64_t size) {
    // A fixed VHD is its disk's sectors and a 512-byte footer.
    return size >= 1024 && size % 512 == 0;
}

bool disk_image_probe_tail(const uint8_t* tail, size_t n) {
    return n == DISK_IMAGE_PROBE_TAIL && std::memcmp(tail, "conectix", 8) == 0;
}

DiskImageKind disk_image_probe_fd(int fd, uint64_t size, const uint8_t* head, size_t n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, DISK_IMAGE_PROBE_HEAD));
    uint8_t buffer[DISK_IMAGE_PROBE_HEAD];
    if (head == nullptr || n < want) {
        const int64_t got = file_read_all_at(fd, 0, buffer, want);
        if (got <= 0) return DISK_IMAGE_NONE;
        head = buffer;
        n = static_cast<size_t>(got);
    }
    DiskImageKind kind = disk_image_probe(head, n, size);
    // A program's size is often a multiple of 512 too; it is never a disk image.
    const bool program = n >= 2 && head[0] == 'M' && head[1] == 'Z';
    if (kind == DISK_IMAGE_NONE && !program && disk_image_needs_tail(size)) {
        uint8_t tail[DISK_IMAGE_PROBE_TAIL];
        const int64_t got = file_read_all_at(fd, size - sizeof tail, tail, sizeof tail);
        if (got == static_cast<int64_t>(sizeof tail) && disk_image_probe_tail(tail, sizeof tail))
            kind = DISK_IMAGE_VHD;
    }
    return kind;
}
