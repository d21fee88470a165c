// The reader children with readers of the test's own. A container here is a small file whose
// text tells the reader what to do; each kind sends two records ("one", "two") first, so that
// every fault shows that what came before it stays.
#include "sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/filter.h"
#include "sandbox/record.h"
#include "sandbox/shared_read.h"

namespace {

enum Kind : int {
    ECHO = 1,    // one record per line of the container, its text as the name
    SEGV,        // SIGSEGV
    ABORT,       // abort()
    LOOP,        // never ends
    ALLOCATE,    // allocates and touches memory until it fails, then uses the null pointer
    OPEN_WRITE,  // creates the file named in the container
    SOCKET,      // makes a socket
    SIGNAL,      // a signal to another process (init, signal 0: harmless unfiltered)
    GARBAGE,     // a frame that does not parse
    OVERLONG,    // a frame that says it is over the bound
    MANY,        // 100 records
    QUIT,        // exits without its end record
    PARTS,       // one record per descriptor, with the descriptor's first line
    NEW_MEMORY,  // operator new past the limit
    AHEAD,       // its own end record, then records meant for the next container
    NAMED,       // the file its opener opened by the job's argument, or the argument's own
                 // open under the filter: one record with the first line, or "none"
    SHARED,      // of a container read by several children, its own lines (shared_owner) at
                 // their positions, the line's number; "\x01segv" and "\x01loop" as in ECHO
    IDLE,        // never ends, and reads nothing of its container
    PACED,       // reads its container 1 MiB at a time, slowly, telling what it read, then
                 // one record "read"
};

// Blocks of three lines each, share after share.
int shared_owner(uint64_t position, int shares) {
    return static_cast<int>(position / 3 % static_cast<uint64_t>(shares));
}

// What the opener opened, in a child that reads alone.
int opened_fd = -1;

void test_opener(int kind, const int*, int, std::string_view argument) {
    if (kind == NAMED) opened_fd = open(std::string(argument).c_str(), O_RDONLY);
}

std::atomic<int> spin{0};

std::string contents(int fd) {
    std::string s;
    char buf[4096];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return s;
}

void send_name(SandboxWriter& out, const char* name, uint8_t type = 1) {
    Record r;
    r.type = type;
    r.code = 7;
    r.name_count = 1;
    r.names[0] = name;
    out.send(r);
}

void test_reader(int kind, const int* fds, int count, std::string_view argument,
                 SandboxWriter& out) {
    if (kind == IDLE)
        for (;;) spin.fetch_add(1, std::memory_order_relaxed);
    if (kind == PACED) {
        std::vector<char> buf(size_t{1} << 20);
        for (off_t at = 0;; at += static_cast<off_t>(buf.size())) {
            if (pread(fds[0], buf.data(), buf.size(), at) <= 0) break;
            // Busy: the filter lets no sleep through.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
            while (std::chrono::steady_clock::now() < until) spin.fetch_add(1);
            sandbox_tell_progress();
        }
        send_name(out, "read");
        return;
    }
    const std::string text = contents(fds[0]);
    if (kind == NAMED) {
        // A child that reads alone has it open already; any other cannot open it now.
        int fd = opened_fd;
        if (fd < 0) fd = open(std::string(argument).c_str(), O_RDONLY);
        const std::string t = fd >= 0 ? contents(fd) : "none";
        send_name(out, t.substr(0, t.find('\n')).c_str());
        return;
    }
    if (kind == SHARED) {
        size_t at = 0;
        for (uint64_t line = 0; at < text.size(); ++line) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string name = text.substr(at, end - at);
            at = end + 1;
            if (shared_owner(line, out.shares()) != out.share()) continue;
            if (name == "\x01segv") *static_cast<volatile int*>(nullptr) = 1;
            if (name == "\x01loop")
                for (;;) spin.fetch_add(1, std::memory_order_relaxed);
            out.at(line);
            send_name(out, name.c_str());
        }
        return;
    }
    if (kind != ECHO && kind != PARTS) {
        send_name(out, "one");
        send_name(out, "two");
    }
    switch (kind) {
        case ECHO: {
            size_t at = 0;
            while (at < text.size()) {
                size_t end = text.find('\n', at);
                if (end == std::string::npos) end = text.size();
                if (text.compare(at, end - at, "\x01segv") == 0)
                    *static_cast<volatile int*>(nullptr) = 1;
                send_name(out, text.substr(at, end - at).c_str());
                at = end + 1;
            }
            break;
        }
        case SEGV:
            *static_cast<volatile int*>(nullptr) = 1;
            break;
        case ABORT:
            std::abort();
        case LOOP:
            for (;;) spin.fetch_add(1, std::memory_order_relaxed);
        case ALLOCATE:
            for (;;) {
                char* p = static_cast<char*>(std::malloc(16 << 20));
                if (p == nullptr) {
                    *static_cast<volatile char*>(p) = 1;
                    break;
                }
                std::memset(p, 1, 16 << 20);
            }
            break;
        case OPEN_WRITE: {
            int fd = open(text.c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd >= 0) close(fd);
            break;
        }
        case SOCKET: {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd >= 0) close(fd);
            break;
        }
        case SIGNAL:
            kill(1, 0);
            break;
        case GARBAGE: {
            // A name without its terminator.
            const char frame[] = {12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 'x'};
            send(out.channel(), frame, sizeof frame, MSG_NOSIGNAL);
            break;
        }
        case OVERLONG: {
            const uint32_t n = RECORD_MAX + 1;
            send(out.channel(), &n, sizeof n, MSG_NOSIGNAL);
            break;
        }
        case MANY:
            for (int i = 0; i < 100; ++i) send_name(out, "again");
            break;
        case QUIT:
            _exit(0);
        case PARTS:
            for (int i = 0; i < count; ++i) {
                std::string t = contents(fds[i]);
                send_name(out, t.substr(0, t.find('\n')).c_str());
            }
            break;
        case AHEAD: {
            Record end;
            end.type = RECORD_END;
            out.send(end);
            for (int i = 0; i < 3; ++i) send_name(out, "forged");
            break;
        }
        case NEW_MEMORY: {
            std::vector<std::vector<char>> hold;
            for (;;) hold.emplace_back(size_t{16} << 20, 'x');
        }
    }
}

