#include "scheduler/scheduler.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#endif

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

#include "check/check_file.h"
#include "output/buffer.h"
#include "output/diagnostic.h"
#include "output/report.h"
#include "output/tally.h"
#include "platform/host.h"
#include "platform/platform.h"
#ifndef _WIN32
#include "platform/ring_posix.h"
#endif

namespace {

// The ring: a turn is one file's place in walk order, with the lines held back before and for
// it.
constexpr int TURNS_PER_JOB = 64;
// A worker takes its part of the files that wait (an equal share among the workers), at most
// this many at a time; a sleeping one is woken once twice as many wait: a wake-up per file
// would cost the walking thread more than a small file's check.
constexpr uint64_t TAKE_AT_ONCE = 64;
// How long a worker out of files looks for more before it sleeps. The walk hands files over
// faster than a sleeper is woken, and the workers that keep looking take them as they come:
// the walking thread wakes a sleeper only when these fall behind.
constexpr auto SPIN_TIME = std::chrono::microseconds(20);
// Small files cost their checks mostly the lock of the descriptor table all threads share
// (each open and close takes it), and past a few workers more only wait for it longer; large
// files, archives and files read from disk cost their checks the reading, which more workers
// share out, one worker a processor. So workers have roles (role_of): some check files
// whatever the checks cost, the others only while checks are long. Whether they are is a score: a
// check of LONG_CHECK or more (or a check at the head of the line that has run that long) adds
// LONG_WEIGHT, a short one takes 1 off; checks turn long at LONG_AT, two long ones close together,
// so that a check a busy processor held up does not count, and short at 0, after SCORE_MAX short
// ones. They start long, at SCORE_MAX, so that the first files of large ones do not wait for fewer
// workers until a long check has ended.
constexpr auto LONG_CHECK = std::chrono::microseconds(100);
constexpr int LONG_WEIGHT = 8;
constexpr int LONG_AT = 16;
constexpr int SCORE_MAX = 64;
constexpr int MAX_TURNS = 1024;
// A worker makes its io_uring ring (platform/ring_posix.h) once it takes this many files at
// once: it has fallen behind the walk, as on a cold cache, where the ring's batches read many
// files at a time. While the walk is what holds the scan up (small files cached), a worker
// that never falls so far behind makes none: a ring in each worker costs such a scan more
// than its opens save (bench/jobs.sh -t a).
constexpr uint64_t RING_AFTER = 32;
constexpr size_t WALK_BUFFER_MAX = 64 * 1024;
// The lines a running check holds before it waits for its turn to have them written.
constexpr size_t CHECK_BUFFER_MAX = 64 * 1024;
// Descriptors a check may hold at once (a link is looked at through one before it is opened),
// and those kept aside for standard streams, a name list and the like.
constexpr int DESCRIPTORS_PER_JOB = 2;
constexpr int DESCRIPTORS_SPARE = 11;
// Directories listed ahead of the walk at most, beside the walk's own descriptors.
constexpr int READ_AHEAD_WINDOW = 32;
// The listers start once the walk has listed this many directories itself: on a tree of a
// few directories of large files, handing the first over to a lister only keeps the walk
// waiting for it, while more workers than processors are idle (bench/jobs.sh -t b).
constexpr int LISTED_BEFORE_LISTERS = 8;

#ifndef _WIN32
// The directories listed ahead at most: READ_AHEAD_WINDOW, fewer under a low descriptor
// limit (an eighth of it).
int read_ahead_window() {
    long w = descriptor_limit() / 8;
    return w < 2 ? 2 : w > READ_AHEAD_WINDOW ? READ_AHEAD_WINDOW : static_cast<int>(w);
}
#endif
// How often a waiting walker looks whether a signal came.
constexpr auto SIGNAL_POLL = std::chrono::milliseconds(20);

// A directory whose files are pending: our own descriptor of it, shared by those files.
struct HeldDir {
    int fd;
    int users;         // pending files, and the walker while it lists the directory
    uint64_t listing;  // the listing it was taken from
    std::atomic<bool> noatime_refused;
    // Its files may be opened ahead through the workers' rings: not on a kernel pseudo file
    // system, whose files claim sizes they do not hold.
    bool ring = false;
};

enum class TurnState : uint8_t {
    FREE,     // the walker may fill it
    WAITING,  // a file for a worker
    DONE,     // its lines may be released
};

// A worker's check holds CHECK_BUFFER_MAX of lines (an archive with many members, or long
// names): it waits until they are written. The turn owns its check's buffer but while the
// walking thread checks the file itself (no descriptor was left to hand it over).
struct Turn final : ReportBufferOwner {
    Scheduler::Pipeline* pipeline = nullptr;
    ReportBuffer walk;   // the walk's lines and counts before the file
    ReportBuffer check;  // the check's
    std::string path;    // empty: no file, only the walk's lines
    HeldDir* dir = nullptr;
    // The entry as listed, with `dir`'s descriptor and a name in `path`; unused when the
    // listing delivered none (a start path), and the file is opened by its path.
    ListedEntry listed{};
    bool has_listed = false;
    std::atomic<TurnState> state{TurnState::FREE};
    // The check's lines reached CHECK_BUFFER_MAX: its worker waits until the walking thread,
    // once the turn is at the head, has written them.
    std::atomic<bool> flush{false};

