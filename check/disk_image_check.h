// The check of the files in disk images, for --images: each regular file and NTFS stream of
// each file system is examined through the disk image reader, at offsets, as a file of its
// bytes would be, and reported under its path in the disk image.
#pragma once

#include <cstdint>
#include <string_view>

#include "analysis/image_file.h"
#include "disk_image/disk_image_scan.h"
#include "platform/platform.h"

// After the file's own check: when the file in `handle` (`size` bytes, as its check saw them)
// is a disk image by its first 2 KiB (or, for a fixed VHD, its last 512 bytes), examines and
// reports every file in it under `path`, with `f` reused for each, and returns true.
// The head the check left in f.window (f.head_length bytes, 0 when it read over it) is used
// where it is long enough; otherwise it is read again.
// From readers_start on (check/readers.h), the library reads it in a reader child: a raw
// disk image (its split parts opened here beside the first, `listed` telling where) in this
// thread's child, a container in a fresh child with the segments or extents opened here
// beside it (check/disk_image_sets.h); a later file of a set gets no reading of its own;
// a child that fails
// gives the disk image one "Disk Image Not Readable" line after those it sent.
bool check_if_disk_image(ImageFile& f, FileHandle handle, uint64_t size, const char* path,
                         const ListedEntry* listed = nullptr);

// A block device named on the command line or listed by --files-from, with --images: opened
// read-only (a walk never opens a device) and read as a disk image; its files are reported
// under `path`. False, with nothing done, when `path` is no block device.
bool check_block_device(const char* path);

// From now on disk images are read in reader children (DISK_IMAGE_READER, check/readers.h).
void disk_image_readers_sandboxed(int jobs);