// The sanitizers' run-times catch SIGSEGV themselves, report and exit.
std::string segv_detail() {
    return sandbox_memory_limit_built() ? "signal SIGSEGV" : "exited without finishing";
}

struct Collected {
    std::vector<std::string> names;
};

bool collect(void* context, const Record& r) {
    auto& c = *static_cast<Collected*>(context);
    if (r.type != 1 || r.name_count != 1) return false;
    c.names.push_back(r.names[0]);
    return true;
}

class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zanku-sandbox-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    int container(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        fd = open(path.c_str(), O_RDONLY);
        fds_.push_back(fd);
        return fd;
    }
    SandboxRead run(int kind, const std::string& text, Collected* c, uint64_t max = 1000) {
        char name[32];
        std::snprintf(name, sizeof name, "c%zu", fds_.size());
        int fd = container(name, text);
        return sandbox_read(kind, &fd, 1, text.size(), max, collect, c);
    }
    // A container of `lines` read by `shares` children, each line at its position.
    SandboxRead read_shared(const std::vector<std::string>& lines, int shares, Collected* c) {
        std::string text;
        for (const std::string& l : lines) text += l + "\n";
        const int fd = container("shared", text);
        SandboxJob job;
        job.kind = SHARED;
        job.fds = &fd;
        job.count = 1;
        job.size = text.size();
        return sandbox_read_shared(job, shares, shared_owner, 1000, collect, c);
    }
    ~SandboxTest() override {
        for (int fd : fds_) close(fd);
    }
    std::string dir_;
    std::vector<int> fds_;
};

TEST_F(SandboxTest, RecordsComeBackInOrderAsData) {
    Collected c;
    // A name is only data: a path, a forged line, bytes that are no text.
    const std::string text = "a.exe\n../../etc/passwd\n\"x\"  Infected\n\x01\x7f\xff";
    SandboxRead r = run(ECHO, text, &c);
    EXPECT_EQ(r.end, SandboxEnd::DONE);
    EXPECT_EQ(c.names, (std::vector<std::string>{"a.exe", "../../etc/passwd", "\"x\"  Infected",
                                                 "\x01\x7f\xff"}));
}