    void wrote(ReportBuffer& b) override;
};

}  // namespace

// The walking thread alone moves `head` and `tail` and fills and releases turns; it
// publishes `tail` as `ready`. Workers claim turns below `ready` by moving `take`, and hand a
// turn back by its state. `mutex` is taken only to sleep and to wake a sleeper. It owns the
// walk's buffer: the walk's lines that have grown large go out as a turn of their own.
struct Scheduler::Pipeline final : ReportBufferOwner {
    std::unique_ptr<Turn[]> turns;
    size_t turn_count = 0;
    uint64_t head = 0;  // the next turn to release
    uint64_t tail = 0;  // the next turn to fill
    std::atomic<uint64_t> ready{0};
    std::atomic<uint64_t> take{0};  // the next turn a worker claims
    std::atomic<bool> closing{false};
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::condition_variable work;             // a file to take, or the end
    std::condition_variable long_work;        // for the workers that wait for long checks
    std::condition_variable done;             // a check ended
    std::condition_variable flushed;          // a check's lines were written
    std::atomic<int> sleepers{0};             // workers asleep on `work`, or about to be
    std::atomic<int> long_sleepers{0};        // and on `long_work`
    std::atomic<bool> walker_waiting{false};  // the walking thread sleeps on `done`
    std::vector<std::thread> workers;
    int jobs = 1;  // the workers' count, set before any starts
    // The workers open files through a ring each (platform/ring_posix.h).
    bool rings = false;
    std::atomic<bool> long_checks{true};  // until short checks show otherwise
    // How long checks are, as above; read and written without a lock-step (a lost update
    // only moves the turn by a check).
    std::atomic<int> score{SCORE_MAX};

    ReportBuffer walk;  // the walk's lines since the last file handed over
    // A file the walk had selected, after `walk`'s lines, when a stop came before it was
    // handed over.
    std::string unhanded;
    HeldDir* held = nullptr;
    int held_count = 0;
    int held_max = 1;

    void wrote(ReportBuffer& b) override;
};

namespace {

using Pipeline = Scheduler::Pipeline;

bool stop_asked() {
    return stop_signal_caught() != 0;
}

Turn& turn_at(Pipeline& p, uint64_t i) {
    return p.turns[i % p.turn_count];
}

void move_lines(ReportBuffer& to, ReportBuffer& from) {
    to.bytes.swap(from.bytes);
    from.bytes.clear();
    to.tally = from.tally;
    to.counted = from.counted;
    from.tally = ScanTally{};
    from.counted = false;
    to.last_dir.swap(from.last_dir);
    from.last_dir.clear();
}

void drop_dir(Pipeline& p, HeldDir* d) {
    if (d == nullptr || --d->users > 0) return;
#ifndef _WIN32
    close(d->fd);
#endif
    --p.held_count;
    delete d;
}

bool is_done(Pipeline& p, uint64_t i) {
    return turn_at(p, i).state.load(std::memory_order_acquire) == TurnState::DONE;
}

bool wants_flush(Pipeline& p, uint64_t i) {
    return turn_at(p, i).flush.load(std::memory_order_acquire);
}

// The lines a running check holds, written now: the bytes alone, the counts come with the
// check's end.
void release_lines(ReportBuffer& check) {
    ReportBuffer lines;
    lines.bytes.swap(check.bytes);
    report_release(lines);
}

// The head's check is still running but holds lines enough to wait: they go out now, after the
// walk's lines before it, and its worker goes on.
void flush_head(Pipeline& p) {
    if (p.head == p.tail || !wants_flush(p, p.head)) return;
    Turn& t = turn_at(p, p.head);
    report_capture(nullptr);
    report_release(t.walk);
    release_lines(t.check);
    report_capture(&p.walk);
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        t.flush.store(false, std::memory_order_release);
    }
    p.flushed.notify_all();
}

