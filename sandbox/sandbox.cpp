#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "sandbox/filter.h"

namespace {

// The child's descriptor of its socket; every other one is closed.
constexpr int CHANNEL_FD = 3;
// A child whose allocation in our own code failed ends with this status.
constexpr int EXIT_NO_MEMORY = 120;
// The parent's time limit for one container: a floor, and time in proportion to its size.
constexpr uint64_t BYTES_PER_SECOND = uint64_t{4} << 20;
// How long a new child may take to say it is ready.
constexpr auto HELLO_TIME = std::chrono::seconds(10);
constexpr size_t READ_CHUNK = 64 * 1024;
// Once a container has sent this many records, the parent reads them in batches: it waits a
// little before each wait on the socket, so that the child's sends meanwhile find no one to
// wake (a wake-up costs the child more than the send itself). The wait grows with the time the
// container has taken, a 32nd of it up to 1 ms, so that what it adds to a container's end stays
// small beside its reading; a container of a few records is not held back at all.
constexpr uint64_t COALESCE_AFTER = 64;
constexpr auto COALESCE_MOST = std::chrono::microseconds(1000);

using Clock = std::chrono::steady_clock;

// Before the parent waits on a child that has sent `records` of a container begun at `start`.
void coalesce(uint64_t records, Clock::time_point start) {
    if (records < COALESCE_AFTER) return;
    const auto taken = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    std::this_thread::sleep_for(std::min(COALESCE_MOST, taken / 32));
}

// ---- Between the scanning process and the spawner ----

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

SandboxSettings settings;
int spawner_fd = -1;
pid_t spawner_pid = -1;
std::mutex spawner_mutex;
std::atomic<bool> warned{false};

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

struct Job {
    uint32_t kind;
    uint32_t count;     // descriptors sent with it
    uint32_t argument;  // bytes of the argument that follow it on the stream
    uint16_t share;     // which of `shares` children reading it together this one is
    uint16_t shares;
    uint64_t size;
};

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
bool receive_job(Job* job, int* fds, int* count, std::string* argument) {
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

void run_job(const Job& job, const int* fds, int count, const std::string& argument,
             SandboxWriter& out) {
    out.set_share(job.shares > 1 && job.share < job.shares ? job.share : 0,
                  job.shares > 1 ? job.shares : 1);
    if (count > 0 && static_cast<uint32_t>(count) == job.count && settings.reader)
        settings.reader(static_cast<int>(job.kind), fds, count, argument, out);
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
    signal(SIGPIPE, SIG_DFL);
    sandbox_limit_memory(settings.memory_limit);
    std::set_new_handler(on_no_memory);
    if (settings.prepare) settings.prepare();
    std::string why;
    SandboxWriter out(CHANNEL_FD);
    Job job;
    int fds[SANDBOX_MAX_PARTS];
    int count = 0;
    std::string argument;
    if (alone) {
        // Its one container, opened while opening files is still allowed.
        if (!receive_job(&job, fds, &count, &argument)) _exit(0);
        if (count > 0 && static_cast<uint32_t>(count) == job.count && settings.open)
            settings.open(static_cast<int>(job.kind), fds, count, argument);
        const bool filtered = sandbox_install_filter(CHANNEL_FD, &why);
        if (!say_hello(out, filtered, why)) _exit(0);
        run_job(job, fds, count, argument, out);
        say_end(out);
        _exit(0);
    }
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

bool ask_spawner(const Request& q, Reply* a, int* fd) {
    std::lock_guard<std::mutex> lock(spawner_mutex);
    if (spawner_fd < 0) return false;
    if (!send_with_fds(spawner_fd, &q, sizeof q, nullptr, 0)) return false;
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

// ---- The scanning thread's child ----

struct Child {
    pid_t pid = -1;
    int fd = -1;
    std::string in;  // bytes received and not yet decoded
    ~Child() {
        if (fd >= 0) close(fd);
    }
};

thread_local Child child;

enum class Got : uint8_t { FRAME, END_OF_STREAM, TIME_OUT, TOO_LONG };

// The next frame's payload into *payload, waiting until `deadline`.
// `records` and `start`: the container's so far, for coalesce.
Got next_frame(Child& c, Clock::time_point deadline, std::string* payload, uint64_t records = 0,
               Clock::time_point start = {}) {
    for (;;) {
        if (c.in.size() >= 4) {
            uint32_t n = 0;
            for (int i = 0; i < 4; ++i)
                n |= static_cast<uint32_t>(static_cast<unsigned char>(c.in[i])) << (8 * i);
            if (n > RECORD_MAX) return Got::TOO_LONG;
            if (c.in.size() >= 4 + size_t{n}) {
                payload->assign(c.in, 4, n);
                c.in.erase(0, 4 + size_t{n});
                return Got::FRAME;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Got::TIME_OUT;
        coalesce(records, start);
        struct pollfd p = {c.fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) continue;
        char buf[READ_CHUNK];
        const ssize_t got = read(c.fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return Got::END_OF_STREAM;
        c.in.append(buf, static_cast<size_t>(got));
    }
}

// Ends the child and says why it failed, from its wait status where the parent saw no cause.
std::string end_child(Child& c, const char* cause) {
    Reply a{-1, 0, 0};
    const bool waited =
        c.pid > 0 && ask_spawner(Request{Op::KILL, c.pid}, &a, nullptr) && a.pid > 0;
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.pid = -1;
    c.in.clear();
    if (cause) return cause;
    if (!waited) return "exited without finishing";
    const int status = a.status;
    const uint64_t rss = static_cast<uint64_t>(a.max_rss_kib) * 1024;
    const bool near_limit = settings.memory_limit != 0 && sandbox_memory_limit_built() &&
                            rss >= settings.memory_limit / 4 * 3;
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == EXIT_NO_MEMORY ? "memory limit" : "exited without finishing";
    if (!WIFSIGNALED(status)) return "exited without finishing";
    const int sig = WTERMSIG(status);
    if (sig == SIGSYS) return "forbidden system call";
    // Out of address space, a parser dies on the allocation it did not check.
    if (near_limit) return "memory limit";
    const char* name = sigabbrev_np(sig);
    if (name) return std::string("signal SIG") + name;
    return "signal " + std::to_string(sig);
}

bool spawn_child(Child& c, Op op) {
    Reply a{-1, 0, 0};
    int fd = -1;
    if (!ask_spawner(Request{op, 0}, &a, &fd) || a.pid <= 0 || fd < 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    c.pid = a.pid;
    c.fd = fd;
    return true;
}

// The child's word that it is ready, by `deadline`; *unfiltered gets the reason the first
// child without its filter gives. False (the child ended) when it does not come.
bool hear_hello(Child& c, Clock::time_point deadline, std::string* unfiltered) {
    std::string payload;
    Record r;
    if (next_frame(c, deadline, &payload) != Got::FRAME ||
        !record_decode(payload.data(), payload.size(), &r) || r.type != RECORD_HELLO) {
        end_child(c, "");
        return false;
    }
    if (r.flag == 0 && sandbox_filter_built() && !warned.exchange(true))
        *unfiltered = r.detail[0] != '\0' ? r.detail : "refused";
    return true;
}

// A child for this thread, ready for a container; false when none could be made.
bool ensure_child(Child& c, std::string* unfiltered) {
    if (c.fd >= 0) return true;
    return spawn_child(c, Op::SPAWN) && hear_hello(c, Clock::now() + HELLO_TIME, unfiltered);
}

// The job and its argument, on the child's stream.
bool send_job(Child& c, const SandboxJob& j, int share = 0, int shares = 1) {
    const Job job{static_cast<uint32_t>(j.kind),
                  static_cast<uint32_t>(j.count),
                  static_cast<uint32_t>(j.argument.size()),
                  static_cast<uint16_t>(share),
                  static_cast<uint16_t>(shares),
                  j.size};
    if (!send_with_fds(c.fd, &job, sizeof job, j.fds, j.count)) return false;
    const char* p = j.argument.data();
    size_t left = j.argument.size();
    while (left > 0) {
        const ssize_t n = ::send(c.fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The child's records until its end record, each handed to `relay`.
// A child reading alone says hello first, once it has opened the container.
SandboxRead relay_records(Child& c, Clock::time_point deadline, uint64_t max_records,
                          SandboxRelay relay, void* context, SandboxRead result,
                          bool hello_first = false) {
    std::string payload;
    uint64_t records = 0;
    const auto start = Clock::now();
    for (bool first = true;; first = false) {
        const Got got = next_frame(c, deadline, &payload, records, start);
        const char* cause = nullptr;
        Record r;
        if (got == Got::TIME_OUT) {
            cause = "time limit";
        } else if (got == Got::TOO_LONG) {
            cause = "record too long";
        } else if (got == Got::FRAME) {
            if (!record_decode(payload.data(), payload.size(), &r)) {
                cause = "record that does not parse";
            } else if (r.type == RECORD_HELLO) {
                if (!(first && hello_first)) {
                    cause = "record that does not parse";
                } else {
                    if (r.flag == 0 && sandbox_filter_built() && !warned.exchange(true))
                        result.unfiltered = r.detail[0] != '\0' ? r.detail : "refused";
                    continue;
                }
            } else if (first && hello_first) {
                cause = "record that does not parse";
            } else if (r.type == RECORD_END) {
                if (!c.in.empty()) end_child(c, "");
                return result;
            } else if (++records > max_records) {
                cause = "too many records";
            } else if (!relay(context, r)) {
                cause = "record that does not parse";
            } else {
                continue;
            }
        }
        result.end = SandboxEnd::FAULT;
        result.detail = end_child(c, cause);
        return result;
    }
}

Clock::time_point deadline_for(uint64_t size) {
    return Clock::now() + std::chrono::milliseconds(settings.time_floor_ms) +
           std::chrono::seconds(size / BYTES_PER_SECOND);
}

SandboxRead cannot_start(SandboxRead result) {
    result.end = SandboxEnd::FAULT;
    result.detail = "cannot start the reader";
    return result;
}

// A container read by a fresh child of its own, which ends with it.
SandboxRead read_alone(const SandboxJob& job, uint64_t max_records, SandboxRelay relay,
                       void* context) {
    SandboxRead result;
    Child c;
    if (!spawn_child(c, Op::SPAWN_ALONE)) return cannot_start(result);
    // Its open is the reading's first part: the one time limit covers both.
    const auto deadline = deadline_for(job.size);
    if (!send_job(c, job)) {
        end_child(c, "");
        return cannot_start(result);
    }
    result = relay_records(c, deadline, max_records, relay, context, result, true);
    // Done or not, it is waited for.
    if (c.fd >= 0) end_child(c, "");
    return result;
}

}  // namespace

bool SandboxWriter::at(uint64_t position, bool held) {
    const std::string p = std::to_string(position);
    Record r;
    r.type = RECORD_AT;
    r.detail = p.c_str();
    return held ? hold(r) : send(r);
}

bool SandboxWriter::hold(const Record& r) {
    return record_append(held_, r);
}

bool SandboxWriter::send(const Record& r) {
    frame_.clear();
    frame_.swap(held_);
    if (!record_append(frame_, r)) return false;
    const char* p = frame_.data();
    size_t left = frame_.size();
    while (left > 0) {
        const ssize_t n = ::send(channel_, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool sandbox_start(const SandboxSettings& s) {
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

void sandbox_finish() {
    if (spawner_fd < 0) return;
    if (child.fd >= 0) close(child.fd);
    child.fd = -1;
    child.pid = -1;
    {
        std::lock_guard<std::mutex> lock(spawner_mutex);
        close(spawner_fd);
        spawner_fd = -1;
    }
    while (waitpid(spawner_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    spawner_pid = -1;
}

bool sandbox_running() {
    return spawner_fd >= 0;
}

SandboxRead sandbox_read(const SandboxJob& job, uint64_t max_records, SandboxRelay relay,
                         void* context) {
    SandboxRead result;
    if (job.count < 1 || job.count > SANDBOX_MAX_PARTS || job.argument.size() > RECORD_MAX)
        return cannot_start(result);
    if (job.alone) return read_alone(job, max_records, relay, context);
    Child& c = child;
    if (!ensure_child(c, &result.unfiltered)) return cannot_start(result);
    // A child that spoke out of turn, or died while it waited, is not given another container.
    struct pollfd idle = {c.fd, POLLIN, 0};
    if (!c.in.empty() || poll(&idle, 1, 0) != 0 || !send_job(c, job)) {
        end_child(c, "");
        if (!ensure_child(c, &result.unfiltered) || !send_job(c, job)) {
            if (c.fd >= 0) end_child(c, "");
            return cannot_start(result);
        }
    }
    return relay_records(c, deadline_for(job.size), max_records, relay, context, result);
}

namespace {

// One child of a shared reading: the records it sent ahead of the merge, each at its position.
struct Share {
    Child c;
    std::deque<std::pair<uint64_t, std::string>> held;
    size_t held_bytes = 0;
    uint64_t position = 0;  // its last RECORD_AT: nothing more will come before it
    bool hello = false;
    bool ended = false;
};

// The records held for children ahead of the merge, each, before it is read no further.
constexpr size_t MOST_HELD = size_t{4} << 20;
constexpr uint64_t NOWHERE = UINT64_MAX;

bool parse_position(const char* s, uint64_t* v) {
    if (*s < '0' || *s > '9') return false;
    char* end = nullptr;
    errno = 0;
    *v = std::strtoull(s, &end, 10);
    return errno == 0 && *end == '\0';
}

}  // namespace

SandboxRead sandbox_read_shared(const SandboxJob& job, int shares, SandboxOwner owner,
                                uint64_t max_records, SandboxRelay relay, void* context) {
    SandboxRead result;
    if (shares < 1 || shares > 64 || job.count < 1 || job.count > SANDBOX_MAX_PARTS ||
        job.argument.size() > RECORD_MAX)
        return cannot_start(result);
    std::vector<Share> all(static_cast<size_t>(shares));
    auto fail = [&](size_t who, const char* cause) {
        result.end = SandboxEnd::FAULT;
        result.detail = end_child(all[who].c, cause);
        for (Share& s : all)
            if (s.c.fd >= 0) end_child(s.c, "");
        return result;
    };
    for (int i = 0; i < shares; ++i) {
        Child& c = all[static_cast<size_t>(i)].c;
        if (!spawn_child(c, Op::SPAWN_ALONE) || !send_job(c, job, i, shares)) {
            for (Share& s : all)
                if (s.c.fd >= 0) end_child(s.c, "");
            return cannot_start(result);
        }
    }
    const auto deadline = deadline_for(job.size);
    uint64_t records = 0;
    const auto start = Clock::now();
    uint64_t next = 0;  // the position whose records go out next
    std::string payload;
    std::vector<struct pollfd> wait(all.size());
    for (;;) {
        // Out go the records at `next` of its owner, then `next` moves on while its owner has
        // passed it.
        for (uint64_t steps = 0;; ++steps) {
            bool all_done = true;
            for (const Share& s : all) all_done = all_done && s.ended && s.held.empty();
            if (all_done) {
                for (Share& s : all) end_child(s.c, "");
                return result;
            }
            Share& o = all[static_cast<size_t>(owner(next, shares))];
            while (!o.held.empty() && o.held.front().first == next) {
                Record r;
                const std::string& p = o.held.front().second;
                if (!record_decode(p.data(), p.size(), &r) || !relay(context, r))
                    return fail(static_cast<size_t>(&o - all.data()), "record that does not parse");
                o.held_bytes -= p.size();
                o.held.pop_front();
            }
            if (!o.held.empty() || o.ended || o.position > next) {
                // Once every child has ended, straight to the next position held.
                bool ended = true;
                uint64_t least = NOWHERE;
                for (const Share& s : all) {
                    ended = ended && s.ended;
                    if (!s.held.empty()) least = std::min(least, s.held.front().first);
                }
                next = ended && least != NOWHERE ? least : next + 1;
                if ((steps & 0xFFFF) == 0xFFFF && Clock::now() >= deadline) break;
                continue;
            }
            break;
        }
        // Then more from each child not far ahead.
        size_t n = 0;
        for (Share& s : all) {
            if (s.ended || s.held_bytes > MOST_HELD) continue;
            wait[n++] = {s.c.fd, POLLIN, 0};
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return fail(static_cast<size_t>(owner(next, shares)), "time limit");
        coalesce(records, start);
        const int r =
            poll(wait.data(), n, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
        if (r < 0 && errno == EINTR) continue;
        for (size_t k = 0; k < n; ++k) {
            if (wait[k].revents == 0) continue;
            size_t who = 0;
            while (all[who].c.fd != wait[k].fd) ++who;
            Share& s = all[who];
            char buf[READ_CHUNK];
            const ssize_t got = read(s.c.fd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) return fail(who, nullptr);
            s.c.in.append(buf, static_cast<size_t>(got));
            // Every whole frame in.
            while (s.c.in.size() >= 4) {
                uint32_t len = 0;
                for (int i = 0; i < 4; ++i)
                    len |= static_cast<uint32_t>(static_cast<unsigned char>(s.c.in[i])) << (8 * i);
                if (len > RECORD_MAX) return fail(who, "record too long");
                if (s.c.in.size() < 4 + size_t{len}) break;
                payload.assign(s.c.in, 4, len);
                s.c.in.erase(0, 4 + size_t{len});
                Record rec;
                if (!record_decode(payload.data(), payload.size(), &rec) || s.ended)
                    return fail(who, "record that does not parse");
                if (rec.type == RECORD_HELLO) {
                    if (s.hello) return fail(who, "record that does not parse");
                    s.hello = true;
                    if (rec.flag == 0 && sandbox_filter_built() && !warned.exchange(true))
                        result.unfiltered = rec.detail[0] != '\0' ? rec.detail : "refused";
                    continue;
                }
                if (!s.hello) return fail(who, "record that does not parse");
                if (rec.type == RECORD_END) {
                    s.ended = true;
                    continue;
                }
                if (rec.type == RECORD_AT) {
                    uint64_t p = 0;
                    if (!parse_position(rec.detail, &p) || p < s.position)
                        return fail(who, "record that does not parse");
                    s.position = p;
                    continue;
                }
                if (++records > max_records) return fail(who, "too many records");
                // Only at a position of its own, and never one already passed.
                if (owner(s.position, shares) != static_cast<int>(who) || s.position < next)
                    return fail(who, "record that does not parse");
                s.held_bytes += payload.size();
                s.held.emplace_back(s.position, payload);
            }
        }
    }
}

int sandbox_open_part(int dir_fd, const char* name) {
    if (name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0)
        return -1;
    // Non-blocking, so that a FIFO put in a part's place cannot stop the scan at the open.
    constexpr int FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(dir_fd, name, FLAGS | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openat(dir_fd, name, FLAGS);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}
