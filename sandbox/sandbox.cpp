#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sandbox/child.h"
#include "sandbox/shared_read.h"
#include "sandbox/spawner.h"

namespace {

// How long a new child may take to say it is ready.
constexpr auto HELLO_TIME = std::chrono::seconds(10);

// The scanning thread's child, kept from one container to the next.
thread_local ReaderChild child;

// A child for this thread, ready for a container; false when none could be made.
bool ensure_child(ReaderChild& c, std::string* unfiltered) {
    if (c.running()) return true;
    if (!c.spawn(false)) return false;
    std::string payload;
    Record r;
    if (c.next_frame(SandboxClock::now() + HELLO_TIME, &payload) != ReaderChild::Got::FRAME ||
        c.hear(payload, &r, unfiltered) != Heard::HELLO) {
        c.end("");
        return false;
    }
    return true;
}

// The child's records until its end record, each handed to `relay`.
SandboxRead relay_records(ReaderChild& c, SandboxBudget& budget, uint64_t max_records,
                          SandboxRelay relay, void* context, SandboxRead result) {
    std::string payload;
    uint64_t records = 0;
    const auto start = SandboxClock::now();
    for (;;) {
        const ReaderChild::Got got = c.next_frame(budget.deadline(), &payload, records, start);
        const char* cause = nullptr;
        Record r;
        if (got == ReaderChild::Got::TIME_OUT) {
            cause = "time limit";
        } else if (got == ReaderChild::Got::TOO_LONG) {
            cause = "record too long";
        } else if (got == ReaderChild::Got::FRAME) {
            const Heard heard = c.hear(payload, &r, &result.unfiltered);
            if (heard == Heard::HELLO) continue;
            if (heard == Heard::PROGRESS) {
                budget.read(c.read());
                continue;
            }
            if (heard == Heard::BAD) {
                cause = "record that does not parse";
            } else if (r.type == RECORD_END) {
                if (!c.in().empty()) c.end("");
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
        result.detail = c.end(cause);
        return result;
    }
}

// A container read by a fresh child of its own, which ends with it. Its hello comes once it
// has opened the container.
SandboxRead read_alone(const SandboxJob& job, uint64_t max_records, SandboxRelay relay,
                       void* context) {
    SandboxRead result;
    ReaderChild c;
    if (!c.spawn(true)) return sandbox_cannot_start(result);
    // Its open is the reading's first part: the one time limit covers both.
    SandboxBudget budget(job);
    if (!c.send_job(job)) {
        c.end("");
        return sandbox_cannot_start(result);
    }
    result = relay_records(c, budget, max_records, relay, context, result);
    // Done or not, it is waited for.
    if (c.running()) c.end("");
    return result;
}

}  // namespace

bool sandbox_start(const SandboxSettings& s) {
    return spawner_start(s);
}

void sandbox_finish() {
    if (!spawner_running()) return;
    child.forget();
    spawner_finish();
}

bool sandbox_running() {
    return spawner_running();
}

SandboxRead sandbox_read(const SandboxJob& job, uint64_t max_records, SandboxRelay relay,
                         void* context) {
    SandboxRead result;
    if (job.count < 1 || job.count > SANDBOX_MAX_PARTS || job.argument.size() > RECORD_MAX)
        return sandbox_cannot_start(result);
    if (job.alone) return read_alone(job, max_records, relay, context);
    ReaderChild& c = child;
    if (!ensure_child(c, &result.unfiltered)) return sandbox_cannot_start(result);
    // A child that spoke out of turn, or died while it waited, is not given another container.
    struct pollfd idle = {c.fd(), POLLIN, 0};
    if (!c.in().empty() || poll(&idle, 1, 0) != 0 || !c.send_job(job)) {
        c.end("");
        if (!ensure_child(c, &result.unfiltered) || !c.send_job(job)) {
            if (c.running()) c.end("");
            return sandbox_cannot_start(result);
        }
    }
    SandboxBudget budget(job);
    return relay_records(c, budget, max_records, relay, context, result);
}

SandboxRead sandbox_read_shared(const SandboxJob& job, int shares, SandboxOwner owner,
                                uint64_t max_records, SandboxRelay relay, void* context) {
    return SharedRead(job, shares, owner, max_records, relay, context).run();
}

namespace {

// What a name that is not a regular file names, for the line that says why it was not read.
const char* not_regular(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// `name` in `dir_fd`, looked at through an O_PATH descriptor (which opens nothing) and only
// then opened for reading through it: never a device, FIFO or link, whatever is swapped in.
// -1 with ENOENT when there is no such name, or with *why set.
int open_regular_at(int dir_fd, const char* name, std::string* why) {
    const int path_fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (path_fd < 0) {
        const int error = errno;
        if (why != nullptr) *why = std::strerror(error);
        errno = error;
        return -1;
    }
    struct stat st;
    const bool looked = fstat(path_fd, &st) == 0;
    if (!looked || !S_ISREG(st.st_mode)) {
        if (why != nullptr) *why = looked ? not_regular(st.st_mode) : std::strerror(errno);
        close(path_fd);
        errno = EINVAL;
        return -1;
    }
    // Non-blocking and without a terminal, should a FIFO or terminal come in its place anyway.
    constexpr int FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    char magic[32];
    std::snprintf(magic, sizeof magic, "/proc/self/fd/%d", path_fd);
    int fd = open(magic, FLAGS | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = open(magic, FLAGS);
    if (fd < 0 && errno == ENOENT) {
        // No /proc: by its name again, without following a link, held to what was looked at.
        fd = openat(dir_fd, name, FLAGS | O_NOFOLLOW | O_NOATIME);
        if (fd < 0 && errno == EPERM) fd = openat(dir_fd, name, FLAGS | O_NOFOLLOW);
    }
    const int error = errno;
    close(path_fd);
    struct stat now;
    if (fd >= 0 && (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev ||
                    now.st_ino != st.st_ino)) {
        close(fd);
        if (why != nullptr) *why = "it changed while it was opened";
        errno = EINVAL;
        return -1;
    }
    if (fd < 0) {
        if (why != nullptr) *why = std::strerror(error);
        errno = error == ENOENT ? EIO : error;
    }
    return fd;
}

}  // namespace

int sandbox_open_part(const int* dirs, int count, const char* name, std::string* why) {
    if (why != nullptr) why->clear();
    if (name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        if (why != nullptr) *why = "not a name in the same directory";
        return -1;
    }
    bool looked = false;
    for (int i = 0; i < count; ++i) {
        if (dirs[i] < 0) continue;
        looked = true;
        const int fd = open_regular_at(dirs[i], name, why);
        if (fd >= 0 || errno != ENOENT) return fd;
    }
    if (why != nullptr) *why = looked ? "no such file" : "no directory to look in";
    errno = ENOENT;
    return -1;
}

int sandbox_open_part(int dir_fd, const char* name) {
    return sandbox_open_part(&dir_fd, 1, name, nullptr);
}
