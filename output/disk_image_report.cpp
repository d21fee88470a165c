// The report lines of files in disk images and of what kept part of a disk image from being
// read (--images).
#include <string>

#include "output/buffer.h"
#include "output/json.h"
#include "output/lines.h"
#include "output/report.h"
#include "output/shown.h"

const ReportLine DISK_IMAGE_LINES[DISK_IMAGE_LINE_COUNT] = {
    /* DISK_IMAGE_NOT_READ  */
    {"\"", "\"  Disk Image Not Readable\n", HIDE_READ_ERROR, "disk_image_not_readable",
     "Disk Image Not Readable"},
    /* FILE_SYSTEM_NOT_READ */
    {"\"", "\"  File System Not Readable\n", HIDE_READ_ERROR, "file_system_not_readable",
     "File System Not Readable"},
    /* VOLUME_NOT_READ      */
    {"\"", "\"  Volume Not Opened\n", HIDE_READ_ERROR, "volume_not_opened", "Volume Not Opened"},
    /* DIRECTORY_NOT_READ   */
    {"\"", "\"  Damaged Directory\n", HIDE_READ_ERROR, "damaged_directory", "Damaged Directory"},
    /* DISK_LIMITS_REACHED  */
    {"\"", "\"  Disk Image Limits Reached\n", HIDE_READ_ERROR, "disk_image_limits_reached",
     "Disk Image Limits Reached"},
    /* DIRECTORY_DEEP       */
    {"\"", "\"  Directory Nested Too Deep\n", HIDE_READ_ERROR, "directory_too_deep",
     "Directory Nested Too Deep"},
    /* DISK_IMAGE_DEEP      */
    {"\"", "\"  Disk Image Nested Too Deep\n", HIDE_READ_ERROR, "disk_image_too_deep",
     "Disk Image Nested Too Deep"},
    /* SEGMENT_NOT_READ     */
    {"\"", "\"  Segment Not Readable\n", HIDE_READ_ERROR, "segment_not_readable",
     "Segments not readable"},
    /* SEGMENT_ALONE        */
    {"\"", "\"  Segment Without Its Disk Image\n", HIDE_READ_ERROR, "segment_without_disk_image",
     "Segments without their disk image"},
    /* DIRECTORY_LISTED     */
    {"\"", "\"  Directory Already Listed\n", HIDE_READ_ERROR, "directory_already_listed",
     "Directories already listed"},
};