// Writes the lines of every turn at the head whose check has ended, in order, and those the
// running check at the head holds if it waits for that.
void release_done(Pipeline& p) {
    uint64_t end = p.head;
    while (end < p.tail && is_done(p, end)) ++end;
    if (end == p.head) {
        flush_head(p);
        return;
    }
    report_capture(nullptr);
    for (; p.head < end; ++p.head) {
        Turn& s = turn_at(p, p.head);
        report_release(s.walk);
        report_release(s.check);
        drop_dir(p, s.dir);
        s.dir = nullptr;
        s.state.store(TurnState::FREE, std::memory_order_relaxed);
    }
    report_capture(&p.walk);
    flush_head(p);
}

// Wakes a sleeping worker, or all of them, those that wait for long checks too.
void wake_workers(Pipeline& p, bool all) {
    { std::lock_guard<std::mutex> lock(p.mutex); }
    if (all) {
        p.work.notify_all();
        p.long_work.notify_all();
    } else {
        p.work.notify_one();
    }
}

// Checks turned long, and the workers for them are woken; or short.
void set_long_checks(Pipeline& p, bool long_checks) {
    if (p.long_checks.exchange(long_checks) != long_checks && long_checks) {
        { std::lock_guard<std::mutex> lock(p.mutex); }
        p.long_work.notify_all();
    }
}

// A check was long.
void note_long_check(Pipeline& p) {
    int s = p.score.load(std::memory_order_relaxed) + LONG_WEIGHT;
    if (s > SCORE_MAX) s = SCORE_MAX;
    p.score.store(s, std::memory_order_relaxed);
    if (s >= LONG_AT && !p.long_checks.load(std::memory_order_relaxed)) set_long_checks(p, true);
}

// Whether a worker for long checks sleeps while checks are long.
bool long_sleeper_wanted(Pipeline& p) {
    return p.long_sleepers.load() > 0 && p.long_checks.load(std::memory_order_relaxed);
}

// Waits for `ready` while releasing lines; false when a signal came first.
template <typename Ready>
bool wait_releasing(Pipeline& p, Ready ready) {
    uint64_t head_then = p.head;
    auto since = std::chrono::steady_clock::now();
    for (;;) {
        release_done(p);
        if (ready()) return true;
        if (stop_asked()) return false;
        const bool unclaimed = p.take.load() < p.tail;
        // Files held back for a fuller wake-up go now: nothing else would take them.
        if (unclaimed && (p.sleepers.load() > 0 || long_sleeper_wanted(p))) wake_workers(p, true);
        // The check at the head has run long while files wait: the workers waiting for long
        // checks are called in before any check has ended to say so.
        const bool calling = unclaimed && p.long_sleepers.load() > 0 && !p.long_checks.load();
        const auto now = std::chrono::steady_clock::now();
        if (p.head != head_then) {
            head_then = p.head;
            since = now;
        } else if (calling && now - since >= LONG_CHECK) {
            note_long_check(p);
            since = now;
        }
        std::unique_lock<std::mutex> lock(p.mutex);
        p.walker_waiting.store(true);
        if (p.head == p.tail || !(is_done(p, p.head) || wants_flush(p, p.head))) {
            if (calling)
                p.done.wait_for(lock, LONG_CHECK);
            else
                p.done.wait_for(lock, SIGNAL_POLL);
        }
        p.walker_waiting.store(false);
    }
}

// A free turn at the tail, with the walk's lines so far in it; null when a signal came.
Turn* next_turn(Pipeline& p) {
    if (!wait_releasing(p, [&p] { return p.tail - p.head < p.turn_count; })) return nullptr;
    Turn& s = turn_at(p, p.tail);
    move_lines(s.walk, p.walk);
    return &s;
}

