// The check of the members of an archive, for --archives: each regular member is examined
// from memory as a file of its bytes would be, and reported under its path in the archive.
//
// The scanning process only recognises an archive, by its head; libarchive reads it in a
// reader child (sandbox/sandbox.h), which runs the same member check and sends each line
// back as a record, relayed here into the same report calls. A reader that fails gives its
// archive one "Reader Failed" line after the lines it sent.
#pragma once

#include <cstdint>
#include <string_view>

#include "analysis/image_file.h"
#include "archive/archive_scan.h"
#include "check/check_report.h"
#include "sandbox/sandbox.h"

// After the file's own check: when the file in `handle` (`size` bytes, as its check saw them)
// is an archive, examines and reports every regular member, under `path` and the member's
// name, with `f` reused for each. The head that the check left in f.window (f.head_length
// bytes, as after a file found unmarked) is used as it is; without one the head is read again.
// Before readers_start (check/readers.h; the tests and fuzzers of the check itself) the
// archive is read in this process; from then on in a reader child (ARCHIVE_READER, the row of
// the reader table).
void check_if_archive(ImageFile& f, FileHandle handle, uint64_t size, const char* path);

// check_if_archive for an ISO 9660 image alone (for --images without --archives): read through
// the same reader, an archive inside it not opened.
void check_if_iso_image(ImageFile& f, FileHandle handle, uint64_t size, const char* path);

// check_if_archive for an archive held in memory, such as a file of a disk image, found
// `levels_above` levels below the scanned file (which --max-depth counts), its lines going to
// `report`. In a reader child it is read right there.
void check_archive_memory(ImageFile& f, const uint8_t* data, size_t size, int levels_above,
                          const char* path, CheckReport& report);
