// What the scan tells its user: the report line of a file's verdict, the flags that hide
// report lines, the tally of what was met, and the process's exit status.
//
// Every write to standard output goes through here, is flushed at once and is checked: at
// the first one that fails the process ends with one line on standard error and
// scan_exit_status(). A thread that checks files for a parallel scan captures its lines and
// counts instead (report_capture), and the main thread releases them in walk order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Process-wide option and report-suppression bits; written by the driver before the walk.
using ScanFlags = uint32_t;
inline constexpr ScanFlags HIDE_CANNOT_OPEN = 0x02;
inline constexpr ScanFlags HIDE_READ_ERROR = 0x08;
inline constexpr ScanFlags HIDE_UNRECOGNIZED = 0x10;
inline constexpr ScanFlags HIDE_NOT_IDENTIFIED = 0x20;
inline constexpr ScanFlags IGNORE_SIG = 0x80;

extern ScanFlags scan_flags;

// The outcome of one file; each but NO_VERDICT has a report line.
enum Verdict : int {
    NO_VERDICT = 0,  // from trace_hit only: the hit decided nothing
    CANNOT_OPEN,
    READ_ERROR,
    UNRECOGNIZED_FORMAT,
    NOT_IDENTIFIED,
    INFECTED,
    ALREADY_DISINFECTED,
};
inline constexpr int VERDICT_COUNT = ALREADY_DISINFECTED + 1;

// What kept a member or an archive from being examined whole; each has its report line.
enum ArchiveLine : int {
    MEMBER_TOO_LARGE,   // a member the check wanted, over --max-member-size
    ARCHIVE_TOO_LARGE,  // a nested archive over --max-member-size: not opened
    NESTED_TOO_DEEP,    // a nested archive at --max-depth: not opened
    ENCRYPTED,          // an encrypted member or directory: not read
    SIZE_FALSE,         // a member whose stated size is not what it holds: checked as it is
    LIMITS_REACHED,     // --max-archive-bytes or --max-members: the rest of the file not read
    DAMAGED,            // a truncated or corrupt archive: read as far as it could be
};
inline constexpr int ARCHIVE_LINE_COUNT = DAMAGED + 1;

// Exit statuses. By default whether anything was found never shows in the status; with
// --status it does.
inline constexpr int EXIT_WALKED = 0;        // every walk returned
inline constexpr int EXIT_FOUND = 1;         // --status: the viral code was found
inline constexpr int EXIT_TROUBLE = 2;       // a write failed; --status: something not examined
inline constexpr int EXIT_BAD_COMMAND = 20;  // an error of use, no specification, "Bad Format"

enum class ReportFormat : uint8_t {
    TEXT,  // the report lines, control bytes shown as '?'
    JSON,  // one JSON object a line, paths lossless
};

// Set by the driver before the walk.
struct ReportOptions {
    ReportFormat format = ReportFormat::TEXT;
    bool status = false;    // --status: the status tells found, clean and not examined apart
    bool progress = false;  // a progress line on standard error (the driver checks for a tty)
    bool archives = false;  // --archives: members are checked, the summary counts them
};
extern ReportOptions report_options;

// What the scan met so far. Hidden report lines count too, so that the status and the
// summary do not depend on -Hide.
struct ScanTally {
    uint64_t verdicts[VERDICT_COUNT];
    uint64_t files_examined;      // paths handed to the file check
    uint64_t directories_listed;  // directories whose listing opened
    uint64_t reports_shown;       // report lines written
    uint64_t bad_formats;         // specifications that could not be used
    uint64_t not_found;           // start paths that named nothing, unreadable name lists
    uint64_t members_examined;    // archive members handed to the check
    uint64_t archive_lines[ARCHIVE_LINE_COUNT];
    bool write_failed;
};
extern ScanTally scan_tally;

// The report lines and counts of some work of the scan, held back until it is its turn.
struct ReportBuffer {
    std::string bytes;     // standard output's bytes, as they would have been written
    ScanTally tally{};     // the counts, as they would have been added to scan_tally
    std::string last_dir;  // the last directory listed, for the progress line
    // Called after each write into the buffer, so that its owner can bound it; may be null.
    void (*overflow)(ReportBuffer& b) = nullptr;
};

// From now on the calling thread's report lines and counts go to *b, or again to standard
// output and scan_tally when `b` is null. Each thread starts with null.
void report_capture(ReportBuffer* b);

// Adds b's counts to scan_tally and writes its bytes to standard output (as report_text
// does), then empties b. Called on a thread that does not capture.
void report_release(ReportBuffer& b);

// Whether b holds nothing to release.
bool report_buffer_empty(const ReportBuffer& b);

// Prints the report line of `v` for `path` unless a bit of scan_flags hides it; nothing for
// NO_VERDICT. Control bytes of the path are shown as '?' in text.
void report_verdict(Verdict v, const char* path);

// ---- Members of archives ----

// Where a member sits: the scanned file's path, then the chain of member names, outermost
// first. In text the path is "<archive>//<name>//<name>": a walked path never holds "//".
struct MemberPath {
    const char* archive;
    const char* const* names;
    int name_count;  // 0: the scanned file itself
};

// report_verdict for a member, under its path.
void report_member_verdict(Verdict v, const MemberPath& where);

// The line of `kind` for `where`. A MEMBER_TOO_LARGE that `marked` is never hidden; every
// other line is hidden by -Hide R. `detail` goes into JSON only.
void report_archive_line(ArchiveLine kind, const MemberPath& where, bool marked,
                         const char* detail);

// Counts a member handed to the check.
void note_member_examined();

// report_verdict(CANNOT_OPEN, path); for the walker's directories that cannot be listed and
// paths that do not fit.
void report_cannot_open(const char* path);

// "Bad Format" (text) or an error object naming `spec` (JSON).
void report_bad_format(const char* spec);

// Writes `text` to standard output as it is (the banner, the usage text).
void report_text(const char* text);

// Counts a file handed to the check, and a directory whose listing opened; either may
// redraw the progress line.
void note_file_examined();
void note_directory_listed(const char* dir);

// Clears the progress line, then writes the summary: a text block when `text_summary`, and
// always in JSON.
void report_end(double seconds, bool text_summary);

// The status the tally calls for, under report_options.status.
int scan_exit_status();

// Appends `"key":"<bytes>"` when `bytes` is valid UTF-8 (escaped as JSON requires), else
// `"key_bytes":"<base64>"`: every path goes out losslessly.
void append_json_path(std::string& out, std::string_view key, std::string_view bytes);
