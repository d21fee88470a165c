// The check of the members of an archive, for --archives: each regular member is examined
// from memory as a file of its bytes would be, and reported under its path in the archive.
#pragma once

#include <cstdint>

#include "analysis/image_file.h"
#include "archive/archive_scan.h"

// After the file's own check: when the file in `handle` (`size` bytes, as its check saw them)
// is an archive, examines and reports every regular member, under `path` and the member's
// name, with `f` reused for each. `head_in_window` says that f.window still holds the file's
// first f.head_length bytes (64, or up to 512 with --archives), as after a file found
// unmarked; otherwise the first 64 are read again.
void check_if_archive(ImageFile& f, FileHandle handle, uint64_t size, bool head_in_window,
                      const char* path);
