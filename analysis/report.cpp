#include "analysis/report.h"

#include <cstdio>

ScanFlags scan_flags = 0;

namespace {

struct ReportLine {
    const char* before;  // text before the path
    const char* after;   // text after the path, with the newline
    ScanFlags hidden_by;
};

// Indexed by Verdict. An infection is always reported, whatever the hide bits.
const ReportLine REPORT_LINES[] = {
    /* NO_VERDICT          */ {nullptr, nullptr, 0},
    /* CANNOT_OPEN         */ {"Cannot Open \"", "\"\n", HIDE_CANNOT_OPEN},
    /* READ_ERROR          */ {"Read Error on \"", "\"\n", HIDE_READ_ERROR},
    /* UNRECOGNIZED_FORMAT */ {"\"", "\"  Unrecognized Format\n", HIDE_UNRECOGNIZED},
    /* NOT_IDENTIFIED      */
    {"Cannot Fix \"", "\"  Viral Code Not Identified\n", HIDE_NOT_IDENTIFIED},
    /* INFECTED            */ {"\"", "\"  Infected\n", 0},
    /* ALREADY_DISINFECTED */ {"\"", "\"  Already Disinfected\n", 0},
};

}  // namespace

void report_verdict(Verdict v, const char* path) {
    const ReportLine& line = REPORT_LINES[v];
    if (line.before == nullptr || (scan_flags & line.hidden_by) != 0) return;
    fputs(line.before, stdout);
    // A control byte in a file name must not forge or erase report lines on a terminal.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(path); *c; ++c)
        putchar(*c < 0x20 || *c == 0x7F ? '?' : *c);
    fputs(line.after, stdout);
}

void report_cannot_open(const char* path) {
    report_verdict(CANNOT_OPEN, path);
}
