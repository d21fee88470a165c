#include "output/report.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

ScanFlags scan_flags = 0;
ReportOptions report_options;
ScanTally scan_tally;

namespace {

// Null on every thread that writes its lines itself.
thread_local ReportBuffer* capture = nullptr;

ScanTally& tally() {
    return capture ? capture->tally : scan_tally;
}

struct ReportLine {
    const char* before;  // text before the path
    const char* after;   // text after the path, with the newline
    ScanFlags hidden_by;
    const char* json;     // the verdict's name in JSON
    const char* summary;  // its line in the text summary
};

// Indexed by Verdict. An infection is always reported, whatever the hide bits.
const ReportLine REPORT_LINES[] = {
    /* NO_VERDICT          */ {nullptr, nullptr, 0, nullptr, nullptr},
    /* CANNOT_OPEN         */
    {"Cannot Open \"", "\"\n", HIDE_CANNOT_OPEN, "cannot_open", "Cannot Open"},
    /* READ_ERROR          */
    {"Read Error on \"", "\"\n", HIDE_READ_ERROR, "read_error", "Read Error"},
    /* UNRECOGNIZED_FORMAT */
    {"\"", "\"  Unrecognized Format\n", HIDE_UNRECOGNIZED, "unrecognized_format",
     "Unrecognized Format"},
    /* NOT_IDENTIFIED      */
    {"Cannot Fix \"", "\"  Viral Code Not Identified\n", HIDE_NOT_IDENTIFIED, "not_identified",
     "Viral Code Not Identified"},
    /* INFECTED            */ {"\"", "\"  Infected\n", 0, "infected", "Infected"},
    /* ALREADY_DISINFECTED */
    {"\"", "\"  Already Disinfected\n", 0, "already_disinfected", "Already Disinfected"},
};

// ---- The progress line on standard error ----

using Clock = std::chrono::steady_clock;
constexpr auto PROGRESS_PERIOD = std::chrono::milliseconds(250);
constexpr size_t PROGRESS_DIR_MAX = 40;  // the tail of the directory shown

struct Progress {
    Clock::time_point start = Clock::now();
    Clock::time_point next = start + PROGRESS_PERIOD;
    std::string dir;
    size_t shown = 0;  // length of the line on the terminal, 0 when none
} progress;

void progress_clear() {
    if (progress.shown == 0) return;
    // Spaces rather than an erase sequence: a Windows console may not know one.
    std::string blank(progress.shown + 2, ' ');
    blank.front() = blank.back() = '\r';
    std::fputs(blank.c_str(), stderr);
    std::fflush(stderr);
    progress.shown = 0;
}

void progress_draw(Clock::time_point now) {
    progress.next = now + PROGRESS_PERIOD;
    double seconds = std::chrono::duration<double>(now - progress.start).count();
    const ScanTally& t = scan_tally;
    char head[160];
    std::snprintf(head, sizeof head,
                  "%" PRIu64 " files, %" PRIu64 " directories, %" PRIu64 " reports, %.0f files/s",
                  t.files_examined, t.directories_listed, t.reports_shown,
                  seconds > 0 ? static_cast<double>(t.files_examined) / seconds : 0.0);
    std::string line = head;
    if (!progress.dir.empty()) {
        line += ", ";
        const std::string& d = progress.dir;
        if (d.size() > PROGRESS_DIR_MAX)
            line += "..." + d.substr(d.size() - PROGRESS_DIR_MAX);
        else
            line += d;
    }
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    size_t width = line.size();
    if (width < progress.shown) line.append(progress.shown - width, ' ');
    line.insert(line.begin(), '\r');
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    progress.shown = width > progress.shown ? width : progress.shown;
}

void progress_tick() {
    Clock::time_point now = Clock::now();
    if (now >= progress.next) progress_draw(now);
}

// ---- Standard output ----

[[noreturn]] void write_failed(int err) {
    scan_tally.write_failed = true;
    progress_clear();
    std::fprintf(stderr, "zankuchk: cannot write the report: %s\n", std::strerror(err));
    std::fflush(stderr);
    // No exit handlers: they would only try the same write again.
    std::_Exit(scan_exit_status());
}

// Out at once, so that a scan that is killed keeps every line it found.
void put(const char* s, size_t n) {
    if (capture) {
        capture->bytes.append(s, n);
        if (capture->overflow) capture->overflow(*capture);
        return;
    }
    progress_clear();
    errno = 0;
    if (std::fwrite(s, 1, n, stdout) != n || std::fflush(stdout) != 0)
        write_failed(errno != 0 ? errno : EIO);
}

void put(const std::string& s) {
    put(s.data(), s.size());
}

// A path as the text lines show it: a control byte in a file name must not forge or erase
// report lines on a terminal.
void append_shown(std::string& out, std::string_view path) {
    for (unsigned char c : path) out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
}

// Whether [p, end) begins with a well-formed UTF-8 sequence; its length in *len.
bool utf8_sequence(const unsigned char* p, const unsigned char* end, size_t* len) {
    unsigned char c = p[0];
    size_t n;
    uint32_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
        *len = 1;
        return true;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        return false;
    }
    if (static_cast<size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return false;
    *len = n;
    return true;
}

bool valid_utf8(std::string_view s) {
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    auto end = p + s.size();
    for (size_t len = 0; p < end; p += len)
        if (!utf8_sequence(p, end, &len)) return false;
    return true;
}

void append_base64(std::string& out, std::string_view s) {
    static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += DIGITS[v >> 18];
        out += DIGITS[(v >> 12) & 63];
        out += DIGITS[(v >> 6) & 63];
        out += DIGITS[v & 63];
    }
    if (i < n) {
        uint32_t v = p[i] << 16;
        if (i + 1 < n) v |= p[i + 1] << 8;
        out += DIGITS[v >> 18];
        out += DIGITS[(v >> 12) & 63];
        out += i + 1 < n ? DIGITS[(v >> 6) & 63] : '=';
        out += '=';
    }
}

