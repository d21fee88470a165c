// The per-file check: from opening a file to its one report line on standard output.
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

inline constexpr uint32_t INFECTION_MARKER = 0x18437CEE;  // at file offset 0x1C
inline constexpr uint32_t ANCHOR_DWORD = 0x10245C8D;      // 8D 5C 24 10, lea ebx, [esp+0x10]

enum Verdict : int {
    NO_VERDICT = 0,  // from trace_hit only: the hit decided nothing
    CANNOT_OPEN,
    READ_ERROR,
    UNRECOGNIZED_FORMAT,
    NOT_IDENTIFIED,
    INFECTED,
    ALREADY_DISINFECTED,
};

// Examines one file and prints its report line, if any. Always returns 0.
int check_file(const char* path);

// Prints "Cannot Open \"%s\"\n" for `path` unless HIDE_CANNOT_OPEN is set; for the walker's
// directories that cannot be listed and paths that do not fit.
void report_cannot_open(const char* path);
