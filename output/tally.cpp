/*
 * Keeps the scan's counts and moves the progress line along with them. Each note function changes
 * one count in the tally that current_tally() gives, and += adds one tally's counts to another's.
 * Files and directories also tick the progress line, but only while report_buffer() gives null.
 */
#include "output/tally.h"

#include "output/buffer.h"
#include "output/progress.h"
#include "output/report.h"

// Static storage starts every count at zero; the struct has no initializers, so a local ScanTally
// needs {}.
ScanTally scan_tally;

// Goes field by field: a new count needs its line here too, or adding tallies drops it.
// write_failed is no count and keeps its value.
ScanTally& ScanTally::operator+=(const ScanTally& more) {
    for (int v = 0; v < VERDICT_COUNT; ++v) verdicts[v] += more.verdicts[v];
    files_examined += more.files_examined;
    directories_listed += more.directories_listed;
    reports_shown += more.reports_shown;
    bad_formats += more.bad_formats;
    not_found += more.not_found;
    members_examined += more.members_examined;
    special_files += more.special_files;
    not_read += more.not_read;
    unmarked_read_errors += more.unmarked_read_errors;
    dangling_links += more.dangling_links;
    for (int k = 0; k < ARCHIVE_LINE_COUNT; ++k) archive_lines[k] += more.archive_lines[k];
    disk_image_files += more.disk_image_files;
    deleted_unreadable += more.deleted_unreadable;
    carve_searched += more.carve_searched;
    carve_candidates += more.carve_candidates;
    carve_not_programs += more.carve_not_programs;
    carve_not_checked += more.carve_not_checked;
    for (int k = 0; k < DISK_IMAGE_LINE_COUNT; ++k) disk_image_lines[k] += more.disk_image_lines[k];
    archives_not_opened += more.archives_not_opened;
    disk_images_not_opened += more.disk_images_not_opened;
    return *this;
}

void note_file_examined() {
    ++current_tally().files_examined;
    if (report_buffer() == nullptr) progress_tick();
}

// The count is unsigned and wraps: 0 becomes 2^64 - 1, which += on a count of 5 still turns into
// 4.
void note_output_file_passed_over() {
    --current_tally().files_examined;
}

void note_directory_listed(const char* dir) {
    ++current_tally().directories_listed;
    if (ReportBuffer* b = report_buffer()) {
        // A later directory overwrites this one, so just the latest is kept.
        if (report_options.progress) b->last_dir = dir;
        return;
    }
    progress_tick_in(dir);
}

void note_special_file() {
    ++current_tally().special_files;
}

void note_member_examined() {
    ++current_tally().members_examined;
}

void note_unmarked_read_error() {
    ++current_tally().unmarked_read_errors;
}

void note_disk_image_file() {
    ++current_tally().disk_image_files;
}

void note_deleted_unreadable() {
    ++current_tally().deleted_unreadable;
}

void note_archive_not_opened() {
    ++current_tally().archives_not_opened;
}

void note_disk_image_not_opened() {
    ++current_tally().disk_images_not_opened;
}
