// The per-file check: from opening a file to its one report line on standard output.
#pragma once

#include <cstdint>
#include <string_view>

#include "analysis/examine.h"
#include "analysis/image_file.h"
#include "archive/archive_scan.h"
#include "carve/carve.h"
#include "disk_image/disk_image_scan.h"
#include "output/report.h"
#include "select/exclude.h"

// The -IgnoreSig bit of the driver's ScanFlags word: a switch of the check, never a bit of the
// report's hide word (-IgnoreSig sets hide bits of its own beside it).
inline constexpr ScanFlags IGNORE_SIG = 0x80;

// The check's settings, set once by the driver before the walk.
struct CheckOptions {
    bool ignore_sig = false;  // -IgnoreSig: files without the infection marker are examined too
    bool archives = false;    // --archives: the members of archives are checked too
    ArchiveLimits archive_limits;  // max_depth counts disk images too
    bool disk_images = false;      // --images: the files of disk images are checked too
    DiskImageLimits disk_image_limits;
    CarveOptions carve;  // --carve: the programs inside each plain file too
    // --exclude for paths inside disk images, the walk's own; null when there is none.
    ExcludeMatcher* excludes = nullptr;
    size_t exclude_count() const { return excludes ? excludes->size() : 0; }
    // --output's file, which is not examined where the walk meets it.
    bool skip_output = false;
    uint64_t output_device = 0;
    uint64_t output_inode = 0;
};
extern CheckOptions check_options;

// Examines one file and prints its report line, if any. Always returns 0.
int check_file(const char* path);

// The same for the entry `listed` that a listing delivered as `path`: opened by its name in
// the listed directory (file_open), `path` only reported. Null: `path` is opened.
int check_file(const char* path, const ListedEntry* listed);

// The same with the caller's record, which may be reused from file to file: nothing in it
// carries over.
int check_file(ImageFile& f, const char* path, const ListedEntry* listed = nullptr);

// What examine_source is to do under check_options: -IgnoreSig, and the heads the container
// probes after it want.
ExamineOptions examine_options();