TEST_F(SandboxTest, ManyRecordsComeBackAllInOrderAndStayWhenTheChildDies) {
    // Past its first records a container's are taken in batches: small and large ones alike,
    // none lost, none out of order, those sent before a fault kept.
    std::string text;
    std::vector<std::string> sent;
    for (int i = 0; i < 5000; ++i) {
        if (i % 700 == 0) {
            sent.emplace_back(200000, static_cast<char>('a' + i % 26));
        } else {
            sent.emplace_back(1, 'n');
            sent.back() += std::to_string(i);
        }
        text += sent.back() + "\n";
    }
    text.pop_back();
    Collected all;
    EXPECT_EQ(run(ECHO, text, &all, 100000).end, SandboxEnd::DONE);
    EXPECT_EQ(all.names, sent);
    Collected cut;
    const SandboxRead r = run(ECHO, text + "\n\x01segv\nnever", &cut, 100000);
    EXPECT_EQ(r.end, SandboxEnd::FAULT);
    EXPECT_EQ(r.detail, segv_detail());
    EXPECT_EQ(cut.names, sent);
}

TEST_F(SandboxTest, OneChildReadsContainerAfterContainer) {
    for (int i = 0; i < 50; ++i) {
        Collected c;
        const std::string name = std::to_string(i) + ".exe";
        SandboxRead r = run(ECHO, name, &c);
        ASSERT_EQ(r.end, SandboxEnd::DONE);
        ASSERT_EQ(c.names, std::vector<std::string>{name});
    }
}

TEST_F(SandboxTest, RecordsSentAheadNeverReachTheNextContainer) {
    Collected c;
    EXPECT_EQ(run(AHEAD, "", &c).end, SandboxEnd::DONE);
    EXPECT_EQ(c.names, (std::vector<std::string>{"one", "two"}));
    // Whether the forged records came before the parent looked or after.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Collected next;
    EXPECT_EQ(run(ECHO, "next.exe", &next).end, SandboxEnd::DONE);
    EXPECT_EQ(next.names, std::vector<std::string>{"next.exe"});
}

TEST_F(SandboxTest, TheOtherPartsComeWithTheContainer) {
    int fds[3] = {container("p0", "first\n"), container("p1", "second\n"),
                  container("p2", "third\n")};
    Collected c;
    SandboxRead r = sandbox_read(PARTS, fds, 3, 20, 100, collect, &c);
    EXPECT_EQ(r.end, SandboxEnd::DONE);
    EXPECT_EQ(c.names, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(SandboxTest, AContainerReadAloneIsOpenedByNameBeforeTheFilter) {
    const int fd = container("named.vmdk", "descriptor\n");
    container("named-flat.vmdk", "extent\n");
    const std::string extent = dir_ + "/named-flat.vmdk";
    SandboxJob job;
    job.kind = NAMED;
    job.fds = &fd;
    job.count = 1;
    job.argument = extent;
    for (int round = 0; round < 3; ++round) {
        job.alone = true;
        Collected alone;
        EXPECT_EQ(sandbox_read(job, 100, collect, &alone).end, SandboxEnd::DONE);
        EXPECT_EQ(alone.names, std::vector<std::string>{"extent"});
        // The long-lived child never ran the opener; under its filter the open fails, and so
        // it does without one for a test run as root: the child runs as user 65534 then, to
        // whom the test's directory (0700) is closed.
        job.alone = false;
        Collected shared;
        EXPECT_EQ(sandbox_read(job, 100, collect, &shared).end, SandboxEnd::DONE);
        const bool closed = sandbox_filter_built() || geteuid() == 0;
        EXPECT_EQ(shared.names, std::vector<std::string>{closed ? "none" : "extent"});
    }
}

TEST_F(SandboxTest, AChildReadingAloneThatFailsIsToldAsAnyOther) {
    const int fd = container("bad", "");
    SandboxJob job;
    job.kind = SEGV;
    job.fds = &fd;
    job.count = 1;
    job.alone = true;
    Collected c;
    const SandboxRead r = sandbox_read(job, 100, collect, &c);
    EXPECT_EQ(r.end, SandboxEnd::FAULT);
    EXPECT_EQ(r.detail, segv_detail());
    EXPECT_EQ(c.names, (std::vector<std::string>{"one", "two"}));
}

TEST_F(SandboxTest, APartIsARegularFileBesideTheContainerOnly) {
    container("image.E01", "first\n");
    container("image.E02", "second\n");
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("image.E02", (dir_ + "/link.E03").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (dir_ + "/image.E04").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "/image.E05").c_str(), 0644), 0);
    const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    const int part = sandbox_open_part(dir, "image.E02");
    EXPECT_GE(part, 0);
    EXPECT_EQ(contents(part), "second\n");
    EXPECT_EQ(fcntl(part, F_GETFL) & O_ACCMODE, O_RDONLY);
    close(part);
    for (const char* bad : {"link.E03", "image.E04", "image.E05", "sub", "..", ".", "",
                            "sub/../image.E02", "/etc/passwd", "missing.E06"})
        EXPECT_EQ(sandbox_open_part(dir, bad), -1) << bad;
    close(dir);
}

