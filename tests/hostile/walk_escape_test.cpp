// A walk that cannot be led astray: a directory swapped for a link mid-walk, a tree deeper
// than the open-file limit, device nodes and FIFOs that must not be opened, access times an
// incident responder relies on, and kernel pseudo file systems inside a tree.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "check/check_file.h"
#include "output/report.h"
#include "select/walker.h"
#include "tests/support/capture.h"
#include "tests/support/pe_builder.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_tree.h"
#include "tests/support/walk_user.h"

#ifdef ZANKUCHK_BINARY

namespace {

std::string scan_output(const std::string& spec) {
    return capture_stdout([&] {
        FunctionUser checks([](const char* path, const ListedEntry* e) { check_file(path, e); });
        walk_spec(spec.c_str(), WALK_SKIP_DIRS, checks);
    });
}

std::string banner() {
    TempTree empty;
    return run_program({ZANKUCHK_BINARY, empty.root()}).out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// tree/d and tree/link change places all the time while the tree is scanned again and again:
// the infected file outside the tree, which the link leads to, is never reported.
TEST(WalkEscape, LinkSwappedInMidWalkIsNotFollowed) {
    for (const char* target : {"../outside", ".."}) {
        SCOPED_TRACE(target);
        TempTree t;
        const std::string unique = "outside-only-" + std::to_string(getpid()) + ".exe";
        t.write("outside/" + unique, pe::make_infected().build());
        t.write("tree/d/inside.exe", pe::make_infected().build());
        ASSERT_EQ(symlink(target, t.path("tree/link").c_str()), 0);
        const std::string d = t.path("tree/d"), link = t.path("tree/link");
        ASSERT_EQ(renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);

        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop) renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        });
        int scans = 0, inside = 0;
        std::string escaped;  // the first scan that reported the file outside
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (; scans < 400 && std::chrono::steady_clock::now() < deadline; ++scans) {
            const std::string out = scan_output(t.path("tree"));
            if (out.find(unique) != std::string::npos) {
                escaped = out;
                break;
            }
            inside += out.find("inside.exe") != std::string::npos;
        }
        stop = true;
        swapper.join();
        EXPECT_EQ(escaped, "") << "after " << scans << " scans";
        std::printf("%s: %d scans, the real directory entered in %d\n", target, scans, inside);
    }
}

