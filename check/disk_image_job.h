// A disk image's job for a reader child: what the scanning process hands over (the kind, the
// descriptors, the argument) and the child's reading of it, which walks the disk image as
// the check does and sends its lines as records (check/records.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/sandbox.h"

// Above the kind number's low byte: the DiskImageKind, and whether it is a split raw image
// whose parts follow the first descriptor.
inline constexpr int DISK_IMAGE_KIND_SHIFT = 8;
inline constexpr int DISK_IMAGE_KIND_SPLIT = 1 << 16;

// The job's argument: the path the lines are shown under, the disk image's size and, for one
// opened by name, its name in the directory handed over.
struct DiskImageArgument {
    std::string path;
    uint64_t size = 0;
    std::string name;
};
std::string make_disk_image_argument(const DiskImageArgument& a);
bool parse_disk_image_argument(std::string_view s, DiskImageArgument* a);

// Reads `count` bytes at `offset` of `fd`, as many as there are: the count read, -1 on an
// error.
int64_t disk_image_read_fd(int fd, uint64_t offset, void* buffer, size_t count);

// Reads a disk image in a reader child; for a container, the one disk_image_open_in_child
// opened just before the child's filter went on.
void disk_image_read_in_child(int kind, const int* fds, int count, std::string_view argument,
                              SandboxWriter& out);
void disk_image_open_in_child(int kind, const int* fds, int count, std::string_view argument);
