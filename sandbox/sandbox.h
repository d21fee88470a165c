// Containers (archives, disk images) read in child processes that can do nothing but read.
//
// A parser of others' code reads input chosen by whoever planted the malware; a fault in it
// must neither end the scan nor reach the machine. So the scanning process never runs it: it
// hands the container's open descriptor to a reader child and relays the records the child
// sends back. A plain file never leaves the scanning process.
//
// Processes. sandbox_start forks a spawner while the process has no other thread yet; it
// stays single-threaded and forks every reader child, so no child is ever forked from a
// threaded parent. Each scanning thread gets a child of its own on its first container and
// keeps it for the next ones; a child that failed is replaced. A child is made as follows,
// before it reads a byte: it dies with the spawner (PR_SET_PDEATHSIG), the spawner with the
// scan; every descriptor but its socket is closed, standard output among them; it has no core
// file, RLIMIT_AS at its address space plus SandboxSettings::memory_limit, PR_SET_NO_NEW_PRIVS
// and a seccomp filter (sandbox/filter.h). Where the filter cannot be installed it still runs,
// isolated by process, and sandbox_read tells the caller once (SandboxRead::unfiltered).
//
// A container. The parent sends the child its descriptors (SCM_RIGHTS) and waits for records
// (sandbox/record.h) until the child's end record, within a time limit of its own (by default 10 s
// plus 1 s for every 4 MiB of the container). A child that dies, is killed by the filter, overruns
// its time or memory, sends a frame that does not parse or too many records is at fault: the
// records relayed before stay, and sandbox_read says what went wrong.
//
// Another kind of container plugs in by a kind number of its own: the reader given to
// sandbox_start is called in the child with the kind, the descriptors (the container's first,
// then its other parts, which the parent opened with sandbox_open_part beside the entry that
// was listed, before the child's filter could forbid it) and the job's argument (bytes of the
// caller's, such as the path the lines are shown under), reads the container, checks each
// member with the per-file check and writes one record per line or count through
// SandboxWriter; the parent's relay for that kind turns each record back into the report call
// the in-process check would have made. Both are the container's own code (check/
// archive_check.cpp for archives, check/disk_image_check.cpp for disk images); this module
// only carries the records.
//
// A container whose library must open its files itself (an E01 set, a VMDK's extents) is read
// alone: by a fresh child that gets the job before its filter, runs SandboxSettings::open on
// it (which hands the descriptors the parent opened with sandbox_open_part to the library),
// only then installs its filter and reads, and ends after that one container.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/record.h"

// The child's end of a container's reading: records go out at once, so that a child that
// dies later has delivered them.
class SandboxWriter {
  public:
    explicit SandboxWriter(int channel) : channel_(channel) {}
    // False when the record cannot be framed or the parent is gone; the reader then stops.
    // The records held before it go first, in the same write.
    bool send(const Record& r);
    // Keeps `r` to go with the next send, for records that a send always follows at once.
    bool hold(const Record& r);
    int channel() const { return channel_; }

    // Of the children reading this container together (sandbox_read_shared), which this one
    // is and how many they are: 0 of 1 for a container read by one child.
    int share() const { return share_; }
    int shares() const { return shares_; }
    void set_share(int share, int shares) {
        share_ = share;
        shares_ = shares;
    }
    // The records sent next are at `position` (at least the last one's); also a mark that
    // this child has nothing more before it.
    bool at(uint64_t position, bool held = false);

  private:
    int channel_;
    int share_ = 0;
    int shares_ = 1;
    std::string frame_;
    std::string held_;
};

// Runs in the child: reads the container `fds[0]` (its other parts in fds[1..count-1]) of
// kind `kind`, writing its records through `out`. `argument` is the job's.
using SandboxReader = void (*)(int kind, const int* fds, int count, std::string_view argument,
                               SandboxWriter& out);

// Runs in a child that reads one container alone, with the job's kind, descriptors and
// argument, before its filter goes on; what it opens is the reader's to use next.
using SandboxOpener = void (*)(int kind, const int* fds, int count, std::string_view argument);

struct SandboxSettings {
    SandboxReader reader = nullptr;
    SandboxOpener open = nullptr;
    // Runs in each child before its filter goes on: whatever the reader would otherwise load
    // from files later (a locale's tables, a library's first-use state).
    void (*prepare)() = nullptr;
    // Address space a child may take beyond what it has when it starts; 0: no limit.
    uint64_t memory_limit = 0;
    // The time limit's floor; the limit adds 1 s for every 4 MiB of the container (see
    // SandboxJob::by_reads).
    uint32_t time_floor_ms = 10000;
};