// Hands the turn at the tail over. A sleeping worker is woken once twice TAKE_AT_ONCE files
// wait unclaimed.
void publish(Pipeline& p) {
    ++p.tail;
    p.ready.store(p.tail);
    if (p.sleepers.load() > 0 && p.tail - p.take.load() >= 2 * TAKE_AT_ONCE) wake_workers(p, false);
    // While checks are long a file is worth waking a worker for at once.
    if (long_sleeper_wanted(p)) {
        { std::lock_guard<std::mutex> lock(p.mutex); }
        p.long_work.notify_one();
    }
}

// The walk's own lines have grown large: they go out as a turn of their own.
void flush_walk_lines(Pipeline& p) {
    Turn* s = next_turn(p);
    if (s == nullptr) return;  // stopping: they are not written
    s->path.clear();
    s->state.store(TurnState::DONE, std::memory_order_relaxed);
    publish(p);
}

}  // namespace

void Scheduler::Pipeline::wrote(ReportBuffer& b) {
    if (b.bytes.size() >= WALK_BUFFER_MAX) flush_walk_lines(*this);
}

namespace {

// Our own descriptor of the directory that the listing `e` came from, shared with the files
// pending from it; null when none can be had.
HeldDir* hold_dir(Pipeline& p, const ListedEntry& e) {
    if (p.held && p.held->listing == e.listing) return p.held;
    drop_dir(p, p.held);
    p.held = nullptr;
    if (p.held_count >= p.held_max) {
        if (!wait_releasing(p, [&p] { return p.held_count < p.held_max; })) return nullptr;
    }
#ifdef _WIN32
    int fd = -1;  // the Windows search delivers no entry to open by
#else
    int fd = fcntl(e.dir_fd, F_DUPFD_CLOEXEC, 0);
#endif
    if (fd < 0) return nullptr;
    p.held = new HeldDir{fd, 1, e.listing, {*e.noatime_refused}};
#ifndef _WIN32
    p.held->ring = p.rings && !file_on_pseudo_fs(fd);
#endif
    ++p.held_count;
    return p.held;
}

// check_file of a file a walk selected; one its listing delivered that turns out a dangling
// link is told apart by the report (a start path or a listed name is not: `listed` is null).
void check_selected(const char* path, const ListedEntry* listed) {
    if (listed == nullptr) {
        check_file(path, nullptr);
        return;
    }
    ListedEntry entry = *listed;
    entry.dangling_link = report_dangling_link_mark();
    check_file(path, &entry);
    *entry.dangling_link = false;
}

void Turn::wrote(ReportBuffer& b) {
    if (b.bytes.size() < CHECK_BUFFER_MAX) return;
    Pipeline& p = *pipeline;
    flush.store(true, std::memory_order_release);
    if (p.walker_waiting.load()) {
        { std::lock_guard<std::mutex> lock(p.mutex); }
        p.done.notify_one();
    }
    std::unique_lock<std::mutex> lock(p.mutex);
    p.flushed.wait(lock, [this] { return !flush.load(std::memory_order_acquire); });
}

void check(Turn& s) {
    bool refused = s.dir && s.dir->noatime_refused.load(std::memory_order_relaxed);
    s.listed.noatime_refused = &refused;
    report_capture(&s.check);
    // A record of its own for each file, on this thread's stack, as on one thread; opened
    // by its name in the directory listed, through the walk's entry.
    check_selected(s.path.c_str(), s.has_listed ? &s.listed : nullptr);
    report_capture(nullptr);
    if (refused && s.dir) s.dir->noatime_refused.store(true, std::memory_order_relaxed);
}

// Which checks a worker takes files for: any, or only long ones.
enum class Role : uint8_t { ANY, LONG };

// Whether a worker has a file to take, for its role.
bool has_work(Pipeline& p, Role role) {
    if (p.stopping.load() || p.closing.load()) return true;
    if (role == Role::LONG && !p.long_checks.load(std::memory_order_relaxed)) return false;
    return p.take.load() < p.ready.load();
}

// Counts a check that took `took`: a long one makes checks long, a run of short ones short.
void note_check_time(Pipeline& p, std::chrono::steady_clock::duration took) {
    if (took >= LONG_CHECK) {
        note_long_check(p);
        return;
    }
    const int s = p.score.load(std::memory_order_relaxed);
    if (s <= 0) return;
    p.score.store(s - 1, std::memory_order_relaxed);
    if (s == 1 && p.long_checks.load(std::memory_order_relaxed)) set_long_checks(p, false);
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A worker with a ring and no file to take.
void rest_ring(bool rings) {
#ifndef _WIN32
    if (rings) file_ring_release();
#else
    (void)rings;
#endif
}

// Waits for a file to take or the end: looks for a while, then sleeps; a worker's ring closes
// its files first.
void await_work(Pipeline& p, Role role, bool rings) {
    if (has_work(p, role)) return;
    const auto until = std::chrono::steady_clock::now() + SPIN_TIME;
    for (int i = 1;; ++i) {
        pause();
        if (has_work(p, role)) return;
        if (i % 256 == 0) {
            if (std::chrono::steady_clock::now() > until) break;
            std::this_thread::yield();
        }
    }
    rest_ring(rings);
    std::unique_lock<std::mutex> lock(p.mutex);
    if (role == Role::LONG) {
        // Woken when checks turn long, at the end, and by the walk as files come while checks
        // are long.
        p.long_sleepers.fetch_add(1);
        p.long_work.wait(lock, [&p] { return has_work(p, Role::LONG); });
        p.long_sleepers.fetch_sub(1);
        return;
    }
    p.sleepers.fetch_add(1);
    p.work.wait(lock, [&p] { return has_work(p, Role::ANY); });
    p.sleepers.fetch_sub(1);
}

// Opens the files of turns `from` to `to` (at most the ring's slots) through the worker's
// ring and reads their heads, in one submission: those listed as regular files in a directory
// whose files may be. Returns where the next files to open ahead start.
uint64_t open_ahead(Pipeline& p, uint64_t from, uint64_t to) {
#ifdef _WIN32
    (void)p;
    (void)from;
    return to;
#else
    if (to - from > FILE_RING_SLOTS) to = from + FILE_RING_SLOTS;
    RingOpen files[FILE_RING_SLOTS];
    int n = 0;
    for (uint64_t i = from; i < to; ++i) {
        Turn& s = turn_at(p, i);
        if (s.state.load(std::memory_order_relaxed) != TurnState::WAITING || !s.has_listed ||
            s.listed.kind != LISTED_REGULAR || s.dir == nullptr || !s.dir->ring)
            continue;
        s.listed.ahead = n;
        files[n++] = RingOpen{s.dir->fd, s.listed.name,
                              !s.dir->noatime_refused.load(std::memory_order_relaxed)};
    }
    if (n > 0) file_ring_open_ahead(files, n);
    return to;
#endif
}

// A worker's ring, made once it takes RING_AFTER files at once (it has fallen behind the
// walk), and ended with the worker.
struct WorkerRing {
    bool allowed;
    bool made = false;
    ~WorkerRing() {
#ifndef _WIN32
        if (made) file_ring_stop();
#endif
    }
    void want(uint64_t share) {
#ifndef _WIN32
        if (!allowed || made || (share < RING_AFTER && !file_ring_at_once())) return;
        made = file_ring_start();
        allowed = made;
#else
        (void)share;
#endif
    }
};

void work(Pipeline& p, Role role, bool rings) {
    WorkerRing ring{rings};
    for (;;) {
        await_work(p, role, ring.made);
        if (p.stopping.load()) return;
        if (!has_work(p, role)) continue;
        uint64_t first = p.take.load();
        const uint64_t ready = p.ready.load();
        if (first >= ready) {
            if (p.closing.load()) return;
            continue;
        }
        // A fair part of what waits: a few large files spread over all the workers, many
        // small ones go in batches.
        uint64_t share = (ready - first) / static_cast<uint64_t>(p.jobs);
        if (share < 1) share = 1;
        if (share > TAKE_AT_ONCE) share = TAKE_AT_ONCE;
        if (!p.take.compare_exchange_weak(first, first + share)) continue;
        uint64_t opened_to = first;
        for (uint64_t i = first; i < first + share; ++i) {
            if (p.stopping.load()) return;
            if (i == first) ring.want(share);
            if (ring.made && i == opened_to) opened_to = open_ahead(p, i, first + share);
            Turn& s = turn_at(p, i);
            if (s.state.load(std::memory_order_relaxed) != TurnState::WAITING) continue;
            const auto began = std::chrono::steady_clock::now();
            check(s);
            s.listed.ahead = -1;
            note_check_time(p, std::chrono::steady_clock::now() - began);
            // Each file's lines are ready as its check ends, not with the last of the batch.
            s.state.store(TurnState::DONE);
            if (p.walker_waiting.load()) {
                { std::lock_guard<std::mutex> lock(p.mutex); }
                p.done.notify_one();
            }
        }
    }
}

// Threads listing directories ahead of the walk for `jobs` jobs, which they are part of: none
// for fewer than 4, then one for every 4 jobs, at most 2. Beside one walking thread that
// hands files over, a lister keeps a few workers busy on small files; more than 2 slow the
// scan of small files down, as their opens and listings take the same descriptor table's
// lock as the workers' (tree (a) of bench/compare.sh, its runs against jobs in scaling.svg).
int listers_for(int jobs) {
#ifdef _WIN32
    // The Windows search lists on the walking thread.
    if (jobs > 0) return 0;
#endif
    if (jobs < 4) return 0;
    return jobs / 4 > 2 ? 2 : jobs / 4;
}

// The descriptors listing ahead holds for `listers`: one for each directory of its window,
// and one for each lister opening a directory through one the walk has given up.
#ifndef _WIN32
long read_ahead_descriptors(int listers) {
    return listers > 0 ? read_ahead_window() + listers : 0;
}
#endif

// Whether the workers open files through rings: chosen once, at the first scan's start.
bool rings_usable() {
#ifdef _WIN32
    return false;
#else
    return file_ring_usable();
#endif
}

#ifndef _WIN32
// The process descriptors a worker holds at most: its files', and its ring's own (the files
// a ring opens are in the ring's table, out of the process's).
int descriptors_per_job() {
    return DESCRIPTORS_PER_JOB + (rings_usable() ? 1 : 0);
}
#endif

// Workers the scheduler starts for `wanted` jobs under the descriptor limit: fewer when the
// limit cannot hold their files and the directories of their pending files. Windows has no
// such limit for the handles a check opens.
int jobs_allowed(int wanted) {
#ifdef _WIN32
    return wanted;
#else
    long spare = descriptor_limit() - listing_descriptor_budget() - DESCRIPTORS_SPARE -
                 read_ahead_descriptors(listers_for(wanted));
    // Each worker needs room for its files and for at least one pending directory.
    long most = spare / (descriptors_per_job() + 1);
    return most < 1 ? 1 : wanted < most ? wanted : static_cast<int>(most);
#endif
}

// The role of worker `i`: the workers of clamp(processors, 4, 8) jobs check any file, the
// others only while checks are long. Small files cached are checked fastest by at most 8 jobs
// (6 workers): more only wait longer for the descriptor table's lock; on two cores by 4 jobs
// (3 workers). bench/jobs.sh -t a, under -c for the processor counts, shows it.
Role role_of(int i) {
    const int n = processors_available();
    const int jobs = n < 4 ? 4 : n > 8 ? 8 : n;
    return i < jobs - listers_for(jobs) ? Role::ANY : Role::LONG;
}

// Starts `jobs` workers (at least 2) and catches the stop signals; null when no thread could
// be started.
std::unique_ptr<Pipeline> start(int jobs) {
    const int listers = listers_for(jobs);
    const int workers = jobs - listers;
    auto p = std::make_unique<Pipeline>();
    int turns = jobs * TURNS_PER_JOB;
    p->turn_count = turns > MAX_TURNS ? MAX_TURNS : static_cast<size_t>(turns);
    p->turns = std::make_unique<Turn[]>(p->turn_count);
    for (size_t i = 0; i < p->turn_count; ++i) {
        p->turns[i].pipeline = p.get();
        p->turns[i].check.owner = &p->turns[i];
    }
#ifdef _WIN32
    long dirs = 1;  // none is ever held
#else
    long dirs = descriptor_limit() - listing_descriptor_budget() - DESCRIPTORS_SPARE -
                read_ahead_descriptors(listers) - descriptors_per_job() * workers;
#endif
    long most_dirs = static_cast<long>(p->turn_count) + 1;
    p->held_max = dirs < 1           ? 1
                  : dirs > most_dirs ? static_cast<int>(most_dirs)
                                     : static_cast<int>(dirs);

#ifndef _WIN32
    // The workers never see the signals: the walking thread alone handles them.
    sigset_t mask, old;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &mask, &old);
#endif
    Pipeline& ref = *p;
    p->jobs = workers;
    p->rings = rings_usable();
    for (int i = 0; i < workers; ++i) {
        try {
            const Role role = role_of(i);
            p->workers.emplace_back([&ref, role] { work(ref, role, ref.rings); });
        } catch (const std::system_error&) {
            break;
        }
    }
#ifndef _WIN32
    if (!p->workers.empty() && listers > 0)
        find_read_ahead_start(listers, read_ahead_window(), LISTED_BEFORE_LISTERS);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
    if (p->workers.empty()) return nullptr;

    catch_stop_signals();
    p->walk.owner = p.get();
    report_capture(&p->walk);
    report_on_interrupt(stop_signal_caught);
    return p;
}

// Counts `path` as examined and hands it over with its entry.
WalkStep examine_parallel(Pipeline& p, const char* path, const ListedEntry* listed) {
    if (stop_asked()) return WalkStep::STOP;
    note_file_examined();
    if (listed && listed->dir_fd < 0) listed = nullptr;
    HeldDir* dir = listed ? hold_dir(p, *listed) : nullptr;
    Turn* s = stop_asked() ? nullptr : next_turn(p);
    if (s == nullptr) {
        p.unhanded = path;
        return WalkStep::STOP;
    }
    s->path = path;
    if (listed && dir == nullptr) {
        // No descriptor left to share: checked here, while the listing still holds the file;
        // this thread writes its lines, so they never wait.
        s->check.owner = nullptr;
        report_capture(&s->check);
        check_selected(path, listed);
        report_capture(&p.walk);
        s->check.owner = s;
        s->state.store(TurnState::DONE, std::memory_order_relaxed);
    } else {
        if (dir) ++dir->users;
        s->dir = dir;
        s->has_listed = listed != nullptr;
        if (listed) {
            s->listed = *listed;
            s->listed.dir_fd = dir->fd;
            s->listed.name = s->path.c_str() + (s->path.size() - std::strlen(listed->name));
        }
        s->state.store(TurnState::WAITING, std::memory_order_relaxed);
    }
    publish(p);
    return WalkStep::ENTER;
}

// The stop rule, which every change to the workers keeps. On SIGINT or SIGTERM no file is
// started after it, and no running check is waited for; the lines of every file whose check
// has ended are written in walk order, the walk's own lines among them; each file the walk
// selected whose check has not ended (running, or waiting for a worker) is named in its place
// instead, on standard error and in JSON as a "not_checked" object, after those of its lines
// that passed CHECK_BUFFER_MAX and went out; files the walk had not reached are not named;
// then the process ends by the signal. A signal that interrupts a write standard output holds
// up ends the process at once. On one thread the stop is made in the signal's handler
// (stop_in_handler), and the file being checked is the one named: its lines wait for its
// check's end, and the notice made for it goes as they go out (Scheduler::OneThread), so that
// no file is both reported and named.
void stop_scan(Pipeline& p) {
    p.stopping.store(true);
    wake_workers(p, true);
    report_capture(nullptr);
    for (; p.head < p.tail; ++p.head) {
        Turn& t = turn_at(p, p.head);
        report_release(t.walk);
        if (is_done(p, p.head)) {
            report_release(t.check);
            continue;
        }
        // A check that waits for its lines to be written leaves them alone until they are.
        if (wants_flush(p, p.head)) release_lines(t.check);
        report_not_checked(t.path);
    }
    report_release(p.walk);
    if (!p.unhanded.empty()) report_not_checked(p.unhanded);
}

#ifndef _WIN32
// A stop on one thread, from the signal's handler: the notice of the file being checked goes
// out, unless a write of a report line is under way, which then makes the stop once done.
void stop_in_handler(int sig) {
    if (report_stop_from_handler()) end_by_signal(sig);
}
#endif

}  // namespace

