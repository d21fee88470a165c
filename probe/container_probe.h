// Recognising an archive or a disk image by its bytes, without opening it: the standard
// library only, so that every scan names the containers it did not open and the readers
// (archive/, disk_image/) decide as it does.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Whether the file in `data` (`size` bytes; may be just a prefix of the file, of at least 512
// bytes for tar and 34816 for ISO 9660) is a tar archive or an ISO 9660 image.
bool archive_probe(const uint8_t* data, size_t size);

// archive_probe for the open file `fd` of `size` bytes: reads its first 512 bytes and, only
// when the file is long enough to be an image, the descriptor at 32768. A caller that holds
// the file's first `n` bytes at `head` spares it the first read when n >= ARCHIVE_PROBE_HEAD.
// False on read errors.
bool archive_probe_fd(int fd, uint64_t size, const uint8_t* head = nullptr, size_t n = 0);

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
inline constexpr size_t DISK_IMAGE_PROBE_HEAD = 4096;
// And of its end, for a fixed VHD's footer.
inline constexpr size_t DISK_IMAGE_PROBE_TAIL = 512;

// What the first `n` bytes of a file of `size` bytes are (`head` holds at least
// min(size, DISK_IMAGE_PROBE_HEAD) of them). A program (MZ) is never a disk image.
DiskImageKind disk_image_probe(const uint8_t* head, size_t n, uint64_t size);

// Whether a file with no other sign may be a fixed VHD, so that its last 512 bytes are worth
// reading for disk_image_probe_tail.
bool disk_image_needs_tail(uint64_t size);

// Whether the last 512 bytes of a file are a VHD footer.
bool disk_image_probe_tail(const uint8_t* tail, size_t n);

#ifndef _WIN32
// The kind of the open file `fd` of `size` bytes by its first 4 KiB (read unless the caller
// holds min(size, DISK_IMAGE_PROBE_HEAD) of them at `head`, `n` bytes) and, for a file that is
// no program and has no other sign, its last 512 bytes. DISK_IMAGE_NONE on read errors.
DiskImageKind disk_image_probe_fd(int fd, uint64_t size, const uint8_t* head = nullptr,
                                  size_t n = 0);
#endif
