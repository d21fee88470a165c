/*
 * Builds messages about unusable input and unchecked files for two destinations. JSON objects go
 * through put_report and so keep their place among captured report lines, while lines for standard
 * error go out at once through put_diagnostic_line, even on a capturing thread. The messages
 * option silences standard error only. not_checked_notice fills a StopNotice, which
 * report_not_checked writes at once and report_stop_from_handler can write later.
 */
#include "output/diagnostic.h"

#include <cstdio>
#include <string>

#include "output/buffer.h"
#include "output/json.h"
#include "output/progress.h"
#include "output/report.h"
#include "output/shown.h"

namespace {

void append_diagnostic_line(std::string& line, std::string_view what, std::string_view why,
                            std::string_view hint = {}) {
    line += "zankuchk: ";
    append_shown(line, what);
    line += ": ";
    append_shown(line, why);
    if (!hint.empty()) {
        line += " (";
        append_shown(line, hint);
        line += ')';
    }
    line += '\n';
}

void put_diagnostic_line(const std::string& line) {
    progress_clear();
    // Standard error is not the report: a failed write there ends nothing.
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

// `text` is added without append_shown, unlike the parts of a diagnostic line, so the caller
// answers for control bytes in it.
void report_message_line(std::string_view text) {
    if (!report_options.messages) return;
    std::string line = "zankuchk: ";
    line += text;
    line += '\n';
    put_diagnostic_line(line);
}

void report_diagnostic_line(std::string_view what, std::string_view why, std::string_view hint) {
    if (!report_options.messages) return;
    std::string line;
    append_diagnostic_line(line, what, why, hint);
    put_diagnostic_line(line);
}

void report_diagnostic(const char* error, const char* key, std::string_view subject,
                       std::string_view what, std::string_view why, std::string_view hint) {
    if (report_options.format == ReportFormat::JSON) {
        std::string out = "{\"type\":\"error\",\"error\":\"";
        // Added without escaping, so `error` must hold no quote, backslash or control byte.
        out += error;
        out += "\",";
        append_json_path(out, key, subject);
        if (!why.empty()) {
            out += ',';
            append_json_path(out, "detail", why);
        }
        out += "}\n";
        put_report(out);
    }
    report_diagnostic_line(what, why, hint);
}

void not_checked_notice(std::string_view path, StopNotice* n, bool deferred) {
    constexpr std::string_view WHY = NOT_CHECKED_WHY;
    n->out.clear();
    if (report_options.format == ReportFormat::JSON) {
        n->out = "{\"type\":\"not_checked\",";
        append_json_path(n->out, "path", path);
        n->out += ',';
        append_json_path(n->out, "detail", WHY);
        n->out += "}\n";
    }
    n->err.clear();
    // The null data pointer makes the stop handler write `err`, which stays empty when messages
    // are off; a path left from an earlier file would be named instead.
    n->path = {};
    if (!report_options.messages) return;
    if (deferred) {
        n->path = path;
        n->blank = progress_width();
        return;
    }
    progress_append_blank(n->err);
    n->err += "zankuchk: \"";
    append_shown(n->err, path);
    n->err += "\" was not checked: ";
    n->err += WHY;
    n->err += '\n';
}

void report_not_checked(std::string_view path) {
    StopNotice n;
    not_checked_notice(path, &n);
    // In the text format `out` is empty and the report gets nothing.
    if (!n.out.empty()) put_report(n.out);
    if (!n.err.empty()) put_diagnostic_line(n.err);
}
