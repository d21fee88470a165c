#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host.h"

#if defined(__SANITIZE_THREAD__)
#define ZANKU_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZANKU_UNDER_TSAN 1
#endif
#endif

namespace {

constexpr int STOP_SIGNALS[2] = {SIGINT, SIGTERM};
struct sigaction found[2];
bool caught = false;
volatile std::sig_atomic_t stop_signal = 0;
void (*stop_now)(int) = nullptr;

extern "C" void on_stop_signal(int sig) {
    const int saved = errno;
    stop_signal = sig;
    if (stop_now) stop_now(sig);
    errno = saved;
}

}  // namespace

int processors_available() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n < 1 ? 1 : n;
}

long descriptor_limit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 64;
    constexpr rlim_t MOST = 1 << 20;
    return rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > MOST ? static_cast<long>(MOST)
                                                              : static_cast<long>(rl.rlim_cur);
}

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) != 0;
}

void stdin_binary() {}

int list_open(const char* name) {
    return std::strcmp(name, "-") == 0 ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
}

long list_read(int fd, void* buffer, unsigned n) {
    return static_cast<long>(read(fd, buffer, n));
}

bool names_fifo(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

int fifo_open(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
        close(fd);
        errno = ENXIO;
        return -1;
    }
    return fd;
}

namespace {

// An unlinked file to keep a stream in, read-write; -1 with errno.
int keep_file() {
    const int fd = open(STREAM_KEEP_DIR, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    // A file system or kernel without O_TMPFILE: the name lives only between the two calls.
    std::string name = std::string(STREAM_KEEP_DIR) + "/zankuchk-XXXXXX";
    const int made = mkostemp(name.data(), O_CLOEXEC);
    if (made >= 0) unlink(name.c_str());
    return made;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            return false;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// The kept file opened again read-only, for the checks and the reader children it is handed
// to; the read-write descriptor where that cannot be.
int read_only(int fd) {
    char magic[32];
    std::snprintf(magic, sizeof magic, "/proc/self/fd/%d", fd);
    const int again = open(magic, O_RDONLY | O_CLOEXEC);
    if (again < 0) return fd;
    close(fd);
    return again;
}

}  // namespace

KeptStream keep_stream(int fd, unsigned long long max, bool (*wait)(const void*, int),
                       const void* context) {
    KeptStream k;
    // A closed standard input: the file made next would take its number and be read.
    if (fcntl(fd, F_GETFD) < 0) {
        k.end = KeptEnd::READ_FAILED;
        k.error = errno;
        return k;
    }
    const int keep = keep_file();
    if (keep < 0) {
        k.end = KeptEnd::KEEP_FAILED;
        k.error = errno;
        return k;
    }
    static constexpr size_t CHUNK = 1 << 16;
    std::string buf(CHUNK, '\0');
    unsigned long long total = 0;
    for (;;) {
        if (!wait(context, fd)) {
            k.end = KeptEnd::STOPPED;
            break;
        }
        // A FIFO opened without waiting reads as ended until its first writer came: poll
        // waits for that writer (Linux tells a FIFO's end only after one).
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            k.end = KeptEnd::READ_FAILED;
            k.error = errno;
            break;
        }
        const ssize_t got = read(fd, buf.data(), CHUNK);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            k.end = KeptEnd::READ_FAILED;
            k.error = errno;
            break;
        }
        if (got == 0) break;
        total += static_cast<unsigned long long>(got);
        if (total > max) {
            k.end = KeptEnd::TOO_LARGE;
            break;
        }
        if (!write_all(keep, buf.data(), static_cast<size_t>(got))) {
            k.end = KeptEnd::KEEP_FAILED;
            k.error = errno;
            break;
        }
    }
    if (k.end != KeptEnd::KEPT) {
        close(keep);
        return k;
    }
    k.fd = read_only(keep);
    return k;
}

void end_by_signal(int sig) {
    std::signal(sig, SIG_DFL);
    // In the signal's own handler it is blocked until the handler returns.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
    std::_Exit(128 + sig);
}

void catch_stop_signals(void (*now)(int)) {
    if (caught) return;
    caught = true;
    stop_now = now;
#ifdef ZANKU_UNDER_TSAN
    // ThreadSanitizer's run-time (that of clang 14 at least) makes a thread's signal state at
    // its first blocking call, without a guard against a signal that comes meanwhile: that
    // signal is queued in a state of its own, which the one being made then replaces, and the
    // stop is lost. The state is made here, on the one thread the stop signals reach, before
    // they are caught.
    const struct timespec none = {0, 0};
    nanosleep(&none, nullptr);
#endif
    for (int i = 0; i < 2; ++i) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(STOP_SIGNALS[i], nullptr, &found[i]);
        if (found[i].sa_handler != SIG_IGN) sigaction(STOP_SIGNALS[i], &sa, nullptr);
    }
}

void release_stop_signals() {
    if (!caught) return;
    caught = false;
    for (int i = 0; i < 2; ++i) sigaction(STOP_SIGNALS[i], &found[i], nullptr);
    stop_now = nullptr;
}

int stop_signal_caught() {
    return stop_signal;
}

std::string host_name() {
    char name[256];
    if (gethostname(name, sizeof name) != 0) return std::string();
    name[sizeof name - 1] = '\0';
    return name;
}
