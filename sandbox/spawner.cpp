#include "sandbox/spawner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "sandbox/filter.h"

namespace {

// The child's descriptor of its socket; every other one is closed.
constexpr int CHANNEL_FD = 3;

enum class Op : uint32_t {
    SPAWN = 1,    // fork a child; the reply carries its socket
    KILL,         // kill the child `pid` (if it still runs) and wait for it
    SPAWN_ALONE,  // fork a child for one container, which it opens before its filter
};

struct Request {
    Op op;
    int32_t pid;
};

struct Reply {
    int32_t pid;          // the child's, or -1 when it could not be made
    int32_t status;       // KILL: its wait status
    int64_t max_rss_kib;  // KILL: its peak resident memory
};

// How long the spawner may take to answer: a fork, or the wait for a child it killed. One
// that takes longer (stopped, or stuck) is given up: killed, and its children with it.
constexpr int SPAWNER_PATIENCE_MS = 10000;

SandboxSettings settings;
int spawner_fd = -1;
pid_t spawner_pid = -1;
std::mutex spawner_mutex;

void close_from(unsigned first) {
    if (close_range(first, ~0U, 0) == 0) return;
    const long most = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (most > 0 ? most : 1024); ++fd) close(static_cast<int>(fd));
}

// Keeps `fd` alone open, as descriptor CHANNEL_FD.
void keep_only(int fd) {
    if (fd != CHANNEL_FD) {
        dup2(fd, CHANNEL_FD);
        close(fd);
    }
    for (int i = 0; i < CHANNEL_FD; ++i) close(i);
    close_from(CHANNEL_FD + 1);
}

// Receives one message of exactly `size` bytes and the descriptors with it (at most `most`,
// their count in *count). 0 at the end of the stream, -1 on an error or a short message.
int receive_with_fds(int sock, void* data, size_t size, int* fds, int most, int* count) {
    struct iovec iov = {data, size};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * static_cast<size_t>(most)));
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t n;
    do n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    *count = 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const int got = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < got; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + sizeof(int) * static_cast<size_t>(i), sizeof fd);
            if (*count < most)
                fds[(*count)++] = fd;
            else
                close(fd);
        }
    }
    if (n == 0) return 0;
    if (n != static_cast<ssize_t>(size) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        for (int i = 0; i < *count; ++i) close(fds[i]);
        *count = 0;
        return -1;
    }
    return 1;
}

// ---- The child ----

void on_no_memory() {
    _exit(EXIT_NO_MEMORY);
}