// The most descriptors one container may hand over.
inline constexpr int SANDBOX_MAX_PARTS = 250;

// Forks the spawner. To be called while the process has no other thread. False when it could
// not be forked; sandbox_read then fails every container with a fault.
bool sandbox_start(const SandboxSettings& settings);

// Ends every child and the spawner and waits for them. Called by the thread that started it
// once no other thread reads containers.
void sandbox_finish();

// How a container's reading ended.
enum class SandboxEnd : uint8_t {
    DONE,   // the child read it to its end
    FAULT,  // the child failed; SandboxRead::detail says how
};

struct SandboxRead {
    SandboxEnd end = SandboxEnd::DONE;
    // For FAULT: "signal SIGSEGV", "time limit", "memory limit", "forbidden system call",
    // "exited without finishing", "record that does not parse", "too many records",
    // "cannot start the reader".
    std::string detail;
    // Set once in the scan, on the first container read by a child that runs without its
    // filter although the build has one: why the filter could not be installed.
    std::string unfiltered;
};

// Receives one record in the parent; false when it does not parse as the kind's record.
using SandboxRelay = bool (*)(void* context, const Record& r);

// One container to read.
struct SandboxJob {
    int kind = 0;
    const int* fds = nullptr;  // the container's, then its other parts; they stay the caller's
    int count = 0;
    uint64_t size = 0;  // bytes, for the time limit
    // The time limit follows what the child reads (RECORD_READ) rather than the container's
    // size: a floor and 1 s for every 4 MiB read. Either way the bytes counted are at most
    // those the container's files hold (their allocated blocks), so that a sparse file's
    // apparent size buys no time.
    bool by_reads = false;
    // Handed to the reader as they are, at most RECORD_MAX bytes.
    std::string_view argument;
    // Read by a fresh child of its own that runs SandboxSettings::open first (see above).
    bool alone = false;
};

// Reads the container of `job` in this thread's child (or, alone, in a fresh one), handing
// each record to `relay` in order, at most `max_records` of them.
SandboxRead sandbox_read(const SandboxJob& job, uint64_t max_records, SandboxRelay relay,
                         void* context);

inline SandboxRead sandbox_read(int kind, const int* fds, int count, uint64_t size,
                                uint64_t max_records, SandboxRelay relay, void* context) {
    SandboxJob job;
    job.kind = kind;
    job.fds = fds;
    job.count = count;
    job.size = size;
    return sandbox_read(job, max_records, relay, context);
}

// Which of `shares` children the records at `position` come from.
using SandboxOwner = int (*)(uint64_t position, int shares);

// Reads the container of `job` with `shares` fresh children at once, each reading alone (its
// SandboxWriter says which share it is), each sending its records at positions (RECORD_AT);
// the records are handed to `relay` in the order of their positions, those of one position
// in the order they came, each position's from the child `owner` names (a record at another
// child's position is a fault). A child that marks its positions as it goes lets the others'
// records through; one far ahead is read no further until the rest catch up, so the records
// held here stay bounded. A fault of any child ends them all: the records relayed stay.
SandboxRead sandbox_read_shared(const SandboxJob& job, int shares, SandboxOwner owner,
                                uint64_t max_records, SandboxRelay relay, void* context);

// In a reader child: tells the parent what the child has read for its container, at most
// every 100 ms (a RECORD_READ frame); every send tells it too. Nothing elsewhere.
void sandbox_tell_progress();

// Whether sandbox_start succeeded and sandbox_finish has not run.
bool sandbox_running();

#ifdef _WIN32
// Whether this process is a reader child, which sandbox_start turns into one (Windows, where
// a child is the program started again with the scan's command line).
bool sandbox_reader_child();
#endif

// Opens another part of a container in several files (an E01's later segments, a VMDK's
// extents, a split raw image's parts, a differencing disk's parent), for sandbox_read: `name`
// (one level, no "/", not "." or "..") in the first of the `count` directories `dirs` that
// holds it (the directory the container was listed in, then, for a container reached through
// a link, its target's; -1 entries are passed over), read-only, non-blocking, without a
// terminal and only when it is a regular file, looked at before it is opened: a link, device,
// FIFO or socket is never opened, so that a part cannot lead the reader out of the tree the
// walk keeps to nor stall it. -1 otherwise, errno ENOENT when no directory holds the name, and
// *why (when not null) says why in a few words ("no such file", "a FIFO", "a symbolic link").
int sandbox_open_part(const int* dirs, int count, const char* name, std::string* why);
// The same in one directory, without the reason.
int sandbox_open_part(int dir_fd, const char* name);
