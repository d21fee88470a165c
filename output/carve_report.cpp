/*
 * Turns programs found at an offset inside a file into report lines and tally counts. The two
 * reporting functions raise their own counter first, then share put_line, which applies the hide
 * options, builds text or JSON and hands it to put_report. Counts go through current_tally, so a
 * capturing thread's counts and lines wait in the same buffer.
 */
#include "output/carve_report.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "output/buffer.h"
#include "output/json.h"
#include "output/lines.h"
#include "output/report.h"
#include "output/shown.h"

namespace {

void put_line(const ReportLine& line, ScanFlags hidden_by, const char* path, uint64_t offset,
              uint64_t length, const char* detail, bool mapped = false) {
    // A hidden line returns before reports_shown goes up, though the caller has already counted
    // its verdict; a mask of 0 is never hidden.
    if ((report_options.hide & hidden_by) != 0) return;
    ++current_tally().reports_shown;
    // The longest result is 3 characters, 16 hex digits and the terminator, 20 bytes; offset 4096
    // gives "@0x1000".
    char at[32];
    std::snprintf(at, sizeof at, "@0x%" PRIx64, offset);
    std::string out;
    if (report_options.format == ReportFormat::JSON) {
        out = "{\"type\":\"report\",";
        append_json_path(out, "path", std::string(path) + at);
        out += ",\"carved\":true,";
        append_json_path(out, "file", path);
        append_json_count(out, "offset", offset);
        append_json_count(out, "length", length);
        if (mapped) out += ",\"layout\":\"mapped\"";
        append_json_verdict(out, line, detail);
        out += "}\n";
    } else {
        out = line.before;
        append_shown(out, path);
        out += at;
        out += line.after;
    }
    put_report(out);
}

}  // namespace

void report_carved_verdict(Verdict v, const char* path, uint64_t offset, uint64_t length,
                           const char* detail, bool mapped) {
    const ReportLine& line = VERDICT_LINES[v];
    if (line.before == nullptr) return;
    ++current_tally().verdicts[v];
    put_line(line, line.hidden_by, path, offset, length, detail, mapped);
}

void report_carve_not_checked(const char* path, uint64_t offset, uint64_t length) {
    const int k = static_cast<int>(ArchiveLine::MEMBER_TOO_LARGE);
    ++current_tally().archive_lines[k];
    put_line(ARCHIVE_LINES[k], 0, path, offset, length, "past the carving work budget");
}

// Meant for one call per file searched: carve_searched rises by one even when there were no
// candidates.
void note_carved(const CarveCounts& counts) {
    ScanTally& t = current_tally();
    ++t.carve_searched;
    t.carve_candidates += counts.candidates;
    t.carve_not_programs += counts.not_programs;
    t.carve_not_checked += counts.not_checked;
}
