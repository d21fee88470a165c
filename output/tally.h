// What the scan met so far. Hidden report lines count too, so that the status and the
// summary do not depend on -Hide.
#pragma once

#include <cstdint>

#include "output/verdict.h"

struct ScanTally {
    uint64_t verdicts[VERDICT_COUNT];
    uint64_t files_examined;      // paths handed to the file check
    uint64_t directories_listed;  // directories whose listing opened
    uint64_t reports_shown;       // report lines written
    uint64_t bad_formats;         // specifications that could not be used
    uint64_t not_found;           // start paths and listed names that named nothing, unreadable
                                  // name lists
    uint64_t members_examined;    // archive members handed to the check
    uint64_t special_files;       // of files_examined: FIFOs, sockets and devices passed over
    uint64_t not_read;            // standard input and named pipes that could not be kept
    // Of verdicts[READ_ERROR]: unmarked files, examined only for -IgnoreSig, whose bytes name
    // offsets past their own end. Not "could not be examined" for --status.
    uint64_t unmarked_read_errors;
    // Of verdicts[CANNOT_OPEN]: symbolic links met in a walk that name nothing. Not "could not
    // be examined" for --status: nothing was there to examine.
    uint64_t dangling_links;
    uint64_t archive_lines[ARCHIVE_LINE_COUNT];
    uint64_t disk_image_files;    // files and streams of disk images handed to the check
    uint64_t deleted_unreadable;  // deleted files whose data could not be read: no line
    uint64_t disk_image_lines[DISK_IMAGE_LINE_COUNT];
    // Files found to be archives (the kinds --archives opens) or disk images, and block
    // devices named, that this scan checked as plain files, without the option that opens
    // them.
    uint64_t archives_not_opened;
    uint64_t disk_images_not_opened;
    // --carve: files searched, the candidates found, those that were no program and those
    // past the work budget.
    uint64_t carve_searched;
    uint64_t carve_candidates;
    uint64_t carve_not_programs;
    uint64_t carve_not_checked;
    bool write_failed;

    // Every count of `more` added to this one's.
    ScanTally& operator+=(const ScanTally& more);
};

// The whole scan's, as written to standard output so far.
extern ScanTally scan_tally;

// Counts a file handed to the check, and a directory whose listing opened; either may
// redraw the progress line.
void note_file_examined();
void note_directory_listed(const char* dir);

// Takes back the count of a file handed to the check that is the report's own --output file,
// which is not examined.
void note_output_file_passed_over();

// Counts a FIFO, socket or device handed to the check and passed over.
void note_special_file();

// Counts an archive member handed to the check.
void note_member_examined();

// Counts a Read Error of an unmarked file or member under -IgnoreSig that read past its end
// (no failure the system reported), after its report_verdict.
void note_unmarked_read_error();

// Counts a file or stream of a disk image handed to the check, and a deleted file whose data
// could not be read.
void note_disk_image_file();
void note_deleted_unreadable();

// Counts an archive or a disk image checked as a plain file.
void note_archive_not_opened();
void note_disk_image_not_opened();
