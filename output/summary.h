// The two ends of the scan's output: in JSON the header record first, and last the counts
// and the seconds taken.
#pragma once

#include <string>
#include <vector>

// What the JSON header tells of the run.
struct ScanRun {
    const char* version;
    std::vector<const char*> command_line;
    std::string host;
    // The options in effect, as the members of a JSON object ("\"jobs\":4,...").
    std::string options;
};

// In JSON, the header record: the version, a random scan id of 128 bits, the start time, the
// command line, the host name and the options; the summary repeats the scan id and adds the
// end time. Nothing in text.
void report_header(const ScanRun& run);

// Clears the progress line, then writes the summary: a text block when `text_summary`, and
// always in JSON; with `members` (--archives) it counts the archive members and lines too, with
// `disk_images` (--images) the files of disk images and their lines.
void report_end(double seconds, bool text_summary, bool members, bool disk_images = false);
