// A disk image's job for a reader child: what the scanning process hands over (the
// descriptors, the argument) and the child's reading of it (DISK_IMAGE_READER, the row of the
// reader table), which walks the disk image as the check does and sends its lines as records
// (check/records.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "disk_image/disk_image_scan.h"

// The parameters of a disk image's job.
struct DiskImageJob {
    DiskImageKind kind = DISK_IMAGE_NONE;
    bool split = false;  // a split raw image, whose parts follow the first descriptor
    uint64_t size = 0;   // of the first descriptor's file
};

// The job's argument: its parameters, then the path the lines are shown under and, for a
// container set, the name of the first segment that could not be opened past those handed
// over and why (said only should the set lack it).
struct DiskImageArgument {
    DiskImageJob job;
    std::string path;
    std::string missing;
    std::string why;
};
std::string make_disk_image_argument(const DiskImageArgument& a);
bool parse_disk_image_argument(std::string_view s, DiskImageArgument* a);
