#include "analysis/file_check.h"

#include <cstdio>

#include "analysis/image_file.h"
#include "analysis/tracer.h"

ScanFlags scan_flags = 0;

namespace {

constexpr uint32_t PE_SIGNATURE = 0x00004550;  // "PE\0\0"
constexpr uint32_t HEADER_READ = 64;
constexpr uint32_t SECTION_TABLE = 0xF8;  // behind a 224-byte PE32 optional header
constexpr uint32_t SECTION_HEADER_SIZE = 40;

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

void report(Verdict v, const char* path) {
    const ReportLine& line = REPORT_LINES[v];
    if (line.before == nullptr || (scan_flags & line.hidden_by) != 0) return;
    fputs(line.before, stdout);
    // A control byte in a file name must not forge or erase report lines on a terminal.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(path); *c; ++c)
        putchar(*c < 0x20 || *c == 0x7F ? '?' : *c);
    fputs(line.after, stdout);
}

// Everything after the open; NO_VERDICT for the silent outcomes.
Verdict examine() {
    ImageFile& f = image_file;
    int64_t end = file_seek(f.handle, 0, FILE_END_ORIGIN);
    if (end < 0) return READ_ERROR;
    f.size = static_cast<uint32_t>(end);
    if (f.size < HEADER_READ) return NO_VERDICT;

    // One call for the seek back to the start and the read.
    if (file_read_at(f.handle, 0, f.window, HEADER_READ) != static_cast<int32_t>(HEADER_READ))
        return READ_ERROR;
    if ((scan_flags & IGNORE_SIG) == 0 && load_le32(f.window + 0x1C) != INFECTION_MARKER)
        return NO_VERDICT;

    if (read_window(load_le32(f.window + 0x3C)) == 0) return READ_ERROR;
    const uint8_t* pe = f.window;
    if (load_le32(pe) != PE_SIGNATURE) return UNRECOGNIZED_FORMAT;

    // A table that runs past the loaded bytes reads as zeros; past 256 entries it is cut.
    int16_t count = static_cast<int16_t>(load_le16(pe + 6));
    f.section_count = count > MAX_SECTIONS ? MAX_SECTIONS : count;
    const uint32_t image_base = load_le32(pe + 0x34);
    for (int i = 0; i < f.section_count; ++i) {
        const uint8_t* s = pe + SECTION_TABLE + SECTION_HEADER_SIZE * static_cast<uint32_t>(i);
        SectionSpan& span = f.sections[i];
        span.va_start = image_base + load_le32(s + 0x0C);
        span.va_end = span.va_start + load_le32(s + 0x08);
        span.raw_start = load_le32(s + 0x14);
        span.raw_end = span.raw_start + load_le32(s + 0x10);
    }
    const uint32_t entry_va = image_base + load_le32(pe + 0x28);

    for (uint32_t from = 0;;) {
        uint32_t hit = find_dword(from, ANCHOR_DWORD);
        if (hit == 0) return NOT_IDENTIFIED;
        Verdict v = trace_hit(hit, entry_va);
        if (v != NO_VERDICT) return v;
        from = hit + 1;
    }
}

}  // namespace

int check_file(const char* path) {
    ImageFile& f = image_file;
    OpenStatus status = OPEN_FAILED;
    f.handle = file_open(path, &status);
    if (f.handle < 0) {
        // Directories, FIFOs and devices are passed over like files too short to matter.
        if (status != OPEN_NOT_REGULAR) report(CANNOT_OPEN, path);
        return 0;
    }
    Verdict v = examine();
    // The open may have taken a directory listing's word that this is a regular file; an entry
    // changed since then into a directory or FIFO gets no line, as it would have at the open.
    if (v != NO_VERDICT && !file_is_regular(f.handle)) v = NO_VERDICT;
    report(v, path);
    file_close(f.handle);
    return 0;
}

void report_cannot_open(const char* path) {
    report(CANNOT_OPEN, path);
}