// One infected file at each of 2,040 levels: all of them reported under a limit of 64 open
// files, in the order of a scan without the limit.
TEST(WalkEscape, DepthIsNotBoundByTheOpenFileLimit) {
    constexpr int LEVELS = 2040;
    TempTree t;
    const pe::Bytes image = pe::make_infected().build();
    int fd = open(t.root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(mkdirat(fd, "t", 0755), 0);
    for (int level = 0; level <= LEVELS; ++level) {
        int next = openat(fd, level == 0 ? "t" : "d", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
        if (level == LEVELS) break;
        int f = openat(fd, "i", O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(write(f, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        close(f);
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    }
    close(fd);

    const Outcome free = run_program({ZANKUCHK_BINARY, "t"}, t.root());
    const Outcome limited =
        run_program({"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" t", ZANKUCHK_BINARY}, t.root());
    run_program({"/bin/rm", "-rf", t.path("t")});

    EXPECT_EQ(free.status, 0);
    EXPECT_EQ(count_of(free.out, "\"  Infected\n"), size_t(LEVELS)) << free.out.substr(0, 2000);
    EXPECT_EQ(count_of(free.out, "Cannot Open"), 0u);
    EXPECT_EQ(limited.status, 0);
    EXPECT_EQ(limited.out, free.out);
    EXPECT_EQ(limited.err, "");
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool make_socket(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::strcpy(addr.sun_path, path.c_str());
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
}

// Under strace: device nodes, a FIFO, a socket and links to each and to /dev/ptmx are never
// opened but to be looked at (O_PATH), and the output is that of a scan without strace.
TEST(WalkEscape, NoDeviceFifoOrSocketIsOpened) {
    const char* strace = "/usr/bin/strace";
    if (access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    TempTree t;
    t.write("t/infected.exe", pe::make_infected().build());
    if (mknod(t.path("t/blk").c_str(), S_IFBLK | 0644, makedev(7, 200)) != 0 ||
        mknod(t.path("t/chr").c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make device nodes here";
    ASSERT_EQ(mkfifo(t.path("t/fifo").c_str(), 0644), 0);
    ASSERT_TRUE(make_socket(t.path("t/sock")));
    const std::vector<std::string> special = {"blk", "chr", "fifo", "sock"};
    for (const std::string& name : special)
        ASSERT_EQ(symlink(name.c_str(), t.path("t/link-" + name).c_str()), 0);
    ASSERT_EQ(symlink("/dev/ptmx", t.path("t/link-ptmx").c_str()), 0);

    const std::string log = t.path("strace.log");
    const Outcome plain = run_program({ZANKUCHK_BINARY, t.path("t")});
    const Outcome traced =
        run_program({strace, "-f", "-qq", "-o", log, "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                     "trace=open,openat,openat2", ZANKUCHK_BINARY, t.path("t")});
    if (traced.status != 0) GTEST_SKIP() << "strace cannot trace here: " << traced.err;
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(plain.out, banner() + expected_line(INFECTED, t.path("t/infected.exe")));

    std::istringstream calls(slurp(log));
    int looked_at = 0;
    for (std::string call; std::getline(calls, call);) {
        const size_t q1 = call.find('"'), q2 = call.find('"', q1 + 1);
        if (q1 == std::string::npos || q2 == std::string::npos) continue;
        std::string name = call.substr(q1 + 1, q2 - q1 - 1);
        name = name.substr(name.rfind('/') + 1);
        const bool is_special = name == "ptmx" || name.rfind("link-", 0) == 0 ||
                                std::find(special.begin(), special.end(), name) != special.end();
        if (!is_special) continue;
        EXPECT_NE(call.find("O_PATH"), std::string::npos) << call;
        ++looked_at;
    }
    EXPECT_EQ(looked_at, 5) << "each link is looked at once, nothing else is";
}

timespec atime_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_atim;
}

void set_atime_days_back(const std::string& path, int days) {
    timespec times[2] = {{time(nullptr) - days * 86400, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A scan as the files' owner (or root) leaves their access times, and its directories', as
// they were; only where the file system updates them at all.
TEST(WalkEscape, AccessTimesAreKept) {
    TempTree t;
    const std::string control = t.write("control", "read me");
    set_atime_days_back(control, 3);
    const timespec before_read = atime_of(control);
    (void)read_all(control);
    if (atime_of(control).tv_sec == before_read.tv_sec)
        GTEST_SKIP() << "the file system does not update access times here";

    const std::vector<std::string> kept = {t.write("t/infected.exe", pe::make_infected().build()),
                                           t.write("t/sub/clean.exe", pe::make_clean().build()),
                                           t.write("t/sub/short", "x"), t.path("t/sub"),
                                           t.path("t")};
    std::vector<timespec> before;
    for (const std::string& p : kept) {
        set_atime_days_back(p, 3);
        before.push_back(atime_of(p));
    }
    const Outcome scan = run_program({ZANKUCHK_BINARY, t.path("t")});
    ASSERT_NE(scan.out.find("Infected"), std::string::npos) << scan.out;
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(atime_of(kept[i]).tv_sec, before[i].tv_sec) << kept[i];
}

// A link into /proc and a bind mount of /sys inside the tree: no line of them, status 0.
TEST(WalkEscape, PseudoFileSystemsInsideATreeGiveNoLines) {
    TempTree t;
    t.write("t/infected.exe", pe::make_infected().build());
    int links = 0;
    for (const char* target : {"/proc/self/mounts", "/proc/self/status", "/proc", "/sys/kernel"})
        ASSERT_EQ(symlink(target, t.path("t/link" + std::to_string(++links)).c_str()), 0);
    const std::string sys = t.mkdir("t/sys");
    const bool mounted = mount("/sys", sys.c_str(), nullptr, MS_BIND, nullptr) == 0;
    const Outcome scan = run_program({ZANKUCHK_BINARY, t.path("t")});
    if (mounted) umount2(sys.c_str(), MNT_DETACH);

    EXPECT_EQ(scan.out, banner() + expected_line(INFECTED, t.path("t/infected.exe")));
    EXPECT_EQ(scan.status, 0);
    EXPECT_EQ(scan.err, "");
    if (!mounted) GTEST_SKIP() << "cannot bind-mount /sys here; the links were checked";
}

}  // namespace

#endif