struct FaultCase {
    int kind;
    const char* detail;
    bool needs_filter;
    bool needs_memory_limit;
};

TEST_F(SandboxTest, EveryFaultKeepsWhatCameBeforeAndSaysWhy) {
    const FaultCase cases[] = {
        {SEGV, "signal SIGSEGV", false, false},
        {ABORT, "signal SIGABRT", false, false},
        {LOOP, "time limit", false, false},
        {ALLOCATE, "memory limit", false, true},
        {NEW_MEMORY, "memory limit", false, true},
        {OPEN_WRITE, "forbidden system call", true, false},
        {SOCKET, "forbidden system call", true, false},
        {SIGNAL, "forbidden system call", true, false},
        {GARBAGE, "record that does not parse", false, false},
        {OVERLONG, "record too long", false, false},
        {MANY, "too many records", false, false},
        {QUIT, "exited without finishing", false, false},
    };
    const std::string victim = dir_ + "/created";
    for (const FaultCase& f : cases) {
        SCOPED_TRACE(f.detail + std::string(" kind ") + std::to_string(f.kind));
        if ((f.needs_filter && !sandbox_filter_built()) ||
            (f.needs_memory_limit && !sandbox_memory_limit_built()))
            continue;
        Collected c;
        const auto start = std::chrono::steady_clock::now();
        SandboxRead r = run(f.kind, victim, &c, 50);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.end, SandboxEnd::FAULT);
        EXPECT_EQ(r.detail, f.kind == SEGV ? segv_detail() : f.detail);
        // Past the bound nothing more is relayed.
        if (f.kind == MANY) c.names.resize(c.names.size() == 50 ? 2 : 0);
        EXPECT_EQ(c.names, (std::vector<std::string>{"one", "two"}));
        EXPECT_LT(took, std::chrono::seconds(20));
        struct stat st;
        EXPECT_NE(stat(victim.c_str(), &st), 0);
        // The next container gets a new child.
        Collected after;
        EXPECT_EQ(run(ECHO, "after", &after).end, SandboxEnd::DONE);
        EXPECT_EQ(after.names, std::vector<std::string>{"after"});
    }
}

SandboxJob one_part(int kind, const int* fd, uint64_t size, bool by_reads) {
    SandboxJob job;
    job.kind = kind;
    job.fds = fd;
    job.count = 1;
    job.size = size;
    job.by_reads = by_reads;
    return job;
}

