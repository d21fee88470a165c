// The reader children with readers of the test's own. A container here is a small file whose
// text tells the reader what to do; each kind sends two records ("one", "two") first, so that
// every fault shows that what came before it stays.
#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/filter.h"
#include "sandbox/record.h"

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
};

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
    const std::string text = contents(fds[0]);
    if (kind == NAMED) {
        // A child that reads alone has it open already; any other cannot open it now.
        int fd = opened_fd;
        if (fd < 0) fd = open(std::string(argument).c_str(), O_RDONLY);
        const std::string t = fd >= 0 ? contents(fd) : "none";
        send_name(out, t.substr(0, t.find('\n')).c_str());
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
        // The long-lived child never ran the opener; under its filter the open fails.
        job.alone = false;
        Collected shared;
        EXPECT_EQ(sandbox_read(job, 100, collect, &shared).end, SandboxEnd::DONE);
        EXPECT_EQ(shared.names,
                  std::vector<std::string>{sandbox_filter_built() ? "none" : "extent"});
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
