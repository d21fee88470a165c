#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
SandboxRead relay_records(ReaderChild& c, SandboxClock::time_point deadline, uint64_t max_records,
                          SandboxRelay relay, void* context, SandboxRead result) {
    std::string payload;
    uint64_t records = 0;
    const auto start = SandboxClock::now();
    for (;;) {
        const ReaderChild::Got got = c.next_frame(deadline, &payload, records, start);
        const char* cause = nullptr;
        Record r;
        if (got == ReaderChild::Got::TIME_OUT) {
            cause = "time limit";
        } else if (got == ReaderChild::Got::TOO_LONG) {
            cause = "record too long";
        } else if (got == ReaderChild::Got::FRAME) {
            const Heard heard = c.hear(payload, &r, &result.unfiltered);
            if (heard == Heard::HELLO) continue;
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
    const auto deadline = sandbox_deadline(job.size);
    if (!c.send_job(job)) {
        c.end("");
        return sandbox_cannot_start(result);
    }
    result = relay_records(c, deadline, max_records, relay, context, result);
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
    return relay_records(c, sandbox_deadline(job.size), max_records, relay, context, result);
}

SandboxRead sandbox_read_shared(const SandboxJob& job, int shares, SandboxOwner owner,
                                uint64_t max_records, SandboxRelay relay, void* context) {
    return SharedRead(job, shares, owner, max_records, relay, context).run();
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
