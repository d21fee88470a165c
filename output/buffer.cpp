#include "output/buffer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output/exit_status.h"
#include "output/progress.h"

namespace {

// Null on every thread that writes its lines itself.
thread_local ReportBuffer* capture = nullptr;

[[noreturn]] void write_failed(int err) {
    scan_tally.write_failed = true;
    progress_clear();
    std::fprintf(stderr, "zankuchk: cannot write the report: %s\n", std::strerror(err));
    std::fflush(stderr);
    // No exit handlers: they would only try the same write again.
    std::_Exit(scan_exit_status());
}

// Out at once, so that a scan that is killed keeps every line it found.
void write_out(std::string_view bytes) {
    progress_clear();
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0)
        write_failed(errno != 0 ? errno : EIO);
}

}  // namespace

ReportBuffer* report_buffer() {
    return capture;
}

ScanTally& current_tally() {
    return capture ? capture->tally : scan_tally;
}

void put_report(std::string_view bytes) {
    if (capture) {
        capture->bytes.append(bytes);
        if (capture->overflow) capture->overflow(*capture);
        return;
    }
    write_out(bytes);
}

void report_text(const char* text) {
    put_report(text);
}

void report_capture(ReportBuffer* b) {
    capture = b;
}

void report_release(ReportBuffer& b) {
    scan_tally += b.tally;
    b.tally = ScanTally{};
    if (b.last_dir.empty())
        progress_tick();
    else
        progress_tick_in(b.last_dir);
    b.last_dir.clear();
    // The counts first: should this write fail, the status is the one a one-thread scan
    // gives at the same line.
    if (!b.bytes.empty()) write_out(b.bytes);
    b.bytes.clear();
}
