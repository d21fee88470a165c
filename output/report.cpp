/*
 * Turns a verdict, an archive condition or a bad specification into a count and, unless hidden, an
 * output line. report_verdict and report_archive_line count first and then go through put_line,
 * which applies the hide bits, picks text or JSON and hands the finished line to put_report.
 * Wording and JSON names come from two tables indexed by enum value, so their rows must keep the
 * order of the enums. A per-thread mark for dangling links is set from outside and consumed by the
 * next verdict that has a line.
 */
#include "output/report.h"

#include <string>
#include <utility>

#include "output/buffer.h"
#include "output/diagnostic.h"
#include "output/json.h"
#include "output/lines.h"
#include "output/shown.h"

ReportOptions report_options;

// An infection is always reported, whatever the hide bits.
const ReportLine VERDICT_LINES[VERDICT_COUNT] = {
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

// The text before the path is always a quote.
const ReportLine ARCHIVE_LINES[ARCHIVE_LINE_COUNT] = {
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
    /* READER_FAILED     */
    {"\"", "\"  Reader Failed\n", HIDE_READ_ERROR, "reader_failed", "Reader Failed"},
};

// The detail goes through append_json_path, so one that is not UTF-8 comes out as base64 under
// "detail_bytes". line.json must not be null, which rules out the NO_VERDICT row.
void append_json_verdict(std::string& out, const ReportLine& line, const char* detail) {
    out += ",\"verdict\":\"";
    out += line.json;
    out += '"';
    if (detail != nullptr && *detail != '\0') {
        out += ',';
        append_json_path(out, "detail", detail);
    }
}

namespace {

// Joins the raw bytes, unlike text_line, because the JSON path must stay lossless: a.zip with the
// names b.zip and c.exe gives a.zip//b.zip//c.exe.
void append_path(std::string& out, const MemberPath& where) {
    out += where.archive;
    for (int i = 0; i < where.name_count; ++i) {
        out += "//";
        out += where.names[i];
    }
}

void text_line(std::string& out, const ReportLine& line, const MemberPath& where) {
    // Assigns rather than appends, so whatever out held before is dropped; json_line does the
    // same.
    out = line.before;
    append_shown(out, where.archive);
    for (int i = 0; i < where.name_count; ++i) {
        out += "//";
        append_shown(out, where.names[i]);
    }
    out += line.after;
}

// The archives around a member, outermost first, in one form for the whole list so that its
// items stay in step.
void append_json_archives(std::string& out, const MemberPath& where) {
    bool utf8 = valid_utf8(where.archive);
    // Stops before the last name, which is the member itself and is encoded apart, under its own
    // key.
    for (int i = 0; i + 1 < where.name_count; ++i) utf8 = utf8 && valid_utf8(where.names[i]);
    out += utf8 ? ",\"archive\":[" : ",\"archive_bytes\":[";
    // Index -1 stands for the scanned file. For a.zip with the names b.zip and c.exe, i takes -1
    // and 0 and the list is ["a.zip","b.zip"]; with a single name it holds just the scanned file.
    for (int i = -1; i + 1 < where.name_count; ++i) {
        const char* name = i < 0 ? where.archive : where.names[i];
        if (i >= 0) out += ',';
        if (utf8)
            append_json_string(out, name);
        else
            append_base64_string(out, name);
    }
    out += "],";
}

// Set by the open of a listed entry, read by the check's Cannot Open on the same thread.
thread_local bool dangling_link_mark = false;

// A report object; a member's also carries the chain of archives and its own name.
void json_line(std::string& out, const ReportLine& line, const MemberPath& where,
               const char* detail, bool dangling_link, const FileFacts* facts) {
    std::string path;
    append_path(path, where);
    out = "{\"type\":\"report\",";
    append_json_path(out, "path", path);
    if (where.name_count > 0) {
        append_json_archives(out, where);
        append_json_path(out, "member", where.names[where.name_count - 1]);
    }
    // The temporary string lives until the end of this statement, so its c_str() stays valid
    // during the call.
    append_json_verdict(out, line, detail_with_note(detail, facts).c_str());
    if (dangling_link) out += ",\"dangling_link\":true";
    // The 0 means that there is no inode of a disk image's file to build an icat address from; the
    // facts' own inode still goes out when has_inode is set.
    if (facts != nullptr) append_json_facts(out, *facts, 0);
    out += "}\n";
}

void put_line(const ReportLine& line, ScanFlags hidden_by, const MemberPath& where,
              const char* detail, bool dangling_link = false, const FileFacts* facts = nullptr) {
    // Returns before reports_shown is raised, so that count leaves out hidden lines, while the
    // callers have already counted the verdict or archive line.
    if ((report_options.hide & hidden_by) != 0) return;
    ++current_tally().reports_shown;
    std::string out;
    if (report_options.format == ReportFormat::JSON)
        json_line(out, line, where, detail, dangling_link, facts);
    else
        text_line(out, line, where);
    put_report(out);
}

}  // namespace

void append_json_facts(std::string& out, const FileFacts& f, uint64_t inode) {
    if (f.sha256[0] != '\0') {
        out += ",\"sha256\":\"";
        out += f.sha256;
        out += '"';
    }
    if (f.has_size) append_json_count(out, "size", f.size);
    const std::pair<const char*, const FileFacts::Time*> times[] = {{"mtime", &f.modified},
                                                                    {"atime", &f.accessed},
                                                                    {"ctime", &f.changed},
                                                                    {"crtime", &f.created}};
    // The kept flag decides, not the value, because 0 seconds is a real time,
    // 1970-01-01T00:00:00Z.
    for (const auto& [key, t] : times)
        if (t->kept) append_json_time(out, key, t->seconds, t->nanoseconds);
    if (f.has_inode) append_json_count(out, "inode", f.inode);
    // With inode 64, type 128 and id 4 this writes attribute "128-4" and icat_address "64-128-4".
    // Without an attribute the address is the inode alone, and inode 0 writes none.
    if (f.has_attribute) {
        const std::string attribute =
            std::to_string(f.attribute_type) + '-' + std::to_string(f.attribute_id);
        out += ",\"attribute\":\"" + attribute + "\",\"icat_address\":\"" + std::to_string(inode) +
               '-' + attribute + '"';
    } else if (inode != 0) {
        out += ",\"icat_address\":\"" + std::to_string(inode) + '"';
    }
    if (f.has_data_offset) append_json_count(out, "data_offset", f.data_offset);
}

// Either part may be missing: "a" with the note "b" gives "a; b", and a lone part goes out without
// the separator.
std::string detail_with_note(const char* detail, const FileFacts* f) {
    std::string said = detail != nullptr ? detail : "";
    if (f != nullptr && f->note != nullptr)
        said += (said.empty() ? "" : "; ") + std::string(f->note);
    return said;
}

// Repeats the tests that report_verdict and put_line make, so a change to when a line is hidden
// has to be made here too, or facts are gathered for nothing or missing.
bool report_wants_facts(Verdict v) {
    const ReportLine& line = VERDICT_LINES[v];
    return line.before != nullptr && report_options.format == ReportFormat::JSON &&
           (report_options.hide & line.hidden_by) == 0;
}

void report_verdict(Verdict v, const MemberPath& where, const char* detail,
                    const FileFacts* facts) {
    const ReportLine& line = VERDICT_LINES[v];
    if (line.before == nullptr) return;
    ScanTally& tally = current_tally();
    ++tally.verdicts[v];
    const bool dangling_link = v == CANNOT_OPEN && dangling_link_mark;
    // Cleared whatever the verdict, so that the mark cannot pass to the next file on this thread.
    // NO_VERDICT returns above without reaching this, which is why the one who sets the mark must
    // clear it as well.
    dangling_link_mark = false;
    if (dangling_link) ++tally.dangling_links;
    put_line(line, line.hidden_by, where, detail, dangling_link, facts);
}

bool* report_dangling_link_mark() {
    // This is the address of the calling thread's own copy: a mark set through it is seen only by
    // a report_verdict on that same thread, and the pointer must not outlive the thread.
    return &dangling_link_mark;
}

void report_archive_line(ArchiveLine kind, const MemberPath& where, bool marked,
                         const char* detail) {
    const int k = static_cast<int>(kind);
    const ReportLine& line = ARCHIVE_LINES[k];
    // Counted before put_line can hide the line. The table gives MEMBER_TOO_LARGE no hide bits, so
    // an unmarked one gets HIDE_READ_ERROR below, while the other kinds use their row's bits.
    ++current_tally().archive_lines[k];
    // Padding an infected program past the limit must not silence it.
    ScanFlags hidden_by =
        kind == ArchiveLine::MEMBER_TOO_LARGE && !marked ? HIDE_READ_ERROR : line.hidden_by;
    put_line(line, hidden_by, where, detail);
}

void report_cannot_open(const char* path, const char* detail) {
    report_verdict(CANNOT_OPEN, path, detail);
}

namespace {

// Why the pattern compiler refused `spec`: it takes no byte below 0x20, and no more than 512
// codes (MAX_PATTERN_CODES) before an element.
const char* bad_format_reason(std::string_view spec) {
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and count
    // as control bytes. With no control byte found, the second reason is given by exclusion.
    for (unsigned char c : spec)
        if (c < 0x20) return "it holds a control byte";
    return "too many codes before one element (more than 512)";
}

}  // namespace

void report_bad_format(const char* spec) {
    // This report does not go through put_line, so no hide bit applies to it and reports_shown
    // stays as it is.
    ++current_tally().bad_formats;
    const char* reason = bad_format_reason(spec);
    if (report_options.format == ReportFormat::JSON) {
        std::string out = "{\"type\":\"error\",\"error\":\"bad_format\",";
        append_json_path(out, "specification", spec);
        out += ',';
        append_json_path(out, "detail", reason);
        out += "}\n";
        put_report(out);
    } else {
        // The text line names neither the specification nor the reason; the diagnostic after it,
        // sent for both formats, carries them.
        put_report("Bad Format\n");
    }
    report_diagnostic_line(spec, std::string("Bad Format: ") + reason);
}
