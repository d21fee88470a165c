// The command line: the report format's -Word options, then the file specifications, and the
// GNU long options anywhere among them until "--".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check/check_file.h"
#include "output/report.h"
#include "platform/platform.h"
#include "select/walker.h"

// A line "zankuchk: <what>: <why>" for standard error: what a habit from another tool meant
// on this command line. Nothing else changes by it.
struct Hint {
    std::string what;
    std::string why;
};

struct Options {
    // The settings of the modules that use them, each handed over once before the walk.
    ReportOptions report;  // -Hide and -IgnoreSig's hide bits, --format, --status, --progress,
                           // --no-messages
    CheckOptions check;    // -IgnoreSig, --archives, --images and their limits
    WalkSettings walk;     // --exclude
    FindSettings find;     // --one-file-system
    // The driver's own.
    bool help = false;
    bool version = false;
    bool summary = false;
    bool quiet = false;
    bool null_separated = false;
    const char* files_from = nullptr;           // "-" for standard input
    const char* output = nullptr;               // --output: the report goes to this file
    bool force = false;                         // --force: --output replaces a file there
    const char* archive_limit_given = nullptr;  // the first limit option, which needs --archives
    const char* archive_only_limit = nullptr;   // the first but --max-depth, which --images takes
    const char* disk_image_limit_given = nullptr;  // the first one that needs --images
    int jobs = 0;  // --jobs: files checked at once; 0 for the host's default
    // --max-stdin-bytes: the bytes of standard input or a named pipe kept to be checked.
    uint64_t max_stdin_bytes = uint64_t{4} << 30;
    std::vector<const char*> specs;  // the file specifications, in command-line order
    std::vector<Hint> hints;         // told before anything else, unless --no-messages
};

// Reads `argv` into `opts`. An error of use gives false and `error` as "<option>: <reason>".
bool parse_command_line(int argc, char** argv, Options* opts, std::string* error);

// What a specification that names nothing would be as another tool's option ("-h": did you
// mean --help?), or null.
const char* spec_hint(std::string_view spec);

// The options in effect for the JSON header, as the members of an object; `jobs` as the
// scheduler took --jobs.
std::string options_in_effect(const Options& o, int jobs);

// The usage text with every long option, for --help.
std::string help_text();

// The report format's usage text, printed when no specification is left.
extern const char* const USAGE;
