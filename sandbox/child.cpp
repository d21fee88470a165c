#include "sandbox/child.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/byte_order.h"
#include "sandbox/filter.h"
#include "sandbox/spawner.h"

namespace {

// The parent's time limit for one container: a floor, and time in proportion to its size.
constexpr uint64_t BYTES_PER_SECOND = uint64_t{4} << 20;
constexpr size_t READ_CHUNK = 64 * 1024;
// Once a container has sent this many records, the parent reads them in batches: it waits a
// little before each wait on the socket, so that the child's sends meanwhile find no one to
// wake (a wake-up costs the child more than the send itself). The wait grows with the time the
// container has taken, a 32nd of it up to 1 ms, so that what it adds to a container's end stays
// small beside its reading; a container of a few records is not held back at all.
constexpr uint64_t COALESCE_AFTER = 64;
constexpr auto COALESCE_MOST = std::chrono::microseconds(1000);

std::atomic<bool> warned{false};

}  // namespace

void sandbox_coalesce(uint64_t records, SandboxClock::time_point start) {
    if (records < COALESCE_AFTER) return;
    const auto taken =
        std::chrono::duration_cast<std::chrono::microseconds>(SandboxClock::now() - start);
    std::this_thread::sleep_for(std::min(COALESCE_MOST, taken / 32));
}

SandboxBudget::SandboxBudget(const SandboxJob& job)
    : start_(SandboxClock::now()), held_(job.size), by_reads_(job.by_reads) {
    // A sparse file's holes, or a hostile disk image's claim at the head of one, hold nothing
    // to read. Another kind of file (a device, a directory to open parts in) counts its size.
    uint64_t allocated = 0;
    for (int i = 0; i < job.count; ++i) {
        struct stat st;
        if (fstat(job.fds[i], &st) != 0 || !S_ISREG(st.st_mode)) return;
        const uint64_t blocks = static_cast<uint64_t>(st.st_blocks) * 512;
        allocated += std::min(blocks, static_cast<uint64_t>(st.st_size));
    }
    held_ = std::min(held_, allocated);
}

SandboxClock::time_point SandboxBudget::deadline() const {
    const uint64_t bytes = by_reads_ ? read_ : held_;
    return start_ + std::chrono::milliseconds(spawner_settings().time_floor_ms) +
           std::chrono::milliseconds(bytes / (BYTES_PER_SECOND / 1000));
}

void SandboxBudget::read(uint64_t bytes) {
    read_ = std::max(read_, std::min(bytes, held_));
}

SandboxRead sandbox_cannot_start(SandboxRead result) {
    result.end = SandboxEnd::FAULT;
    result.detail = "cannot start the reader";
    return result;
}

FrameReader::Fill FrameReader::fill(int fd) {
    char buf[READ_CHUNK];
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return Fill::AGAIN;
    if (got <= 0) return Fill::END;
    in_.append(buf, static_cast<size_t>(got));
    return Fill::READ;
}

FrameReader::Next FrameReader::next(std::string* payload) {
    if (in_.size() < 4) return Next::MORE;
    const uint32_t n = load_le32(reinterpret_cast<const uint8_t*>(in_.data()));
    if (n > RECORD_MAX) return Next::TOO_LONG;
    if (in_.size() < 4 + size_t{n}) return Next::MORE;
    payload->assign(in_, 4, n);
    in_.erase(0, 4 + size_t{n});
    return Next::FRAME;
}

ReaderChild::~ReaderChild() {
    if (fd_ >= 0) close(fd_);
}

bool ReaderChild::spawn(bool alone) {
    hello_ = false;
    in_.clear();
    return spawner_spawn(alone, &pid_, &fd_);
}

bool ReaderChild::send_job(const SandboxJob& j, int share, int shares) {
    read_ = 0;
    const JobHeader job{static_cast<uint32_t>(j.kind),
                        static_cast<uint32_t>(j.count),
                        static_cast<uint32_t>(j.argument.size()),
                        static_cast<uint16_t>(share),
                        static_cast<uint16_t>(shares),
                        j.size};
    if (!send_with_fds(fd_, &job, sizeof job, j.fds, j.count)) return false;
    return send_all(fd_, j.argument.data(), j.argument.size());
}

ReaderChild::Got ReaderChild::next_frame(SandboxClock::time_point deadline, std::string* payload,
                                         uint64_t records, SandboxClock::time_point start) {
    for (;;) {
        const FrameReader::Next next = in_.next(payload);
        if (next == FrameReader::Next::FRAME) return Got::FRAME;
        if (next == FrameReader::Next::TOO_LONG) return Got::TOO_LONG;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SandboxClock::now());
        if (left.count() <= 0) return Got::TIME_OUT;
        sandbox_coalesce(records, start);
        struct pollfd p = {fd_, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) continue;
        if (in_.fill(fd_) == FrameReader::Fill::END) return Got::END_OF_STREAM;
    }
}

Heard ReaderChild::hear(const std::string& payload, Record* r, std::string* unfiltered) {
    if (!record_decode(payload.data(), payload.size(), r)) return Heard::BAD;
    if (r->type == RECORD_READ && hello_) {
        char* end = nullptr;
        const uint64_t bytes = std::strtoull(r->detail, &end, 10);
        if (*r->detail < '0' || *r->detail > '9' || *end != '\0') return Heard::BAD;
        read_ = bytes;
        return Heard::PROGRESS;
    }
    if (r->type != RECORD_HELLO) return hello_ ? Heard::RECORD : Heard::BAD;
    if (hello_) return Heard::BAD;
    hello_ = true;
    if (r->flag == 0 && sandbox_filter_built() && !warned.exchange(true))
        *unfiltered = r->detail[0] != '\0' ? r->detail : "refused";
    return Heard::HELLO;
}

void ReaderChild::forget() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pid_ = -1;
}

std::string ReaderChild::end(const char* cause) {
    int status = 0;
    int64_t max_rss_kib = 0;
    const bool waited = pid_ > 0 && spawner_kill(pid_, &status, &max_rss_kib);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pid_ = -1;
    hello_ = false;
    in_.clear();
    if (cause) return cause;
    if (!waited) return "exited without finishing";
    const uint64_t limit = spawner_settings().memory_limit;
    const uint64_t rss = static_cast<uint64_t>(max_rss_kib) * 1024;
    const bool near_limit = limit != 0 && sandbox_memory_limit_built() && rss >= limit / 4 * 3;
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
