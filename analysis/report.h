// What the scan tells its user: the report line of a file's verdict, the flags that hide
// report lines, and the process's exit status.
#pragma once

#include <cstdint>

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

// Exit statuses. Whether anything was found never shows in the status.
inline constexpr int EXIT_WALKED = 0;        // every walk returned
inline constexpr int EXIT_BAD_COMMAND = 20;  // no specification left, or "Bad Format"

// Prints the report line of `v` for `path` unless a bit of scan_flags hides it; nothing for
// NO_VERDICT. Control bytes of the path are shown as '?'.
void report_verdict(Verdict v, const char* path);

// report_verdict(CANNOT_OPEN, path); for the walker's directories that cannot be listed and
// paths that do not fit.
void report_cannot_open(const char* path);