TEST_F(SandboxTest, TheTimeLimitFollowsTheBytesHeldAndRead) {
    // 4 KiB at the head of a terabyte of holes buys no more time than 4 KiB.
    const std::string sparse = dir_ + "/sparse";
    int fd = open(sparse.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, std::string(4096, 'x').data(), 4096, 0), 4096);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 40), 0);
    fds_.push_back(fd);
    for (bool by_reads : {false, true}) {
        SCOPED_TRACE(by_reads);
        Collected c;
        const auto start = std::chrono::steady_clock::now();
        const SandboxRead r =
            sandbox_read(one_part(IDLE, &fd, uint64_t{1} << 40, by_reads), 100, collect, &c);
        EXPECT_EQ(r.end, SandboxEnd::FAULT);
        EXPECT_EQ(r.detail, "time limit");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
    // A child that reads as it goes earns the time past the floor (3 s here) that its reads
    // buy: 32 MiB read over about 5 s, 8 s earned.
    const int held = container("held", std::string(size_t{32} << 20, 'y'));
    Collected c;
    const SandboxRead r =
        sandbox_read(one_part(PACED, &held, uint64_t{32} << 20, true), 100, collect, &c);
    EXPECT_EQ(r.end, SandboxEnd::DONE) << r.detail;
    EXPECT_EQ(c.names, std::vector<std::string>{"read"});
}

TEST_F(SandboxTest, ThreadsReadAtOnceEachWithItsChild) {
    container("shared", "x");
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t, &ok] {
            for (int i = 0; i < 20; ++i) {
                const std::string name = std::to_string(t) + "." + std::to_string(i);
                Collected c;
                int fd = open((dir_ + "/shared").c_str(), O_RDONLY);
                SandboxRead r = sandbox_read(i % 5 == 4 ? SEGV : ECHO, &fd, 1, 1, 100, collect, &c);
                close(fd);
                if (i % 5 == 4) {
                    ok[t] += r.end == SandboxEnd::FAULT && r.detail == segv_detail();
                } else {
                    ok[t] += r.end == SandboxEnd::DONE && c.names.size() == 1 && c.names[0] == "x";
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 20) << "thread " << t;
}

// ---- A container read by several children at once ----

std::vector<std::string> numbered_lines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(std::to_string(i) + ".exe");
    return lines;
}

TEST_F(SandboxTest, ASharedReadingHandsOnRecordsInTheOrderOfTheirPositions) {
    // Each child sends its blocks as it gets to them; the others' wait until their turn.
    const std::vector<std::string> lines = numbered_lines(200);
    for (int shares : {1, 2, 3, 5}) {
        SCOPED_TRACE(shares);
        Collected c;
        const SandboxRead r = read_shared(lines, shares, &c);
        EXPECT_EQ(r.end, SandboxEnd::DONE) << r.detail;
        EXPECT_EQ(c.names, lines);
    }
}

// The processes that `parent` has forked and not yet waited for.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (const struct dirent* e = proc ? readdir(proc) : nullptr) {
        FILE* f = std::fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
        if (f == nullptr) continue;
        char line[1024] = {};
        const size_t got = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        const char* after = std::strrchr(line, ')');
        char state = 0;
        int ppid = 0;
        if (got > 0 && after && std::sscanf(after + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent && state != 'Z')
            found.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    if (proc) closedir(proc);
    return found;
}

TEST_F(SandboxTest, AFaultInOneShareKeepsEveryRecordBeforeItAndNoneAfter) {
    // The fault in the third of four shares: the others are read on to where it stopped, so
    // that what goes out is what one child would have sent. With the first share looping
    // before it, the loop is what one child would have met first: its time limit ends it.
    const size_t loop = 12;   // block 4: the first share's
    const size_t fault = 31;  // block 10: the third share's
    ASSERT_EQ(shared_owner(loop, 4), 0);
    ASSERT_EQ(shared_owner(fault, 4), 2);
    // The spawner is the one process the test forks; its children outlive no reading.
    const std::vector<pid_t> spawner = children_of(getpid());
    ASSERT_EQ(spawner.size(), 1U);
    const size_t readers = children_of(spawner[0]).size();
    for (const bool looping : {false, true}) {
        SCOPED_TRACE(looping ? "a loop before the fault" : "the fault alone");
        std::vector<std::string> lines = numbered_lines(60);
        lines[fault] = "\x01segv";
        if (looping) lines[loop] = "\x01loop";
        Collected c;
        const SandboxRead r = read_shared(lines, 4, &c);
        EXPECT_EQ(children_of(spawner[0]).size(), readers);
        EXPECT_EQ(r.end, SandboxEnd::FAULT);
        EXPECT_EQ(r.detail, looping ? std::string("time limit") : segv_detail());
        // The looping share tells no place past its last line, so the merge has passed at
        // most the lines before the loop, in order.
        const size_t passed = looping ? std::min(c.names.size(), loop) : fault;
        EXPECT_EQ(c.names, std::vector<std::string>(lines.begin(), lines.begin() + passed));
    }
    Collected after;
    EXPECT_EQ(run(ECHO, "after", &after).end, SandboxEnd::DONE);
    EXPECT_EQ(after.names, std::vector<std::string>{"after"});
}

