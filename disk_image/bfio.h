// A libbfio handle over bytes the reader already reaches (a descriptor, a partition of an
// image the library opened), so that the libraries built on it read through us and never open
// a file by name.
#pragma once

#include <libbfio.h>

#include <tsk/libtsk.h>

#include <cstdint>
#include <string>

#include "disk_image/disk_image_scan.h"

// A handle whose reads are `read`(`handle`, ...) over `size` bytes, offsets counted from
// `base`; null when the library cannot make one. Freed with libbfio_handle_free.
libbfio_handle_t* bfio_over(DiskImageReadFn read, void* handle, uint64_t base, uint64_t size);

// bfio_over the `size` bytes at `base` of an image the library opened.
libbfio_handle_t* bfio_over_image(TSK_IMG_INFO* img, uint64_t base, uint64_t size);

// A library's error text (`text`, as its *_error_sprint wrote it) on one line, or `otherwise`.
std::string one_line(const char* text, const char* otherwise);
