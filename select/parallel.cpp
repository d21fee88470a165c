#include "select/parallel.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "analysis/file_check.h"
#include "analysis/report.h"
#include "platform/listed_entry.h"

namespace {

constexpr int SLOTS_PER_JOB = 16;
// A worker takes up to this many files at a time (half of those waiting), and is woken once
// as many wait: a wake-up per file would cost the walking thread more than a small file's
// check.
constexpr uint64_t TAKE_AT_ONCE = 16;
constexpr int MAX_SLOTS = 256;
constexpr size_t WALK_BUFFER_MAX = 64 * 1024;
// Descriptors a check may hold at once (a link is looked at through one before it is opened),
// and those kept aside for standard streams, a name list and the like.
constexpr int DESCRIPTORS_PER_JOB = 2;
constexpr int DESCRIPTORS_SPARE = 11;
// How often a waiting walker looks whether a signal came.
constexpr auto SIGNAL_POLL = std::chrono::milliseconds(20);

// A directory whose files are pending: our own descriptor of it, shared by those files.
struct HeldDir {
    int fd;
    int users;         // pending files, and the walker while it lists the directory
    uint64_t listing;  // the listing it was taken from
    std::atomic<bool> noatime_refused;
};

enum class SlotState : uint8_t {
    FREE,     // the walker may fill it
    WAITING,  // a file for a worker
    RUNNING,  // a worker checks it
    DONE,     // its lines may be released
};

struct Slot {
    ReportBuffer walk;   // the walk's lines and counts before the file
    ReportBuffer check;  // the check's
    std::string path;    // empty: no file, only the walk's lines
    HeldDir* dir = nullptr;
    CarriedEntry carried{};
    SlotState state = SlotState::FREE;
};

// Only the walking thread touches `held`, `held_count`, the users of a HeldDir and the slots
// in [head, tail) that are DONE; `mutex` guards the indices and the slots' states.
struct Pipeline {
    std::mutex mutex;
    std::condition_variable work;  // a file to take, or the end
    std::condition_variable done;  // a check ended
    std::vector<Slot> slots;
    uint64_t head = 0;  // the next slot to release
    uint64_t take = 0;  // the next slot a worker looks at
    uint64_t tail = 0;  // the next slot to fill
    bool closing = false;
    bool stopping = false;
    int idle = 0;                 // workers waiting for files
    bool walker_waiting = false;  // the walking thread waits for a check to end
    std::vector<std::thread> workers;