// The check's lines wait until it ends, and the notice is dropped as they go out: a file whose
// lines are out is never named. Bounded as a worker's are: past CHECK_BUFFER_MAX they go out
// at once.
struct Scheduler::OneThread final : ReportBufferOwner {
    StopNotice notice;
    ReportBuffer lines;

    void wrote(ReportBuffer& b) override {
        if (b.bytes.size() >= CHECK_BUFFER_MAX) release_lines(b);
    }
};

namespace {

// The workers end once every pending check has; without `wait`, at once, after the file
// each is checking.
void end_workers(Pipeline& p, bool wait) {
    p.closing.store(true);
    if (!wait) p.stopping.store(true);
    wake_workers(p, true);
    for (std::thread& t : p.workers) t.join();
}

// The jobs by default: a worker a processor (at least 3, at most 16) and the listers for
// them (at least 4 jobs; one thread on one processor). Large files, archives and a cold cache
// want every processor reading; small files want fewer workers (role_of), and on two cores
// a lister and 3 workers (bench/jobs.sh -c 0,1).
int default_jobs() {
    int n = processors_available();
    if (n <= 1) return 1;
    const int workers = n < 3 ? 3 : n > 16 ? 16 : n;
    int jobs = workers < 4 ? 4 : workers;
    while (jobs - listers_for(jobs) < workers) ++jobs;
    return jobs;
}

}  // namespace

