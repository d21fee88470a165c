// Where the report's bytes and counts go: standard output and scan_tally, or the buffer of
// the calling thread while it captures.
//
// Every write to standard output is flushed at once and checked: at the first one that fails
// the process ends with one line on standard error and scan_exit_status(). A thread that
// checks files for a parallel scan captures its lines and counts instead, and the main thread
// releases them in walk order.
#pragma once

#include <string>
#include <string_view>

#include "output/tally.h"

struct ReportBuffer;

// Who bounds a ReportBuffer: told after each write into it.
class ReportBufferOwner {
  public:
    virtual void wrote(ReportBuffer& b) = 0;

  protected:
    ~ReportBufferOwner() = default;
};

// The report lines and counts of some work of the scan, held back until it is its turn.
struct ReportBuffer {
    std::string bytes;     // standard output's bytes, as they would have been written
    ScanTally tally{};     // the counts, as they would have been added to scan_tally
    bool counted = false;  // whether `tally` may hold a count: most checks count nothing
    std::string last_dir;  // the last directory listed, for the progress line
    // Told after each write into the buffer, so that it can bound it; null: nothing does.
    ReportBufferOwner* owner = nullptr;
};

// From now on the calling thread's report lines and counts go to *b, or again to standard
// output and scan_tally when `b` is null. Each thread starts with null.
void report_capture(ReportBuffer* b);

// Adds b's counts to scan_tally and writes its bytes to standard output (as report_text
// does), then empties b. Called on a thread that does not capture.
void report_release(ReportBuffer& b);

// report_release of the lines of a check that has ended, on the thread a stop's handler
// names it for: the notice set by report_stop_notice is dropped once they are out, before a
// stop that came meanwhile is made.
void report_release_checked(ReportBuffer& b);

// Writes `text` to standard output as it is (the banner, the usage text).
void report_text(const char* text);

// A write to standard output that a signal interrupts is no failure: it goes on, unless
// `stop` (when set) names the signal that is to end the scan, which then ends the process as
// that signal does. POSIX only; null again stops asking.
void report_on_interrupt(int (*stop)());

// What a stop writes for a file whose check it cut short: `out` to standard output (its JSON
// object), `err` to standard error (its diagnostic line).
inline constexpr std::string_view NOT_CHECKED_WHY = "the scan was stopped";
struct StopNotice {
    std::string out;
    std::string err;
    // Or, in place of `err`, the diagnostic line made by the handler from `path` (which must
    // live while the notice is set), behind `blank` spaces that clear the progress line: made
    // for every file a single thread checks, so nothing is copied before it is needed.
    std::string_view path;
    size_t blank = 0;
};

// A scan on one thread stops in the stop signal's handler, which calls
// report_stop_from_handler; from now on each write to standard output tells it whether one is
// under way, and the stop that came during a write is acted on once it is done (POSIX only;
// false again: no more). `stop` of report_on_interrupt names the signal.
void report_stops_in_handler(bool on);

// The notice of the file the calling thread checks, for a stop in its handler; null: none.
// The notice stays unchanged while it is set.
void report_stop_notice(const StopNotice* n);

// From the stop signal's handler (async-signal-safe): writes the notice set, as much of it as
// standard output and standard error take without waiting, and returns true, after which the
// caller ends the process by the signal and nothing more is written. False while a report
// write is under way (that write acts on the stop once it is done) or once another stop did.
bool report_stop_from_handler();

// ---- Within the output module ----

// The calling thread's buffer; null when it writes to standard output.
ReportBuffer* report_buffer();

// The tally that the calling thread's counts go to.
ScanTally& current_tally();

// `bytes` to the calling thread's buffer, or out at once.
void put_report(std::string_view bytes);
