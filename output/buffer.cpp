#include "output/buffer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <unistd.h>
#endif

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

int (*interrupt_stop)() = nullptr;

// Out at once, so that a scan that is killed keeps every line it found.
void write_out(std::string_view bytes) {
    progress_clear();
#ifdef _WIN32
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0)
        write_failed(errno != 0 ? errno : EIO);
#else
    // Straight to the descriptor: after an interrupted write stdio could not say what was
    // written.
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = write(STDOUT_FILENO, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || errno != EINTR) write_failed(n == 0 ? EIO : errno);
        if (const int sig = interrupt_stop ? interrupt_stop() : 0) {
            // The signal that stopped the scan, here with standard output blocked: it ends
            // the process as it would have without a handler.
            std::signal(sig, SIG_DFL);
            std::raise(sig);
            std::_Exit(128 + sig);
        }
    }
#endif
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
        if (capture->owner) capture->owner->wrote(*capture);
        return;
    }
    write_out(bytes);
}

void report_text(const char* text) {
    put_report(text);
}

void report_on_interrupt(int (*stop)()) {
    interrupt_stop = stop;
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
