// --carve in a disk image: the regions no file holds, searched as a plain file is, each
// program found reported as DISK//p1(unallocated)@0xOFFSET (the offset in the disk image) or
// DISK//(unpartitioned)@0xOFFSET.
#pragma once

#include "disk_image/disk_image_scan.h"

// The visitor's `unallocated`; `context` is the DiskImageWalk.
int carve_disk_image_region(void* context, const DiskImageFile& region);