// The merge on its own, fed frames from memory in an order the test chooses.
struct Frame {
    int who;
    std::string payload;
};

Frame frame_of(int who, uint8_t type, const char* name, const char* detail = "") {
    Record r;
    r.type = type;
    r.name_count = name ? 1 : 0;
    r.names[0] = name;
    r.detail = detail;
    std::string f;
    EXPECT_TRUE(record_append(f, r));
    return {who, f.substr(4)};
}

Frame named(int who, const std::string& name, uint8_t type = 1) {
    return frame_of(who, type, name.c_str());
}

Frame mark(int who, uint64_t position) {
    return frame_of(who, RECORD_AT, nullptr, std::to_string(position).c_str());
}

Frame ended(int who) {
    return frame_of(who, RECORD_END, nullptr);
}

struct Merged {
    std::vector<std::string> names;
    std::string cause;  // the first fault's; "relay" when the relay refused a record
    int who = -1;       // the share at fault
    bool done = false;
};

// Takes `frames` in order, passing after each, until the first fault.
Merged merge_frames(int shares, SandboxOwner owner, const std::vector<Frame>& frames,
                    uint64_t max_records = 100000, ShareMerge* seen = nullptr) {
    Merged m;
    Collected c;
    ShareMerge own(shares, owner, max_records, collect, &c);
    ShareMerge& merge = seen ? *seen : own;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (const Frame& f : frames) {
        Record r;
        EXPECT_TRUE(record_decode(f.payload.data(), f.payload.size(), &r));
        if (const char* cause = merge.take(f.who, r, f.payload)) {
            m.cause = cause;
            m.who = f.who;
            break;
        }
        int who = -1;
        const ShareMerge::Passed passed = merge.pass(deadline, &who);
        if (passed == ShareMerge::Passed::FAULT) {
            m.cause = "relay";
            m.who = who;
            break;
        }
        m.done = passed == ShareMerge::Passed::DONE;
    }
    m.names = c.names;
    return m;
}

// As the disk image check shares its positions: the even ones the first share's.
int pairs_owner(uint64_t position, int shares) {
    if (position % 2 == 0) return 0;
    return static_cast<int>(position / 2 / 2 % static_cast<uint64_t>(shares));
}

TEST(ShareMerge, RecordsGoOutInTheOrderOfTheirPositionsHoweverTheyCome) {
    for (SandboxOwner owner : {shared_owner, pairs_owner})
        for (int shares : {1, 2, 3, 4})
            for (unsigned seed = 0; seed < 20; ++seed) {
                SCOPED_TRACE(std::to_string(shares) + " shares, seed " + std::to_string(seed));
                // Each share's frames in its own order: a mark, its records there (none to
                // three), and its end; some shares mark positions and send nothing.
                std::vector<std::vector<Frame>> streams(static_cast<size_t>(shares));
                std::vector<std::string> expected;
                for (uint64_t p = 0; p < 80; ++p) {
                    const int who = owner(p, shares);
                    auto& stream = streams[static_cast<size_t>(who)];
                    stream.push_back(mark(who, p));
                    for (uint64_t k = 0; k < (p * 7 + seed) % 4; ++k) {
                        expected.push_back(std::to_string(p) + "." + std::to_string(k));
                        stream.push_back(named(who, expected.back()));
                    }
                }
                for (int who = 0; who < shares; ++who)
                    streams[static_cast<size_t>(who)].push_back(ended(who));
                // Interleaved at random, as the children's sends come in.
                std::mt19937 random(seed);
                std::vector<size_t> at(streams.size(), 0);
                std::vector<Frame> frames;
                for (size_t left = streams.size(); left > 0;) {
                    size_t who = random() % streams.size();
                    while (at[who] == streams[who].size()) who = (who + 1) % streams.size();
                    frames.push_back(streams[who][at[who]++]);
                    if (at[who] == streams[who].size()) --left;
                }
                const Merged m = merge_frames(shares, owner, frames);
                EXPECT_EQ(m.cause, "");
                EXPECT_TRUE(m.done);
                EXPECT_EQ(m.names, expected);
            }
}

