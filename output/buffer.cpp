#include "output/buffer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <limits.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <atomic>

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

#ifndef _WIN32
// For a scan that stops in the stop signal's handler: whether a write to standard output is
// under way, so that the handler neither writes into a line nor cuts one off.
enum WriteState : int { IDLE, WRITING, STOPPING };
std::atomic<int> write_state{IDLE};
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<const void*>::is_always_lock_free,
              "a signal's handler uses them");
bool stops_in_handler = false;
std::atomic<const StopNotice*> stop_notice{nullptr};

// Ends the process as the stop signal `sig` would have without a handler.
[[noreturn]] void end_by(int sig) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);
}

// As much of `s` as `fd` takes without waiting, in pieces a pipe takes whole once it polls
// writable; false once it takes no more.
bool write_at_once(int fd, std::string_view s) {
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
        struct pollfd w = {fd, POLLOUT, 0};
        if (poll(&w, 1, 0) != 1 || (w.revents & POLLOUT) == 0) return false;
        const ssize_t n = write(fd, p, left < PIPE_BUF ? left : PIPE_BUF);
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The diagnostic line of a deferred notice, as not_checked_notice would have made it, built
// on the stack a piece at a time: the handler may not allocate.
void write_line_at_once(int fd, const StopNotice& n) {
    char piece[PIPE_BUF];
    size_t used = 0;
    bool open = true;
    const auto put = [&](char c) {
        piece[used++] = c;
        if (used == sizeof piece) {
            open = open && write_at_once(fd, std::string_view(piece, used));
            used = 0;
        }
    };
    const auto put_all = [&](std::string_view s) {
        for (const char c : s) put(c);
    };
    if (n.blank != 0) {
        put('\r');
        for (size_t i = 0; i < n.blank; ++i) put(' ');
        put('\r');
    }
    put_all("zankuchk: \"");
    for (const char c : n.path) {
        const auto u = static_cast<unsigned char>(c);
        put(u < 0x20 || u == 0x7F ? '?' : c);
    }
    put_all("\" was not checked: ");
    put_all(NOT_CHECKED_WHY);
    put('\n');
    if (open && used != 0) write_at_once(fd, std::string_view(piece, used));
}
#endif

// Out at once, so that a scan that is killed keeps every line it found. `ends_check`: the
// bytes are the last of the check that the stop notice names, which goes with them.
void write_out(std::string_view bytes, bool ends_check = false) {
    progress_clear();
#ifdef _WIN32
    (void)ends_check;
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0)
        write_failed(errno != 0 ? errno : EIO);
#else
    if (stops_in_handler) {
        // Not IDLE: a handler on another thread is ending the process.
        for (int idle = IDLE; !write_state.compare_exchange_strong(idle, WRITING); idle = IDLE)
            pause();
    }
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
        // The signal that stopped the scan, here with standard output blocked: it ends the
        // process at once.
        if (const int sig = interrupt_stop ? interrupt_stop() : 0) end_by(sig);
    }
    if (stops_in_handler) {
        if (ends_check) stop_notice.store(nullptr);
        write_state.store(IDLE);
        // A stop whose handler came during the write.
        const int sig = interrupt_stop ? interrupt_stop() : 0;
        if (sig != 0 && report_stop_from_handler()) end_by(sig);
    }
#endif
}

}  // namespace

ReportBuffer* report_buffer() {
    return capture;
}

ScanTally& current_tally() {
    if (!capture) return scan_tally;
    capture->counted = true;
    return capture->tally;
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

#ifdef _WIN32
void report_stops_in_handler(bool) {}

void report_stop_notice(const StopNotice*) {}

bool report_stop_from_handler() {
    return false;
}
#else
void report_stops_in_handler(bool on) {
    stops_in_handler = on;
    if (!on) stop_notice.store(nullptr);
}

void report_stop_notice(const StopNotice* n) {
    stop_notice.store(n);
}

bool report_stop_from_handler() {
    int idle = IDLE;
    if (!write_state.compare_exchange_strong(idle, STOPPING)) return false;
    if (const StopNotice* n = stop_notice.load()) {
        write_at_once(STDOUT_FILENO, n->out);
        if (n->path.data() != nullptr)
            write_line_at_once(STDERR_FILENO, *n);
        else
            write_at_once(STDERR_FILENO, n->err);
    }
    return true;
}
#endif

void report_capture(ReportBuffer* b) {
    capture = b;
}

namespace {

void release(ReportBuffer& b, bool ends_check) {
    if (b.counted) {
        scan_tally += b.tally;
        b.tally = ScanTally{};
        b.counted = false;
    }
    // The scan on one thread draws the line as the walk reaches each file, as it did before it
    // held a check's lines.
    if (!ends_check && b.last_dir.empty())
        progress_tick();
    else if (!ends_check)
        progress_tick_in(b.last_dir);
    b.last_dir.clear();
    // The counts first: should this write fail, the status is the one a one-thread scan
    // gives at the same line.
    if (!b.bytes.empty())
        write_out(b.bytes, ends_check);
    else if (ends_check)
        report_stop_notice(nullptr);
    b.bytes.clear();
}

}  // namespace

void report_release(ReportBuffer& b) {
    release(b, false);
}

void report_release_checked(ReportBuffer& b) {
    release(b, true);
}