namespace {

// A path inside a disk image as text shows it: control bytes and each unpaired UTF-16
// surrogate (which an NTFS name that is not valid UTF-16 carries as WTF-8) as '?'.
void append_shown_inside(std::string& out, const char* inside) {
    const size_t from = out.size();
    append_shown(out, inside);
    size_t w = from;
    for (size_t r = from; r < out.size();) {
        const auto b = [&](size_t i) { return static_cast<unsigned char>(out[i]); };
        if (b(r) == 0xED && r + 2 < out.size() && (b(r + 1) & 0xE0) == 0xA0 &&
            (b(r + 2) & 0xC0) == 0x80) {
            out[w++] = '?';
            r += 3;
        } else {
            out[w++] = out[r++];
        }
    }
    out.resize(w);
}

void append_path(std::string& out, const DiskImagePath& where, bool shown) {
    for (int i = 0; i < where.image_count; ++i) {
        if (i > 0) out += "//";
        if (shown)
            append_shown(out, where.images[i]);
        else
            out += where.images[i];
    }
    if (*where.inside == '\0') return;
    out += "//";
    if (shown)
        append_shown_inside(out, where.inside);
    else
        out += where.inside;
}

// A report object (or one of `type`) with the chain of disk images and, for a file, where it
// sits in the last; `verdict` null for none.
void json_line(std::string& out, const char* verdict, const DiskImagePath& where,
               const char* detail, const char* type = "report") {
    std::string path;
    append_path(path, where, false);
    out = "{\"type\":\"";
    out += type;
    out += "\",";
    append_json_path(out, "path", path);
    // One form for the whole list, so that its items stay in step.
    bool utf8 = true;
    for (int i = 0; i < where.image_count; ++i) utf8 = utf8 && valid_utf8(where.images[i]);
    out += utf8 ? ",\"disk_image\":[" : ",\"disk_image_bytes\":[";
    for (int i = 0; i < where.image_count; ++i) {
        if (i > 0) out += ',';
        if (utf8)
            append_json_string(out, where.images[i]);
        else
            append_base64_string(out, where.images[i]);
    }
    out += ']';
    if (where.partition >= 0) {
        out += ",\"partition\":{\"index\":" + std::to_string(where.partition);
        append_json_count(out, "start", where.partition_start);
        if (where.file_system != nullptr) {
            out += ',';
            append_json_path(out, "file_system", where.file_system);
        }
        out += '}';
    }
    if (where.is_file) {
        out += ',';
        append_json_path(out, "file", where.inside);
        append_json_count(out, "inode", where.inode);
        out += where.deleted ? ",\"deleted\":true" : ",\"deleted\":false";
        if (where.stream != nullptr) {
            out += ',';
            append_json_path(out, "stream", where.stream);
        }
    } else if (verdict == nullptr) {
        // A deleted file not read: where it was, all that is known of it.
        out += ',';
        append_json_path(out, "file", where.inside);
        out += ",\"deleted\":true";
    }
    if (where.carved) {
        out += ",\"carved\":true";
        append_json_count(out, "offset", where.carved_offset);
        append_json_count(out, "length", where.carved_length);
        if (where.carved_block != UINT64_MAX) append_json_count(out, "block", where.carved_block);
        if (where.carved_mapped) out += ",\"layout\":\"mapped\"";
    }
    if (verdict != nullptr) {
        out += ",\"verdict\":\"";
        out += verdict;
        out += '"';
    }
    const std::string said = detail_with_note(detail, where.facts);
    if (!said.empty()) {
        out += ',';
        append_json_path(out, "detail", said);
    }
    if (where.is_file && where.facts != nullptr) append_json_facts(out, *where.facts, where.inode);
    out += "}\n";
}

void put_line(const ReportLine& line, const DiskImagePath& where, const char* detail) {
    if ((report_options.hide & line.hidden_by) != 0) return;
    ++current_tally().reports_shown;
    std::string out;
    if (report_options.format == ReportFormat::JSON) {
        json_line(out, line.json, where, detail);
    } else {
        out = line.before;
        append_path(out, where, true);
        out += line.after;
    }
    put_report(out);
}

}  // namespace

void report_disk_image_verdict(Verdict v, const DiskImagePath& where, const char* detail) {
    const ReportLine& line = VERDICT_LINES[v];
    if (line.before == nullptr) return;
    ++current_tally().verdicts[v];
    put_line(line, where, detail);
}

void report_deleted_unreadable(const DiskImagePath& where, const char* detail) {
    if (report_options.format != ReportFormat::JSON) return;
    std::string out;
    json_line(out, nullptr, where, detail, "deleted_not_readable");
    put_report(out);
}

void report_disk_image_line(DiskImageLine kind, const DiskImagePath& at, const char* detail) {
    ReportLine line = DISK_IMAGE_LINES[kind];
    // A set's segment is named as a file beside the set's first (its name in `inside`).
    DiskImagePath where = at;
    std::string segment;
    const char* segment_path = nullptr;
    if (kind == SEGMENT_NOT_READ && at.image_count == 1 && *at.inside != '\0') {
        const std::string first = at.images[0];
        const size_t slash = first.rfind('/');
        segment =
            (slash == std::string::npos ? std::string() : first.substr(0, slash + 1)) + at.inside;
        segment_path = segment.c_str();
        where = DiskImagePath{&segment_path, 1, ""};
    }
    ++current_tally().disk_image_lines[kind];
    // The text names the kind of volume, one of the reader's own few words.
    std::string after;
    if (kind == VOLUME_NOT_READ && detail != nullptr && *detail != '\0') {
        after = std::string("\"  Volume Not Opened (") + detail + ")\n";
        line.after = after.c_str();
    }
    // A directory met again names where it was listed: a path of the same disk image.
    std::string listed;
    if (kind == DIRECTORY_LISTED && detail != nullptr && *detail != '\0') {
        DiskImagePath first = where;
        first.inside = detail;
        after = "\"  Directory Already Listed As \"";
        append_path(after, first, true);
        after += "\"\n";
        line.after = after.c_str();
        append_path(listed, first, false);
        detail = listed.c_str();
    }
    put_line(line, where, detail);
}
