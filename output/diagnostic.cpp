#include "output/diagnostic.h"

#include <cstdio>
#include <string>

#include "output/buffer.h"
#include "output/json.h"
#include "output/progress.h"
#include "output/report.h"
#include "output/shown.h"

namespace {

// `line` after "zankuchk: " on standard error.
void put_message(const std::string& line) {
    progress_clear();
    // Standard error is not the report: a failed write there ends nothing.
    std::fputs(("zankuchk: " + line + '\n').c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

void report_diagnostic_line(std::string_view what, std::string_view why, std::string_view hint) {
    if (!report_options.messages) return;
    std::string line;
    append_shown(line, what);
    line += ": ";
    append_shown(line, why);
    if (!hint.empty()) {
        line += " (";
        append_shown(line, hint);
        line += ')';
    }
    put_message(line);
}

void report_message_line(std::string_view text) {
    if (report_options.messages) put_message(std::string(text));
}

void report_diagnostic(const char* error, const char* key, std::string_view subject,
                       std::string_view what, std::string_view why, std::string_view hint) {
    if (report_options.format == ReportFormat::JSON) {
        std::string out = "{\"type\":\"error\",\"error\":\"";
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