int Scheduler::jobs_for(int jobs) {
    if (jobs == 0) jobs = default_jobs();
    // One job is the scan on this thread alone: no worker, no queue, no lock.
    return jobs > 1 ? jobs_allowed(jobs) : jobs;
}

Scheduler::Scheduler(int jobs) {
    jobs = jobs_for(jobs);
    if (jobs > 1) pipeline_ = start(jobs);
    parallel_ = pipeline_ != nullptr;
    jobs_ = jobs;
#ifndef _WIN32
    if (!parallel_) {
        one_ = std::make_unique<OneThread>();
        one_->lines.owner = one_.get();
        report_on_interrupt(stop_signal_caught);
        report_stops_in_handler(true);
        catch_stop_signals(stop_in_handler);
    }
#endif
}

Scheduler::~Scheduler() {
    if (pipeline_) {
        report_capture(nullptr);
        report_on_interrupt(nullptr);
        end_workers(*pipeline_, false);
#ifndef _WIN32
        find_read_ahead_stop();
#endif
        pipeline_.reset();
    }
    release_stop_signals();
    if (one_) end_stops_in_handler();
}

void Scheduler::end_stops_in_handler() {
    release_stop_signals();
    report_stops_in_handler(false);
    report_on_interrupt(nullptr);
    one_.reset();
}

