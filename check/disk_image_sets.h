// Disk images in several files: an E01's segments, a VMDK's extents, a split raw image's
// parts. The set is read once, through its first file (the E01, the VMDK descriptor, the
// .001), whose other files the scanning process opens beside it and hands to the reader child
// as descriptors; a later file met on its own is claimed by its set, never read as a disk
// image of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk_image/disk_image_scan.h"
#include "platform/platform.h"

// Where a container's other files are looked up: the directory it was listed in under its
// name there, then, when it was reached through a link, its target's directory under the
// target's name. The descriptors are the caller's to close (close_beside).
struct Beside {
    int dirs[2] = {-1, -1};
    std::string names[2];
    bool owned[2] = {false, false};
    int count = 0;
};
// False when not even the directory it was named in can be opened.
bool open_beside(int fd, const char* path, const ListedEntry* listed, Beside* b);
void close_beside(Beside& b);

// The other files of the container `fd` (its first DISK_IMAGE_PROBE_HEAD bytes at `head`, `n`
// of them) in the order its library takes them, opened beside it; each is closed by the
// caller. For an E01 set: the segments from the second on while they are there, `missing` and
// `why` naming the first that could not be opened. For a VMDK: the file of each extent its
// descriptor names; false, with `why` ("extent NAME: no such file"), when one cannot be.
bool open_set_files(int fd, const uint8_t* head, size_t n, DiskImageKind kind, const Beside& b,
                    std::vector<int>* fds, std::string* missing, std::string* why);

// Whether the disk image `path` (of `kind`, its head at `head`) is a later file of a set: a
// segment of an E01 past the first, a VMDK extent, a split raw image's part past the first. If
// so, true with *first set to the name of its set's first file ("" when it cannot be told)
// and *alone to why that file does not read it in this scan ("" when it does: beside it, in
// the same listing, not excluded).
bool later_file_of_set(int fd, const uint8_t* head, size_t n, DiskImageKind kind, const char* path,
                       const ListedEntry* listed, std::string* first, std::string* alone);

// The most backing files a qcow overlay's chain holds: deeper is refused.
inline constexpr int QCOW_MAX_BACKING = 8;

// For a qcow disk image `fd` that names a backing file: that file, then its own backing file,
// and so on, each looked up beside it by the last element of the name it gives (never at a
// path elsewhere), appended to `fds` (the caller's to close). False, with `why`, when one is
// missing, not a regular file, or the chain is deeper than QCOW_MAX_BACKING. True, nothing
// appended, for a qcow disk image without one or another kind.
bool open_qcow_backing(int fd, const uint8_t* head, size_t n, const Beside& b,
                       std::vector<int>* fds, std::string* why);

// Whether the `n` bytes at `head` begin a qcow disk image.
bool is_qcow_head(const uint8_t* head, size_t n);
