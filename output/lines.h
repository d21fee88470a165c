// Each report line's texts, for the lines themselves and for the summary. Within the output
// module.
#pragma once

#include <cstdint>
#include <string>

#include "output/report.h"

struct ReportLine {
    const char* before;  // text before the path
    const char* after;   // text after the path, with the newline
    ScanFlags hidden_by;
    const char* json;     // the name in JSON
    const char* summary;  // its line in the text summary
};

// Indexed by Verdict; NO_VERDICT's texts are null.
extern const ReportLine VERDICT_LINES[VERDICT_COUNT];
// Indexed by ArchiveLine.
extern const ReportLine ARCHIVE_LINES[ARCHIVE_LINE_COUNT];
// Indexed by DiskImageLine.
extern const ReportLine DISK_IMAGE_LINES[DISK_IMAGE_LINE_COUNT];

// Appends the JSON fields of `f` (",\"sha256\":...") for a file with the inode `inode`
// (a disk image's file: its icat address).
void append_json_facts(std::string& out, const FileFacts& f, uint64_t inode);

// `detail` and the facts' note, as one "detail" text; empty for none.
std::string detail_with_note(const char* detail, const FileFacts* f);

// Appends `,"verdict":"<the line's JSON name>"` and, when `detail` is not empty, its
// `,"detail":...`.
void append_json_verdict(std::string& out, const ReportLine& line, const char* detail);
