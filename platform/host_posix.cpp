#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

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