bool read_exactly(int fd, char* p, size_t n) {
    while (n > 0) {
        const ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The next job, its descriptors and its argument; false when the parent is gone or sent
// what is no job.
bool receive_job(JobHeader* job, int* fds, int* count, std::string* argument) {
    const int r = receive_with_fds(CHANNEL_FD, job, sizeof *job, fds, SANDBOX_MAX_PARTS, count);
    if (r <= 0 || job->argument > RECORD_MAX) return false;
    argument->resize(job->argument);
    return read_exactly(CHANNEL_FD, argument->data(), argument->size());
}

bool say_hello(SandboxWriter& out, bool filtered, const std::string& why) {
    Record hello;
    hello.type = RECORD_HELLO;
    hello.flag = filtered ? 1 : 0;
    hello.detail = why.c_str();
    return out.send(hello);
}

// ---- What a child has read ----

// The child's /proc/self/io, its count of bytes read from its container's start, and when it
// was last told.
int io_fd = -1;
SandboxWriter* progress_out = nullptr;
uint64_t read_at_start = 0;
std::chrono::steady_clock::time_point told_at;
constexpr auto TELL_EVERY = std::chrono::milliseconds(100);

uint64_t bytes_read() {
    char buf[512];
    if (io_fd < 0) return 0;
    const ssize_t n = pread(io_fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char* at = std::strstr(buf, "rchar: ");
    return at != nullptr ? std::strtoull(at + 7, nullptr, 10) : 0;
}

// A RECORD_READ appended to `frame` when one is due.
void append_due(std::string& frame) {
    if (progress_out == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - told_at < TELL_EVERY) return;
    told_at = now;
    // Without the count (no /proc), all it could have read: the parent's bound decides.
    const std::string bytes = std::to_string(io_fd < 0 ? UINT64_MAX : bytes_read() - read_at_start);
    Record r;
    r.type = RECORD_READ;
    r.detail = bytes.c_str();
    record_append(frame, r);
}

void run_job(const JobHeader& job, const int* fds, int count, const std::string& argument,
             SandboxWriter& out) {
    progress_begin(&out);
    out.set_share(job.shares > 1 && job.share < job.shares ? job.share : 0,
                  job.shares > 1 ? job.shares : 1);
    if (count > 0 && static_cast<uint32_t>(count) == job.count && settings.reader)
        settings.reader(static_cast<int>(job.kind), fds, count, argument, out);
    progress_begin(nullptr);
}

bool say_end(SandboxWriter& out) {
    Record end;
    end.type = RECORD_END;
    return out.send(end);
}

[[noreturn]] void child_main(int channel, pid_t parent, bool alone) {
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != parent) _exit(0);
    keep_only(channel);
    progress_open();
    signal(SIGPIPE, SIG_DFL);
    sandbox_limit_memory(settings.memory_limit);
    std::set_new_handler(on_no_memory);
    if (settings.prepare) settings.prepare();
    std::string why;
    const auto drop = [&] {
        sandbox_drop_privileges();
        // A change of user clears these; the parent may be gone by now.
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        if (getppid() != parent) _exit(0);
    };
    SandboxWriter out(CHANNEL_FD);
    JobHeader job;
    int fds[SANDBOX_MAX_PARTS];
    int count = 0;
    std::string argument;
    if (alone) {
        // Its one container, opened while opening files is still allowed.
        if (!receive_job(&job, fds, &count, &argument)) _exit(0);
        if (count > 0 && static_cast<uint32_t>(count) == job.count && settings.open)
            settings.open(static_cast<int>(job.kind), fds, count, argument);
        drop();
        const bool filtered = sandbox_install_filter(CHANNEL_FD, &why);
        if (!say_hello(out, filtered, why)) _exit(0);
        run_job(job, fds, count, argument, out);
        say_end(out);
        _exit(0);
    }
    drop();
    const bool filtered = sandbox_install_filter(CHANNEL_FD, &why);
    if (!say_hello(out, filtered, why)) _exit(0);
    for (;;) {
        if (!receive_job(&job, fds, &count, &argument)) _exit(0);
        run_job(job, fds, count, argument, out);
        for (int i = 0; i < count; ++i) close(fds[i]);
        if (!say_end(out)) _exit(0);
    }
}

// ---- The spawner ----

[[noreturn]] void spawner_main(int sock, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != parent) _exit(0);
    keep_only(sock);
    const pid_t self = getpid();
    std::vector<pid_t> children;
    for (;;) {
        Request q;
        int none[1];
        int count = 0;
        const int r = receive_with_fds(CHANNEL_FD, &q, sizeof q, none, 1, &count);
        for (int i = 0; i < count; ++i) close(none[i]);
        if (r <= 0) break;
        Reply a{-1, 0, 0};
        if (q.op == Op::SPAWN || q.op == Op::SPAWN_ALONE) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
                const pid_t pid = fork();
                if (pid == 0) {
                    close(pair[0]);
                    child_main(pair[1], self, q.op == Op::SPAWN_ALONE);
                }
                close(pair[1]);
                if (pid > 0) {
                    children.push_back(pid);
                    a.pid = pid;
                    if (!send_with_fds(CHANNEL_FD, &a, sizeof a, &pair[0], 1)) a.pid = -1;
                    close(pair[0]);
                    continue;
                }
                close(pair[0]);
            }
            send_with_fds(CHANNEL_FD, &a, sizeof a, nullptr, 0);
        } else if (q.op == Op::KILL) {
            bool known = false;
            for (size_t i = 0; i < children.size(); ++i)
                if (children[i] == q.pid) {
                    children[i] = children.back();
                    children.pop_back();
                    known = true;
                    break;
                }
            if (known) {
                kill(q.pid, SIGKILL);
                int status = 0;
                struct rusage ru {};
                while (wait4(q.pid, &status, 0, &ru) < 0 && errno == EINTR) {
                }
                a = Reply{q.pid, status, ru.ru_maxrss};
            }
            send_with_fds(CHANNEL_FD, &a, sizeof a, nullptr, 0);
        }
    }
    // The scan is over: no child outlives it, none is left unwaited.
    for (pid_t pid : children) kill(pid, SIGKILL);
    for (pid_t pid : children)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    _exit(0);
}

