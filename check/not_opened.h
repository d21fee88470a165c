// The containers a scan without --archives or --images checks as plain files, counted so that
// its end names them (output/tally.h, output/summary.h).
#pragma once

#include <cstdint>

#include "analysis/image_file.h"
#include "platform/platform.h"

// After the file's own check: counts the file in `handle` (`size` bytes) when it is a disk
// image and --images is not given, or else an archive and --archives is not given. The head
// the check left in f.window is used where it is long enough; a file found by neither probe of
// its head (a fixed VHD by its footer, an ISO 9660 image by its descriptor at 32 KiB) costs
// one bounded read more only when it is no program.
void note_if_not_opened(const ImageFile& f, FileHandle handle, uint64_t size);

// A block device named on the command line without --images: counted as a disk image, and
// true; false for any other path.
bool note_if_block_device(const char* path);