    ReportBuffer walk;  // the walk's lines since the last file handed over
    HeldDir* held = nullptr;
    int held_count = 0;
    int held_max = 1;
};

Pipeline* pipeline = nullptr;
volatile std::sig_atomic_t stop_signal = 0;
struct sigaction caught_before[2];
constexpr int CAUGHT[2] = {SIGINT, SIGTERM};

extern "C" void on_stop_signal(int sig) {
    stop_signal = sig;
}

Slot& slot_at(Pipeline& p, uint64_t i) {
    return p.slots[i % p.slots.size()];
}

void move_lines(ReportBuffer& to, ReportBuffer& from) {
    to.bytes.swap(from.bytes);
    from.bytes.clear();
    to.tally = from.tally;
    from.tally = ScanTally{};
    to.last_dir.swap(from.last_dir);
    from.last_dir.clear();
}

void drop_dir(Pipeline& p, HeldDir* d) {
    if (d == nullptr || --d->users > 0) return;
    close(d->fd);
    --p.held_count;
    delete d;
}

// Writes the lines of every released-to-be slot at the head, in order. The lock is held on
// entry and on return, not while writing.
void release_done(Pipeline& p, std::unique_lock<std::mutex>& lock) {
    while (p.head < p.tail && slot_at(p, p.head).state == SlotState::DONE) {
        uint64_t end = p.head;
        while (end < p.tail && slot_at(p, end).state == SlotState::DONE) ++end;
        lock.unlock();
        report_capture(nullptr);
        for (uint64_t i = p.head; i < end; ++i) {
            Slot& s = slot_at(p, i);
            report_release(s.walk);
            report_release(s.check);
            drop_dir(p, s.dir);
            s.dir = nullptr;
            s.state = SlotState::FREE;
        }
        report_capture(&p.walk);
        lock.lock();
        p.head = end;
    }
}

// Waits for `ready` while releasing lines; false when a signal came first.
template <typename Ready>
bool wait_releasing(Pipeline& p, std::unique_lock<std::mutex>& lock, Ready ready) {
    for (;;) {
        release_done(p, lock);
        if (ready()) return true;
        if (stop_signal != 0) return false;
        // Files held back for a fuller wake-up go now: nothing else would take them.
        if (p.take < p.tail && p.idle > 0) p.work.notify_all();
        p.walker_waiting = true;
        p.done.wait_for(lock, SIGNAL_POLL);
        p.walker_waiting = false;
    }
}

// A free slot at the tail, with the walk's lines so far in it; null when a signal came.
Slot* next_slot(Pipeline& p, std::unique_lock<std::mutex>& lock) {
    if (!wait_releasing(p, lock, [&p] { return p.tail - p.head < p.slots.size(); })) return nullptr;
    Slot& s = slot_at(p, p.tail);
    move_lines(s.walk, p.walk);
    return &s;
}

// The walk's own lines have grown large: they go out as a slot of their own.
void flush_walk_lines(Pipeline& p) {
    std::unique_lock<std::mutex> lock(p.mutex);
    Slot* s = next_slot(p, lock);
    if (s == nullptr) return;  // stopping: they are not written
    s->path.clear();
    s->state = SlotState::DONE;
    ++p.tail;
}

void on_walk_lines(ReportBuffer& b) {
    if (b.bytes.size() >= WALK_BUFFER_MAX && pipeline) flush_walk_lines(*pipeline);
}

// Our own descriptor of the directory that the listing `e` came from, shared with the files
// pending from it; null when none can be had.
HeldDir* hold_dir(Pipeline& p, const ListedEntry& e) {
    if (p.held && p.held->listing == e.listing) return p.held;
    drop_dir(p, p.held);
    p.held = nullptr;
    if (p.held_count >= p.held_max) {
        std::unique_lock<std::mutex> lock(p.mutex);
        if (!wait_releasing(p, lock, [&p] { return p.held_count < p.held_max; })) return nullptr;
    }
    int fd = fcntl(e.dir_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    p.held = new HeldDir{fd, 1, e.listing, {*e.noatime_refused}};
    ++p.held_count;
    return p.held;
}

void check(Slot& s) {
    bool refused = s.dir && s.dir->noatime_refused.load(std::memory_order_relaxed);
    s.carried.entry.noatime_refused = &refused;
    carry_listed_entry(&s.carried);
    report_capture(&s.check);
    // A record of its own for each file, on this thread's stack, as on one thread.
    check_file(s.path.c_str());
    report_capture(nullptr);
    carry_listed_entry(nullptr);
    if (refused && s.dir) s.dir->noatime_refused.store(true, std::memory_order_relaxed);
}

void work(Pipeline& p) {
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        ++p.idle;
        p.work.wait(lock, [&p] { return p.stopping || p.closing || p.take < p.tail; });
        --p.idle;
        if (p.stopping || p.take == p.tail) return;
        const uint64_t first = p.take;
        // Half of what waits: a few files left are spread over several workers.
        uint64_t share = (p.tail - first + 1) / 2;
        if (share > TAKE_AT_ONCE) share = TAKE_AT_ONCE;
        const uint64_t end = first + share;
        p.take = end;
        for (uint64_t i = first; i < end; ++i)
            if (slot_at(p, i).state == SlotState::WAITING) slot_at(p, i).state = SlotState::RUNNING;
        lock.unlock();
        for (uint64_t i = first; i < end; ++i) {
            Slot& s = slot_at(p, i);
            if (s.state != SlotState::RUNNING) continue;
            check(s);
            // Each file's lines are ready as its check ends, not with the last of the batch.
            std::lock_guard<std::mutex> relock(p.mutex);
            s.state = SlotState::DONE;
            if (p.walker_waiting) p.done.notify_one();
        }
        lock.lock();
    }
}

long descriptor_limit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 64;
    return rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 1 << 20 ? 1 << 20
                                                                 : static_cast<long>(rl.rlim_cur);
}

}  // namespace

int parallel_jobs_allowed(int wanted) {
    long spare = descriptor_limit() - listing_descriptor_budget() - DESCRIPTORS_SPARE;
    // Each worker needs room for its files and for at least one pending directory.
    long most = spare / (DESCRIPTORS_PER_JOB + 1);
    return most < 1 ? 1 : wanted < most ? wanted : static_cast<int>(most);
}

