// The walk of one open disk image by the check: each file handed over examined with one
// image record, reported where the walk's report says, and what it holds (a disk image, an
// archive) walked in turn. In this process or, for the share `share` names, in a reader child.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/image_file.h"
#include "check/check_report.h"
#include "check/image_share.h"
#include "disk_image/disk_image_scan.h"

// The chain of disk images down to the one walked, as the text shows each, and its level,
// the scanned file being 1 (--max-depth counts disk images and archives alike).
struct DiskImageWalk {
    ImageFile& f;  // reused for each file
    std::vector<std::string> chain;
    int level;
    CheckReport& report;
    ImageShare& share;

    // The visitor of this walk for the disk image reader.
    DiskImageVisitor visitor();
};

// The hits so far of each --exclude pattern inside disk images (ExcludeMatcher::elsewhere_hits).
std::vector<uint64_t> exclude_hits();
