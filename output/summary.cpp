#include "output/summary.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>

#include "output/buffer.h"
#include "output/diagnostic.h"
#include "output/json.h"
#include "output/lines.h"
#include "output/progress.h"
#include "output/report.h"
#include "output/tally.h"

namespace {

// Every count of the summary in its order, with its JSON key and its name in text.
template <class Emit>
void each_count(const ScanTally& t, bool members, bool disk_images, Emit emit) {
    emit("directories", "Directories listed", t.directories_listed);
    // A special file passed over was handed to the check but never examined; counted apart
    // only when there was one, so that a scan without any sums up as it did.
    emit("files", "Files examined", t.files_examined - t.special_files);
    if (t.special_files != 0) emit("special_files", "Special files passed over", t.special_files);
    for (int v = CANNOT_OPEN; v < VERDICT_COUNT; ++v) {
        emit(VERDICT_LINES[v].json, VERDICT_LINES[v].summary, t.verdicts[v]);
        // The dangling links among the Cannot Open, where a walk met any.
        if (v == CANNOT_OPEN && t.dangling_links != 0)
            emit("dangling_links", "Dangling links", t.dangling_links);
        // The two kinds of Read Error apart, where -IgnoreSig made any of the second.
        if (v == READ_ERROR && t.unmarked_read_errors != 0)
            emit("read_error_unmarked", "Read Error of an unmarked file, past its end",
                 t.unmarked_read_errors);
    }
    // Our own JSON only: the text summary stays as it was.
    emit("not_found", nullptr, t.not_found);
    if (t.not_read != 0) emit("not_read", nullptr, t.not_read);
    if (members) {
        emit("members", "Archive members examined", t.members_examined);
        for (int k = 0; k < ARCHIVE_LINE_COUNT; ++k) {
            // Failed readers only when there were some: a scan without a fault sums up as it
            // did before archives were read apart.
            if (k == static_cast<int>(ArchiveLine::READER_FAILED) && t.archive_lines[k] == 0)
                continue;
            emit(ARCHIVE_LINES[k].json, ARCHIVE_LINES[k].summary, t.archive_lines[k]);
        }
    } else if (t.archives_not_opened != 0) {
        // Where --archives would count what it opened; only when there were some, so that a
        // scan without any sums up as before.
        emit("archives_not_opened", "Archives not opened", t.archives_not_opened);
    }
    if (disk_images) {
        emit("disk_image_files", "Disk image files examined", t.disk_image_files);
        emit("deleted_unreadable", "Deleted files not readable", t.deleted_unreadable);
        for (int k = 0; k < DISK_IMAGE_LINE_COUNT; ++k)
            if (k < DISK_IMAGE_LINE_SUMMED_WHEN_SEEN || t.disk_image_lines[k] != 0)
                emit(DISK_IMAGE_LINES[k].json, DISK_IMAGE_LINES[k].summary, t.disk_image_lines[k]);
    } else if (t.disk_images_not_opened != 0) {
        emit("disk_images_not_opened", "Disk images not opened", t.disk_images_not_opened);
    }
    // Only where --carve searched a file, so that a scan without it sums up as before.
    if (t.carve_searched != 0) {
        emit("carve_candidates", "Carving candidates", t.carve_candidates);
        emit("carve_not_programs", "Carving candidates not a program", t.carve_not_programs);
        emit("carve_not_checked", "Carving candidates past the work budget", t.carve_not_checked);
    }
}

// The run's identity, once its header is out.
bool header_written = false;
char scan_id[33] = {};

void append_now(std::string& out, const char* key) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    int64_t seconds = ns / 1000000000;
    int64_t rest = ns % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    append_json_time(out, key, seconds, static_cast<uint32_t>(rest));
}

// A list of strings, as "key":[...], or "key_bytes":[...] of base64 when one is not UTF-8.
void append_json_list(std::string& out, const char* key, const std::vector<const char*>& items) {
    bool utf8 = true;
    for (const char* i : items) utf8 = utf8 && valid_utf8(i);
    out += ",\"";
    out += key;
    out += utf8 ? "\":[" : "_bytes\":[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        if (utf8)
            append_json_string(out, items[i]);
        else
            append_base64_string(out, items[i]);
    }
    out += ']';
}

void json_summary(const ScanTally& t, bool members, bool disk_images, double seconds) {
    std::string out = "{\"type\":\"summary\"";
    if (header_written) {
        out += ",\"scan_id\":\"";
        out += scan_id;
        out += '"';
        append_now(out, "end_time");
    }
    each_count(t, members, disk_images,
               [&](const char* key, const char*, uint64_t n) { append_json_count(out, key, n); });
    char buf[64];
    std::snprintf(buf, sizeof buf, ",\"seconds\":%.3f}\n", seconds);
    put_report(out + buf);
}

void text_summary(const ScanTally& t, bool members, bool disk_images, double seconds) {
    std::string out = "\n";
    char buf[96];
    each_count(t, members, disk_images, [&](const char*, const char* name, uint64_t n) {
        if (name == nullptr) return;
        std::snprintf(buf, sizeof buf, "%s: %" PRIu64 "\n", name, n);
        out += buf;
    });
    std::snprintf(buf, sizeof buf, "Seconds: %.3f\n", seconds);
    out += buf;
    put_report(out);
}

// "2 archives", "1 disk image".
std::string counted(uint64_t n, const char* kind) {
    return std::to_string(n) + " " + kind + (n == 1 ? "" : "s");
}

// The containers checked as plain files, and the options that would have opened them.
void report_not_opened(const ScanTally& t, bool members, bool disk_images) {
    const uint64_t archives = members ? 0 : t.archives_not_opened;
    const uint64_t images = disk_images ? 0 : t.disk_images_not_opened;
    if (archives == 0 && images == 0) return;
    std::string line;
    if (archives != 0) line = counted(archives, "archive");
    if (archives != 0 && images != 0) line += " and ";
    if (images != 0) line += counted(images, "disk image");
    const bool one = archives + images == 1;
    line += one ? " was checked as a plain file; " : " were checked as plain files; ";
    if (archives != 0) line += "--archives";
    if (archives != 0 && images != 0) line += " and ";
    if (images != 0) line += "--images";
    line += archives != 0 && images != 0 ? " look inside" : " looks inside";
    report_message_line(line);
}

}  // namespace

void report_header(const ScanRun& run) {
    if (report_options.format != ReportFormat::JSON) return;
    std::random_device random;
    static const char DIGITS[] = "0123456789abcdef";
    for (int i = 0; i < 32; i += 8) {
        const uint32_t r = random();
        for (int k = 0; k < 8; ++k) scan_id[i + k] = DIGITS[(r >> (4 * k)) & 15];
    }
    std::string out = "{\"type\":\"header\",";
    append_json_path(out, "version", run.version);
    out += ",\"scan_id\":\"";
    out += scan_id;
    out += '"';
    append_now(out, "start_time");
    append_json_list(out, "command_line", run.command_line);
    out += ',';
    append_json_path(out, "host", run.host);
    out += ",\"options\":{" + run.options + "}}\n";
    header_written = true;
    put_report(out);
}

void report_end(double seconds, bool text, bool members, bool disk_images) {
    progress_clear();
    if (report_options.format == ReportFormat::JSON)
        json_summary(scan_tally, members, disk_images, seconds);
    else if (text)
        text_summary(scan_tally, members, disk_images, seconds);
    report_not_opened(scan_tally, members, disk_images);
}
