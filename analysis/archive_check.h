// The check of the members of an archive, for --archives: each regular member is examined
// from memory as a file of its bytes would be, and reported under its path in the archive.
#pragma once

#include <cstdint>

#include "analysis/image_file.h"
#include "archive/archive_scan.h"

// After the file's own check: when the file in `handle` (`size` bytes, as its check saw them)
// is an archive, examines and reports every regular member, under `path` and the member's
// name, with `f` reused for each. The head that the check left in f.window (f.head_length
// bytes, as after a file found unmarked) is used as it is; without one the head is read again.
void check_if_archive(ImageFile& f, FileHandle handle, uint64_t size, const char* path);