WalkStep Scheduler::file(const char* path, const ListedEntry* listed) {
    if (pipeline_) return examine_parallel(*pipeline_, path, listed);
    note_file_examined();
    if (!one_) {
        check_selected(path, listed);
        return WalkStep::ENTER;
    }
    // Made while none is set, so that the handler never reads one being made.
    not_checked_notice(path, &one_->notice, true);
    report_stop_notice(&one_->notice);
    report_capture(&one_->lines);
    check_selected(path, listed);
    report_capture(nullptr);
    report_release_checked(one_->lines);
    return WalkStep::ENTER;
}

bool Scheduler::stopped() const {
    return parallel_ && stop_asked();
}

bool Scheduler::wait_readable(int fd) const {
    if (!pipeline_) return true;
    Pipeline& p = *pipeline_;
#ifdef _WIN32
    // No poll for a Windows pipe: what is done goes out, and the read may wait.
    (void)fd;
    return wait_releasing(p, [] { return true; });
#else
    struct pollfd list = {fd, POLLIN, 0};
    for (;;) {
        if (!wait_releasing(p, [&p, &list] { return p.head == p.tail || poll(&list, 1, 0) != 0; }))
            return false;
        // Nothing pending: the read waits only once there is something to read, so that a stop
        // signal that comes just before it is not missed by a read that would block for good.
        const int ready = poll(&list, 1, static_cast<int>(SIGNAL_POLL.count()));
        if (stop_asked()) return false;
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
#endif
}

int Scheduler::finish() {
    if (one_) end_stops_in_handler();
    if (!pipeline_) return parallel_ ? stop_signal_caught() : 0;
    Pipeline& p = *pipeline_;
    drop_dir(p, p.held);
    p.held = nullptr;
    if (!wait_releasing(p, [&p] { return p.head == p.tail; })) {
        // The checks still running end with the process.
        stop_scan(p);
        report_on_interrupt(nullptr);
        release_stop_signals();
        return stop_signal_caught();
    }
    end_workers(p, true);
#ifndef _WIN32
    find_read_ahead_stop();
#endif
    report_capture(nullptr);
    report_release(p.walk);
    report_on_interrupt(nullptr);
    release_stop_signals();
    pipeline_.reset();
    // A signal that came after the last file still ends the process as it would have.
    return stop_signal_caught();
}
