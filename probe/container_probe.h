// Recognising an archive or a disk image by its bytes, without opening it: the standard
// library only, so that every scan names the containers it did not open and the readers
// (archive/, disk_image/) decide as it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/byte_order.h"

// ---- Archives: the kinds --archives opens ----

// Whether the first `n` bytes of a file begin with the magic of zip, 7z, RAR, CAB, gzip,
// bzip2, xz or zstd. A DOS header's worth of bytes is enough.
bool archive_magic(const uint8_t* head, size_t n);

// Whether a file of `size` bytes is long enough to be a tar archive (its first 512-byte
// header block) and so worth an archive_probe.
bool archive_needs_probe(uint64_t size);

// The bytes of a file's start that the tar probe reads.
inline constexpr size_t ARCHIVE_PROBE_HEAD = 512;
// ISO 9660: a 32 KiB system area, then 2048-byte volume descriptors, each a type byte,
// "CD001" and version 1; the first is what the probe reads past the head.
inline constexpr size_t ARCHIVE_ISO_DESCRIPTOR = 32768;
inline constexpr size_t ARCHIVE_ISO_MIN_SIZE = ARCHIVE_ISO_DESCRIPTOR + 2048;
inline constexpr size_t ARCHIVE_ISO_DESCRIPTOR_SIZE = 7;

// Whether the ARCHIVE_ISO_DESCRIPTOR_SIZE bytes at `d`, read at ARCHIVE_ISO_DESCRIPTOR, are an
// ISO 9660 volume descriptor's start.
bool archive_iso_descriptor(const uint8_t* d);

// Whether the file in `data` (`size` bytes; may be just a prefix of the file, of at least 512
// bytes for tar and 34816 for ISO 9660) is a tar archive or an ISO 9660 image.
bool archive_probe(const uint8_t* data, size_t size);

// archive_probe for the open file `fd` of `size` bytes: reads its first 512 bytes and, only
// when the file is long enough to be an image, the descriptor at 32768. A caller that holds
// the file's first `n` bytes at `head` spares it the first read when n >= ARCHIVE_PROBE_HEAD.
// False on read errors.
bool archive_probe_fd(int fd, uint64_t size, const uint8_t* head = nullptr, size_t n = 0);

// Whether the open file `fd` of `size` bytes holds an ISO 9660 volume descriptor at 32768
// (the ISO half of archive_probe_fd). False on read errors.
bool archive_iso_probe_fd(int fd, uint64_t size);

// Whether the open file `fd` of `size` bytes, whose first `n` bytes are at `head`, is a
// program (MZ, then PE) that carries an archive past its last section's raw data: a 7z or RAR
// signature right there, or a zip whose end record ends the file (within its last 64 KiB and
// 22 bytes) and agrees with the central directory and the first local header it leads to.
// The offset the archive is read from (a zip's offsets count from it), or -1. Reads the PE
// headers, 8 bytes at the overlay and the tail: a few bounded reads, for programs only.
int64_t archive_self_extracting(int fd, uint64_t size, const uint8_t* head, size_t n);

// ---- Disk images: the kinds --images opens ----

// What kind of bytes a file's head shows (disk_image_probe).
enum DiskImageKind : int {
    DISK_IMAGE_NONE = 0,
    DISK_IMAGE_RAW,  // a partition table or a file system at offset 0
    // Containers, opened by name through the library as the format they are.
    DISK_IMAGE_EWF,
    DISK_IMAGE_AFF,
    DISK_IMAGE_VMDK,
    DISK_IMAGE_VHD,  // VHD or VHDX
};

inline bool disk_image_container(DiskImageKind k) {
    return k >= DISK_IMAGE_EWF;
}

// The bytes of a file's start that the probe reads.
inline constexpr size_t DISK_IMAGE_PROBE_HEAD = 2048;  // ext's superblock ends there
// And of its end, for a fixed VHD's footer.
inline constexpr size_t DISK_IMAGE_PROBE_TAIL = 512;

// Whether the first `n` bytes hold a file system's boot sector: NTFS or exFAT by their OEM name
// at 3, FAT by a whole boot sector (a jump, a power-of-two sector size of 512 to 4096 and
// cluster size, one or two FATs, a media byte, the 55 AA signature). Header-only, so that the
// disk image reader, which links none of ours, decides as the probe does.
inline bool disk_image_boot_sector(const uint8_t* b, size_t n) {
    if (n < 512) return false;
    if (std::memcmp(b + 3, "NTFS    ", 8) == 0 || std::memcmp(b + 3, "EXFAT   ", 8) == 0)
        return true;
    if (b[0] != 0xEB && b[0] != 0xE9) return false;
    if (b[510] != 0x55 || b[511] != 0xAA) return false;
    const uint32_t sector = load_le16(b + 11);
    const uint32_t cluster = b[13];
    if (sector < 512 || sector > 4096 || (sector & (sector - 1)) != 0) return false;
    if (cluster == 0 || (cluster & (cluster - 1)) != 0) return false;
    if (load_le16(b + 14) == 0 || b[16] == 0 || b[16] > 2) return false;
    return b[21] == 0xF0 || b[21] >= 0xF8;
}

// What the first `n` bytes of a file of `size` bytes are (`head` holds at least
// min(size, DISK_IMAGE_PROBE_HEAD) of them). A program (MZ) is never a disk image.
DiskImageKind disk_image_probe(const uint8_t* head, size_t n, uint64_t size);

// Whether a file with no other sign may be a fixed VHD, so that its last 512 bytes are worth
// reading for disk_image_probe_tail.
bool disk_image_needs_tail(uint64_t size);

// Whether the last 512 bytes of a file are a VHD footer.
bool disk_image_probe_tail(const uint8_t* tail, size_t n);

// The kind of the open file `fd` of `size` bytes by its first 2 KiB (read unless the caller
// holds min(size, DISK_IMAGE_PROBE_HEAD) of them at `head`, `n` bytes) and, for a file that is
// no program and has no other sign, its last 512 bytes. DISK_IMAGE_NONE on read errors.
DiskImageKind disk_image_probe_fd(int fd, uint64_t size, const uint8_t* head = nullptr,
                                  size_t n = 0);
