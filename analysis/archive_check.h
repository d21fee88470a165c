// The check of the members of an archive, for --archives: each regular member is examined
// from memory as a file of its bytes would be, and reported under its path in the archive.
//
// The scanning process only recognises an archive, by its head; libarchive reads it in a
// reader child (sandbox/sandbox.h), which runs the same member check and sends each line
// back as a record, relayed here into the same report calls. A reader that fails gives its
// archive one "Reader Failed" line after the lines it sent.
#pragma once

#include <cstdint>

#include "analysis/image_file.h"
#include "archive/archive_scan.h"

// After the file's own check: when the file in `handle` (`size` bytes, as its check saw them)
// is an archive, examines and reports every regular member, under `path` and the member's
// name, with `f` reused for each. The head that the check left in f.window (f.head_length
// bytes, as after a file found unmarked) is used as it is; without one the head is read again.
// Before archive_readers_start (the tests and fuzzers of the check itself) the archive is read
// in this process.
void check_if_archive(ImageFile& f, FileHandle handle, uint64_t size, const char* path);

// Starts the reader children's spawner with check_options as they are; from then on every
// archive is read in a child. To be called while the process has no other thread; should it
// fail, every archive gets "Reader Failed". archive_readers_finish ends them all.
void archive_readers_start();
void archive_readers_finish();

// The address space a reader child may take beyond its own at the start: every nesting
// level's member buffer, and room for libarchive's decoders and the check.
uint64_t archive_reader_memory(const ArchiveLimits& limits);

// The same for an archive held in memory, such as a file of a disk image, found
// `levels_above` levels below the scanned file (which --max-depth counts).
void check_archive_memory(ImageFile& f, const uint8_t* data, size_t size, int levels_above,
                          const char* path);