// Kills the spawner and waits for it; its children die with it (PR_SET_PDEATHSIG).
void end_spawner() {
    if (spawner_pid > 0) {
        kill(spawner_pid, SIGKILL);
        while (waitpid(spawner_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    spawner_pid = -1;
}

// Whether `fd` has something to read within the spawner's patience.
bool answered(int fd) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(SPAWNER_PATIENCE_MS);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        struct pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

bool ask_spawner(const Request& q, Reply* a, int* fd) {
    std::lock_guard<std::mutex> lock(spawner_mutex);
    if (spawner_fd < 0) return false;
    if (!send_with_fds(spawner_fd, &q, sizeof q, nullptr, 0)) return false;
    if (!answered(spawner_fd)) {
        // No answer in time: no container is read from now on, and nothing waits for ever.
        close(spawner_fd);
        spawner_fd = -1;
        end_spawner();
        return false;
    }
    int fds[1];
    int count = 0;
    const int r = receive_with_fds(spawner_fd, a, sizeof *a, fds, 1, &count);
    if (r <= 0) return false;
    if (fd) {
        *fd = count == 1 ? fds[0] : -1;
    } else if (count == 1) {
        close(fds[0]);
    }
    return true;
}

}  // namespace

bool send_with_fds(int sock, const void* data, size_t size, const int* fds, int count) {
    struct iovec iov = {const_cast<void*>(data), size};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (count > 0) {
        control.assign(CMSG_SPACE(sizeof(int) * static_cast<size_t>(count)), 0);
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(count));
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<size_t>(count));
    }
    ssize_t n;
    do n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

bool send_all(int sock, const char* p, size_t left) {
    while (left > 0) {
        const ssize_t n = ::send(sock, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void progress_open() {
    io_fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
}

void progress_begin(SandboxWriter* out) {
    progress_out = out;
    read_at_start = out != nullptr ? bytes_read() : 0;
    told_at = std::chrono::steady_clock::now();
}

void progress_append(std::string& frame) {
    append_due(frame);
}

void sandbox_tell_progress() {
    std::string frame;
    append_due(frame);
    if (!frame.empty()) send_all(CHANNEL_FD, frame.data(), frame.size());
}

bool spawner_start(const SandboxSettings& s) {
    if (spawner_fd >= 0) return true;
    settings = s;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        spawner_main(pair[1], parent);
    }
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        return false;
    }
    spawner_fd = pair[0];
    spawner_pid = pid;
    return true;
}

void spawner_finish() {
    if (spawner_fd < 0) return;
    std::lock_guard<std::mutex> lock(spawner_mutex);
    close(spawner_fd);
    spawner_fd = -1;
    // It ends its children and itself at the end of its stream; one that does not in time
    // (stopped, or stuck) is killed.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(SPAWNER_PATIENCE_MS);
    // It usually ends at once: the first looks are soon after another.
    for (useconds_t pause = 50; std::chrono::steady_clock::now() < until;
         pause = std::min<useconds_t>(pause * 2, 10000)) {
        pid_t r;
        do r = waitpid(spawner_pid, nullptr, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r != 0) {
            spawner_pid = -1;
            return;
        }
        usleep(pause);
    }
    end_spawner();
}

bool spawner_running() {
    return spawner_fd >= 0;
}

const SandboxSettings& spawner_settings() {
    return settings;
}

bool spawner_spawn(bool alone, pid_t* pid, int* fd) {
    Reply a{-1, 0, 0};
    *fd = -1;
    if (!ask_spawner(Request{alone ? Op::SPAWN_ALONE : Op::SPAWN, 0}, &a, fd) || a.pid <= 0 ||
        *fd < 0) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
        return false;
    }
    *pid = a.pid;
    return true;
}

bool spawner_kill(pid_t pid, int* status, int64_t* max_rss_kib) {
    Reply a{-1, 0, 0};
    if (!ask_spawner(Request{Op::KILL, pid}, &a, nullptr) || a.pid <= 0) return false;
    *status = a.status;
    *max_rss_kib = a.max_rss_kib;
    return true;
}