void append_json_escaped(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char u[8];
                    std::snprintf(u, sizeof u, "\\u%04x", c);
                    out += u;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_count(std::string& out, const char* key, uint64_t n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ",\"%s\":%" PRIu64, key, n);
    out += buf;
}

}  // namespace

void append_json_path(std::string& out, std::string_view key, std::string_view bytes) {
    out += '"';
    out += key;
    if (valid_utf8(bytes)) {
        out += "\":";
        append_json_escaped(out, bytes);
    } else {
        out += "_bytes\":\"";
        append_base64(out, bytes);
        out += '"';
    }
}

void report_verdict(Verdict v, const char* path) {
    const ReportLine& line = REPORT_LINES[v];
    if (line.before == nullptr) return;
    ScanTally& t = tally();
    ++t.verdicts[v];
    if ((scan_flags & line.hidden_by) != 0) return;
    ++t.reports_shown;
    std::string out;
    if (report_options.format == ReportFormat::JSON) {
        out = "{\"type\":\"report\",";
        append_json_path(out, "path", path);
        out += ",\"verdict\":\"";
        out += line.json;
        out += "\"}\n";
    } else {
        out = line.before;
        append_shown(out, path);
        out += line.after;
    }
    put(out);
}

// ---- Members of archives ----

namespace {

// Indexed by ArchiveLine; the text before the path is always a quote.
const ReportLine ARCHIVE_LINES[] = {
    /* MEMBER_TOO_LARGE  */
    {"\"", "\"  Too Large to Examine\n", 0, "too_large", "Too Large to Examine"},
    /* ARCHIVE_TOO_LARGE */
    {"\"", "\"  Archive Too Large to Open\n", HIDE_READ_ERROR, "archive_too_large",
     "Archive Too Large to Open"},
    /* NESTED_TOO_DEEP   */
    {"\"", "\"  Archive Nested Too Deep\n", HIDE_READ_ERROR, "nested_too_deep",
     "Archive Nested Too Deep"},
    /* ENCRYPTED         */
    {"\"", "\"  Encrypted\n", HIDE_READ_ERROR, "encrypted", "Encrypted"},
    /* SIZE_FALSE        */
    {"\"", "\"  Stated Size False\n", HIDE_READ_ERROR, "size_false", "Stated Size False"},
    /* LIMITS_REACHED    */
    {"\"", "\"  Archive Limits Reached\n", HIDE_READ_ERROR, "limits_reached",
     "Archive Limits Reached"},
    /* DAMAGED           */
    {"\"", "\"  Damaged Archive\n", HIDE_READ_ERROR, "damaged_archive", "Damaged Archive"},
};

std::string member_path_bytes(const MemberPath& where) {
    std::string path = where.archive;
    for (int i = 0; i < where.name_count; ++i) {
        path += "//";
        path += where.names[i];
    }
    return path;
}

// One line for `where`: text as for a file, or a report object that also carries the chain
// of archives and the member's own name.
void put_member_line(const ReportLine& line, const MemberPath& where, const char* detail) {
    ++tally().reports_shown;
    const std::string path = member_path_bytes(where);
    std::string out;
    if (report_options.format == ReportFormat::JSON) {
        out = "{\"type\":\"report\",";
        append_json_path(out, "path", path);
        if (where.name_count > 0) {
            bool utf8 = valid_utf8(where.archive);
            for (int i = 0; i + 1 < where.name_count; ++i)
                utf8 = utf8 && valid_utf8(where.names[i]);
            // One form for the whole list, so that its items stay in step.
            out += utf8 ? ",\"archive\":[" : ",\"archive_bytes\":[";
            for (int i = -1; i + 1 < where.name_count; ++i) {
                const char* name = i < 0 ? where.archive : where.names[i];
                if (i >= 0) out += ',';
                if (utf8) {
                    append_json_escaped(out, name);
                } else {
                    out += '"';
                    append_base64(out, name);
                    out += '"';
                }
            }
            out += "],";
            append_json_path(out, "member", where.names[where.name_count - 1]);
        }
        out += ",\"verdict\":\"";
        out += line.json;
        out += '"';
        if (detail != nullptr && *detail != '\0') {
            out += ',';
            append_json_path(out, "detail", detail);
        }
        out += "}\n";
    } else {
        out = line.before;
        append_shown(out, path);
        out += line.after;
    }
    put(out);
}

}  // namespace

