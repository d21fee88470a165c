// A libbfio handle over bytes the reader already reaches (a descriptor, a partition of an
// image the library opened), so that the libraries built on it read through us and never open
// a file by name.
#pragma once

#include <libbfio.h>

#include <cstdint>

#include "disk_image/disk_image_scan.h"

// A handle whose reads are `read`(`handle`, ...) over `size` bytes, offsets counted from
// `base`; null when the library cannot make one. Freed with libbfio_handle_free.
libbfio_handle_t* bfio_over(DiskImageReadFn read, void* handle, uint64_t base, uint64_t size);
