// The command line: the specified -Word options, then the file specifications, and the GNU long
// options anywhere among them until "--".
#pragma once

#include <string>
#include <vector>

#include "archive/archive_scan.h"
#include "output/report.h"

struct Options {
    ScanFlags flags = 0;  // from -IgnoreSig and -Hide
    bool help = false;
    bool version = false;
    bool status = false;
    bool summary = false;
    bool quiet = false;
    bool progress = false;  // asked for; shown only while standard error is a terminal
    bool messages = true;   // diagnostics on standard error (--no-messages: none)
    bool one_file_system = false;
    bool null_separated = false;
    ReportFormat format = ReportFormat::TEXT;
    const char* files_from = nullptr;  // "-" for standard input
    std::vector<std::string> excludes;
    bool archives = false;
    ArchiveLimits archive_limits;
    const char* archive_limit_given = nullptr;  // the first limit option, which needs --archives
    int jobs = 0;                    // --jobs: files checked at once; 0 for the host's default
    std::vector<const char*> specs;  // the file specifications, in command-line order
};

// Reads `argv` into `opts`. An error of use gives false and `error` as "<option>: <reason>".
bool parse_command_line(int argc, char** argv, Options* opts, std::string* error);

// The usage text with every long option, for --help.
std::string help_text();

// The specified usage text, printed when no specification is left.
extern const char* const USAGE;