void report_member_verdict(Verdict v, const MemberPath& where) {
    const ReportLine& line = REPORT_LINES[v];
    if (line.before == nullptr) return;
    ++tally().verdicts[v];
    if ((scan_flags & line.hidden_by) != 0) return;
    put_member_line(line, where, nullptr);
}

void report_archive_line(ArchiveLine kind, const MemberPath& where, bool marked,
                         const char* detail) {
    ReportLine line = ARCHIVE_LINES[kind];
    // Padding an infected program past the limit must not silence it.
    if (kind == MEMBER_TOO_LARGE && !marked) line.hidden_by = HIDE_READ_ERROR;
    ++tally().archive_lines[kind];
    if ((scan_flags & line.hidden_by) != 0) return;
    put_member_line(line, where, detail);
}

void note_member_examined() {
    ++tally().members_examined;
}

void report_cannot_open(const char* path) {
    report_verdict(CANNOT_OPEN, path);
}

void report_bad_format(const char* spec) {
    ++tally().bad_formats;
    if (report_options.format == ReportFormat::JSON) {
        std::string out = "{\"type\":\"error\",\"error\":\"bad_format\",";
        append_json_path(out, "specification", spec);
        out += "}\n";
        put(out);
    } else {
        put("Bad Format\n", 11);
    }
}

void report_text(const char* text) {
    put(text, std::strlen(text));
}

void note_file_examined() {
    ++tally().files_examined;
    if (report_options.progress && !capture) progress_tick();
}

void note_directory_listed(const char* dir) {
    ++tally().directories_listed;
    if (!report_options.progress) return;
    if (capture) {
        capture->last_dir = dir;
        return;
    }
    progress.dir = dir;
    progress_tick();
}

void report_capture(ReportBuffer* b) {
    capture = b;
}

