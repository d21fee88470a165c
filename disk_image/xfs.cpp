// XFS file systems, through libfsxfs, which The Sleuth Kit's library does not read.
#include <cstring>

#include "disk_image/walk.h"

bool xfs_walk(Scan&, TSK_IMG_INFO*, uint64_t, uint64_t, const std::string&) {
    return false;
}
