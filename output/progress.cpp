/*
 * Keeps one line on standard error, rewritten in place by starting with a carriage return and
 * ending without a newline. progress_tick checks the time and calls progress_draw, which takes its
 * counts from scan_tally; progress_tick_in stores the directory first. progress.shown ties drawing
 * to clearing: it holds the width that must be blanked.
 */
#include "output/progress.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "output/report.h"
#include "output/shown.h"
#include "output/tally.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto PROGRESS_PERIOD = std::chrono::milliseconds(250);
constexpr size_t PROGRESS_DIR_MAX = 40;  // the tail of the directory shown

struct Progress {
    // Taken when the program's statics are initialized, so files/s is an average since then and
    // the first draw waits a full period.
    Clock::time_point start = Clock::now();
    Clock::time_point next = start + PROGRESS_PERIOD;
    std::string dir;
    size_t shown = 0;  // length of the line on the terminal, 0 when none
} progress;

void progress_draw(Clock::time_point now) {
    progress.next = now + PROGRESS_PERIOD;
    double seconds = std::chrono::duration<double>(now - progress.start).count();
    const ScanTally& t = scan_tally;
    char head[160];
    std::snprintf(head, sizeof head,
                  "%" PRIu64 " files, %" PRIu64 " directories, %" PRIu64 " reports, %.0f files/s",
                  t.files_examined, t.directories_listed, t.reports_shown,
                  seconds > 0 ? static_cast<double>(t.files_examined) / seconds : 0.0);
    std::string line = "\r";
    line += head;
    if (!progress.dir.empty()) {
        line += ", ";
        const std::string& d = progress.dir;
        if (d.size() > PROGRESS_DIR_MAX) {
            line += "...";
            append_shown(line, std::string_view(d).substr(d.size() - PROGRESS_DIR_MAX));
        } else {
            append_shown(line, d);
        }
    }
    size_t width = line.size() - 1;
    // A shorter line must cover the tail of a longer one before it: after 60 characters, a line of
    // 45 gets 15 spaces, and shown stays 60.
    if (width < progress.shown) line.append(progress.shown - width, ' ');
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    progress.shown = width > progress.shown ? width : progress.shown;
}

}  // namespace

void progress_tick() {
    if (!report_options.progress) return;
    Clock::time_point now = Clock::now();
    if (now >= progress.next) progress_draw(now);
}

void progress_tick_in(std::string_view dir) {
    if (!report_options.progress) return;
    // A copy, so later redraws do not depend on the caller's text still being there.
    progress.dir = dir;
    progress_tick();
}

// Leaves progress.shown alone, since the text is only prepared here, not written; progress_clear
// resets it after writing.
void progress_append_blank(std::string& out) {
    if (progress.shown == 0) return;
    // Spaces rather than an erase sequence: a Windows console may not know one.
    out += '\r';
    out.append(progress.shown, ' ');
    out += '\r';
}

size_t progress_width() {
    return progress.shown;
}

void progress_clear() {
    if (progress.shown == 0) return;
    std::string blank;
    progress_append_blank(blank);
    std::fputs(blank.c_str(), stderr);
    std::fflush(stderr);
    progress.shown = 0;
}