void report_release(ReportBuffer& b) {
    ScanTally& t = scan_tally;
    const ScanTally& add = b.tally;
    for (int v = 0; v < VERDICT_COUNT; ++v) t.verdicts[v] += add.verdicts[v];
    t.files_examined += add.files_examined;
    t.directories_listed += add.directories_listed;
    t.reports_shown += add.reports_shown;
    t.bad_formats += add.bad_formats;
    t.not_found += add.not_found;
    t.members_examined += add.members_examined;
    for (int k = 0; k < ARCHIVE_LINE_COUNT; ++k) t.archive_lines[k] += add.archive_lines[k];
    b.tally = ScanTally{};
    if (report_options.progress) {
        if (!b.last_dir.empty()) progress.dir = b.last_dir;
        b.last_dir.clear();
        progress_tick();
    }
    // The counts first: should this write fail, the status is the one a one-thread scan
    // gives at the same line.
    if (!b.bytes.empty()) put(b.bytes.data(), b.bytes.size());
    b.bytes.clear();
}

bool report_buffer_empty(const ReportBuffer& b) {
    const ScanTally& t = b.tally;
    uint64_t any =
        t.files_examined | t.directories_listed | t.reports_shown | t.bad_formats | t.not_found;
    for (int v = 0; v < VERDICT_COUNT; ++v) any |= t.verdicts[v];
    return any == 0 && b.bytes.empty() && b.last_dir.empty();
}

void report_end(double seconds, bool text_summary) {
    progress_clear();
    const ScanTally& t = scan_tally;
    if (report_options.format == ReportFormat::JSON) {
        std::string out = "{\"type\":\"summary\"";
        append_count(out, "directories", t.directories_listed);
        append_count(out, "files", t.files_examined);
        for (int v = CANNOT_OPEN; v < VERDICT_COUNT; ++v)
            append_count(out, REPORT_LINES[v].json, t.verdicts[v]);
        if (report_options.archives) {
            append_count(out, "members", t.members_examined);
            for (int k = 0; k < ARCHIVE_LINE_COUNT; ++k)
                append_count(out, ARCHIVE_LINES[k].json, t.archive_lines[k]);
        }
        char buf[64];
        std::snprintf(buf, sizeof buf, ",\"seconds\":%.3f}\n", seconds);
        put(out + buf);
        return;
    }
    if (!text_summary) return;
    char buf[96];
    std::string out = "\n";
    std::snprintf(buf, sizeof buf, "Directories listed: %" PRIu64 "\n", t.directories_listed);
    out += buf;
    std::snprintf(buf, sizeof buf, "Files examined: %" PRIu64 "\n", t.files_examined);
    out += buf;
    for (int v = CANNOT_OPEN; v < VERDICT_COUNT; ++v) {
        std::snprintf(buf, sizeof buf, "%s: %" PRIu64 "\n", REPORT_LINES[v].summary, t.verdicts[v]);
        out += buf;
    }
    if (report_options.archives) {
        std::snprintf(buf, sizeof buf, "Archive members examined: %" PRIu64 "\n",
                      t.members_examined);
        out += buf;
        for (int k = 0; k < ARCHIVE_LINE_COUNT; ++k) {
            std::snprintf(buf, sizeof buf, "%s: %" PRIu64 "\n", ARCHIVE_LINES[k].summary,
                          t.archive_lines[k]);
            out += buf;
        }
    }
    std::snprintf(buf, sizeof buf, "Seconds: %.3f\n", seconds);
    out += buf;
    put(out);
}

int scan_exit_status() {
    const ScanTally& t = scan_tally;
    if (!report_options.status) {
        if (t.write_failed) return EXIT_TROUBLE;
        return t.bad_formats != 0 ? EXIT_BAD_COMMAND : EXIT_WALKED;
    }
    if (t.bad_formats != 0) return EXIT_BAD_COMMAND;
    if (t.write_failed) return EXIT_TROUBLE;
    if (t.verdicts[INFECTED] + t.verdicts[ALREADY_DISINFECTED] != 0) return EXIT_FOUND;
    if (t.verdicts[CANNOT_OPEN] + t.verdicts[READ_ERROR] + t.not_found != 0) return EXIT_TROUBLE;
    // Every archive line but a false stated size leaves bytes unexamined.
    for (int k = 0; k < ARCHIVE_LINE_COUNT; ++k)
        if (k != SIZE_FALSE && t.archive_lines[k] != 0) return EXIT_TROUBLE;
    return EXIT_WALKED;
}