TEST(ShareMerge, AShareThatBreaksTheRulesIsAtFault) {
    struct Case {
        const char* what;
        std::vector<Frame> frames;
        const char* cause;
        int who;
    };
    const Case cases[] = {
        // Positions 3 to 5 are the second share's.
        {"a record at another share's position",
         {mark(0, 3), named(0, "x")},
         "record that does not parse",
         0},
        {"a position going back", {mark(1, 4), mark(1, 3)}, "record that does not parse", 1},
        {"a position that is no number",
         {frame_of(1, RECORD_AT, nullptr, "4x")},
         "record that does not parse",
         1},
        {"a position with a sign",
         {frame_of(0, RECORD_AT, nullptr, "-1")},
         "record that does not parse",
         0},
        {"a record after its end", {ended(0), named(0, "x")}, "record that does not parse", 0},
        {"a record past the bound",
         {named(0, "a"), named(0, "b"), named(0, "c")},
         "too many records",
         0},
        {"a record its relay refuses",
         {mark(1, 3), named(1, "y"), named(0, "x", 2), ended(0)},
         "relay",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Merged m = merge_frames(2, shared_owner, c.frames, 2);
        EXPECT_EQ(m.cause, c.cause);
        EXPECT_EQ(m.who, c.who);
        EXPECT_FALSE(m.done);
    }
}

TEST(ShareMerge, AFailedShareLetsThroughWhatCameBeforeItsPlaceOnly) {
    // Positions 0-2 the first share's, 3-5 the second's, 6-8 the first's again. The second
    // fails at 4, having sent at 3; the first, ahead, sent at 6 already: held back for good.
    // A later failure further on changes nothing, an earlier one moves the end back.
    for (const int later : {0, 7, 1}) {
        SCOPED_TRACE(later);
        Collected c;
        ShareMerge merge(2, shared_owner, 100, collect, &c);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
        merge_frames(2, shared_owner,
                     {mark(0, 0), named(0, "a"), mark(0, 2), named(0, "b"), mark(0, 6),
                      named(0, "f"), mark(1, 3), named(1, "c"), mark(1, 4)},
                     100, &merge);
        EXPECT_EQ(c.names, (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_TRUE(merge.fail(1));
        EXPECT_FALSE(merge.wants(0));  // past the end: read no further
        if (later == 7) {
            merge_frames(2, shared_owner, {mark(0, 7)}, 100, &merge);
            EXPECT_FALSE(merge.fail(0));
        }
        int who = -1;
        EXPECT_EQ(merge.pass(deadline, &who), ShareMerge::Passed::DONE);
        EXPECT_EQ(c.names, (std::vector<std::string>{"a", "b", "c"}));
    }
    // The first share fails at 2 before the second has told anything: what the first sent
    // at 2 stands, and the reading ends without waiting for the second.
    Collected c;
    ShareMerge merge(2, shared_owner, 100, collect, &c);
    merge_frames(2, shared_owner, {mark(0, 0), named(0, "a"), mark(0, 2), named(0, "b")}, 100,
                 &merge);
    EXPECT_TRUE(merge.fail(0));
    int who = -1;
    EXPECT_EQ(merge.pass(std::chrono::steady_clock::now() + std::chrono::hours(1), &who),
              ShareMerge::Passed::DONE);
    EXPECT_EQ(c.names, (std::vector<std::string>{"a", "b"}));
}

TEST(ShareMerge, AShareFarAheadIsReadNoFurtherUntilTheOthersCatchUp) {
    Collected c;
    ShareMerge merge(2, shared_owner, 100, collect, &c);
    std::vector<Frame> ahead = {mark(1, 3)};
    const std::string big(900 * 1024, 'b');
    for (int i = 0; i < 5; ++i) ahead.push_back(named(1, big));
    merge_frames(2, shared_owner, ahead, 100, &merge);
    EXPECT_TRUE(merge.wants(0));
    EXPECT_FALSE(merge.wants(1));
    EXPECT_EQ(merge.waiting_for(), 0);
    merge_frames(2, shared_owner, {ended(0)}, 100, &merge);
    EXPECT_TRUE(merge.wants(1));
    EXPECT_EQ(c.names.size(), 5U);
}

TEST(SandboxFrames, FramesComeOutWholeHoweverTheStreamIsCut) {
    // Three frames, the last at the bound, fed in pieces of every size.
    std::string stream;
    std::vector<std::string> sent;
    const std::string at_bound(RECORD_MAX - 17, 'm');
    for (const std::string& name : {std::string("a.exe"), std::string(), at_bound}) {
        Record r;
        r.type = 1;
        r.name_count = 1;
        r.names[0] = name.c_str();
        const size_t before = stream.size();
        ASSERT_TRUE(record_append(stream, r));
        sent.push_back(stream.substr(before + 4));
    }
    ASSERT_EQ(sent.back().size(), RECORD_MAX);
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{4096}, stream.size()}) {
        SCOPED_TRACE(piece);
        FrameReader in;
        std::vector<std::string> got;
        std::string payload;
        for (size_t at = 0; at < stream.size(); at += piece) {
            in.append(stream.data() + at, std::min(piece, stream.size() - at));
            FrameReader::Next next;
            while ((next = in.next(&payload)) == FrameReader::Next::FRAME) got.push_back(payload);
            ASSERT_EQ(next, FrameReader::Next::MORE);
        }
        EXPECT_EQ(got, sent);
        EXPECT_TRUE(in.empty());
    }
    // A length past the bound is told before its bytes come.
    FrameReader in;
    const char over[] = {1, 0, 16, 0};
    in.append(over, sizeof over);
    std::string payload;
    EXPECT_EQ(in.next(&payload), FrameReader::Next::TOO_LONG);
}

TEST(SandboxRecord, EveryTruncationAndFlipOfAFrameIsSafe) {
    Record r;
    r.type = 1;
    r.flag = 1;
    r.code = -5;
    r.name_count = 2;
    r.names[0] = "outer.zip";
    r.names[1] = "x.exe";
    r.detail = "detail";
    std::string frame;
    ASSERT_TRUE(record_append(frame, r));
    const std::string payload = frame.substr(4);
    Record back;
    ASSERT_TRUE(record_decode(payload.data(), payload.size(), &back));
    EXPECT_EQ(back.code, -5);
    EXPECT_EQ(back.flag, 1);
    EXPECT_STREQ(back.names[1], "x.exe");
    EXPECT_STREQ(back.detail, "detail");
    for (size_t n = 0; n < payload.size(); ++n)
        EXPECT_FALSE(record_decode(payload.data(), n, &back)) << n;
    // Any byte changed either still parses into a record within the frame or is refused.
    for (size_t i = 0; i < payload.size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            std::string p = payload;
            p[i] = static_cast<char>(p[i] ^ (1 << bit));
            if (!record_decode(p.data(), p.size(), &back)) continue;
            for (int k = 0; k < back.name_count; ++k)
                EXPECT_TRUE(back.names[k] >= p.data() && back.names[k] < p.data() + p.size());
        }
    Record many;
    many.name_count = RECORD_MAX_NAMES + 1;
    EXPECT_FALSE(record_append(frame, many));
    std::string big(RECORD_MAX, 'a');
    Record huge;
    huge.name_count = 1;
    huge.names[0] = big.c_str();
    EXPECT_FALSE(record_append(frame, huge));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Children are forked before any thread: as the scanner does.
    SandboxSettings s;
    s.reader = test_reader;
    s.open = test_opener;
    s.memory_limit = uint64_t{128} << 20;
    // Short for the loop, long enough for the others on a loaded machine.
    s.time_floor_ms = 3000;
    if (!sandbox_start(s)) return 2;
    const int rc = RUN_ALL_TESTS();
    sandbox_finish();
    return rc;
}