bool parallel_start(int jobs) {
    auto p = std::make_unique<Pipeline>();
    int slots = jobs * SLOTS_PER_JOB;
    p->slots.resize(slots > MAX_SLOTS ? MAX_SLOTS : static_cast<size_t>(slots));
    long dirs = descriptor_limit() - listing_descriptor_budget() - DESCRIPTORS_SPARE -
                DESCRIPTORS_PER_JOB * jobs;
    long most_dirs = static_cast<long>(p->slots.size()) + 1;
    p->held_max = dirs < 1           ? 1
                  : dirs > most_dirs ? static_cast<int>(most_dirs)
                                     : static_cast<int>(dirs);

    // The workers never see the signals: the walking thread alone handles them.
    sigset_t mask, old;
    sigemptyset(&mask);
    for (int sig : CAUGHT) sigaddset(&mask, sig);
    pthread_sigmask(SIG_BLOCK, &mask, &old);
    Pipeline& ref = *p;
    for (int i = 0; i < jobs; ++i) {
        try {
            p->workers.emplace_back([&ref] { work(ref); });
        } catch (const std::system_error&) {
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (p->workers.empty()) return false;

    for (int i = 0; i < 2; ++i) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(CAUGHT[i], nullptr, &caught_before[i]);
        // A signal ignored at the start (a background job's SIGINT) stays ignored.
        if (caught_before[i].sa_handler != SIG_IGN) sigaction(CAUGHT[i], &sa, nullptr);
    }
    pipeline = p.release();
    pipeline->walk.overflow = on_walk_lines;
    report_capture(&pipeline->walk);
    return true;
}

int parallel_examine(const char* path) {
    Pipeline& p = *pipeline;
    if (stop_signal != 0) return PARALLEL_STOPPED;
    note_file_examined();
    ListedEntry e{};
    bool listed = listed_entry(path, &e);
    HeldDir* dir = listed ? hold_dir(p, e) : nullptr;
    if (stop_signal != 0) return PARALLEL_STOPPED;

    std::unique_lock<std::mutex> lock(p.mutex);
    Slot* s = next_slot(p, lock);
    if (s == nullptr) return PARALLEL_STOPPED;
    lock.unlock();
    s->path = path;
    if (listed && dir == nullptr) {
        // No descriptor left to share: checked here, while the listing still holds the file.
        report_capture(&s->check);
        check_file(path);
        report_capture(&p.walk);
        s->state = SlotState::DONE;
    } else {
        if (dir) ++dir->users;
        s->dir = dir;
        s->carried.path = s->path.c_str();
        s->carried.listed = listed;
        if (listed) {
            s->carried.entry = e;
            s->carried.entry.dir_fd = dir->fd;
            s->carried.entry.name = s->carried.path + (s->path.size() - std::strlen(e.name));
        }
        s->state = SlotState::WAITING;
    }
    lock.lock();
    ++p.tail;
    const bool wake = p.idle > 0 && p.tail - p.take >= TAKE_AT_ONCE;
    lock.unlock();
    if (wake) p.work.notify_one();
    return 0;
}

bool parallel_stopped() {
    return stop_signal != 0;
}

int parallel_finish() {
    Pipeline& p = *pipeline;
    drop_dir(p, p.held);
    p.held = nullptr;
    std::unique_lock<std::mutex> lock(p.mutex);
    if (!wait_releasing(p, lock, [&p] { return p.head == p.tail; })) {
        // Stopped: the lines released so far are out, and the checks still running end with
        // the process; no worker takes another file.
        p.stopping = true;
        lock.unlock();
        report_capture(nullptr);
        for (int i = 0; i < 2; ++i) sigaction(CAUGHT[i], &caught_before[i], nullptr);
        return stop_signal;
    }
    p.closing = true;
    lock.unlock();
    p.work.notify_all();
    for (std::thread& t : p.workers) t.join();
    report_capture(nullptr);
    report_release(p.walk);
    for (int i = 0; i < 2; ++i) sigaction(CAUGHT[i], &caught_before[i], nullptr);
    pipeline = nullptr;
    delete &p;
    // A signal that came after the last file still ends the process as it would have.
    return stop_signal;
}
