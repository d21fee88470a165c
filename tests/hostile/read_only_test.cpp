// The scanner only reads: a scan of a tree holding every kind of report changes no file's
// bytes, size or times and no directory, and (under strace) opens nothing for writing.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/pe_builder.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_tree.h"

#ifdef ZANKUCHK_BINARY

namespace {

namespace fs = std::filesystem;

struct EntryState {
    mode_t mode;
    off_t size;
    timespec mtime;
    timespec ctime;
    std::vector<uint8_t> bytes;  // regular files only

    bool operator==(const EntryState& o) const {
        return mode == o.mode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec && bytes == o.bytes;
    }
};

// Every entry below `root` (links as themselves), the root directory included.
std::map<std::string, EntryState> snapshot(const std::string& root) {
    std::map<std::string, EntryState> s;
    auto add = [&](const std::string& p) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) return;
        EntryState e{st.st_mode, st.st_size, st.st_mtim, st.st_ctim, {}};
        if (S_ISREG(st.st_mode)) e.bytes = read_all(p);
        s[p] = e;
    };
    add(root);
    for (const fs::directory_entry& d : fs::recursive_directory_iterator(root)) add(d.path());
    return s;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs argv with no input and an empty environment; its standard output, or "exit N" when it
// does not end with status 0.
std::string run(const std::vector<std::string>& argv) {
    Outcome r = run_program(argv);
    return r.status == 0 ? r.out : "exit " + std::to_string(r.status);
}

class ReadOnly : public ::testing::Test {
  protected:
    void SetUp() override {
        const TempTree& t = tree_;
        t.mkdir("scan/sub");
        t.write("scan/infected.exe", pe::make_infected().build());
        t.write("scan/sub/slot.exe", pe::make_infected_slot().build());
        t.write("scan/disinfected.exe", pe::make_disinfected().build());
        t.write("scan/unknown.exe", pe::make_clean().build());
        t.write("scan/badsig.exe", pe::make_unrecognized().build());
        t.write("scan/short.exe", pe::make_header_only().build());
        pe::PeImage unmarked = pe::make_infected();
        unmarked.marked = false;
        t.write("scan/unmarked.exe", unmarked.build());
        t.write("scan/tiny.txt", "too short");
        ASSERT_EQ(symlink("missing", t.path("scan/dangling.exe").c_str()), 0);
        ASSERT_EQ(symlink("infected.exe", t.path("scan/link.exe").c_str()), 0);
        ASSERT_EQ(mkfifo(t.path("scan/fifo").c_str(), 0644), 0);
        // Old times, so that a write or a touch during the scan cannot go unseen within one
        // clock tick.
        root_ = t.path("scan");
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        for (const auto& d : fs::recursive_directory_iterator(root_))
            utimensat(AT_FDCWD, d.path().c_str(), old, AT_SYMLINK_NOFOLLOW);
        utimensat(AT_FDCWD, root_.c_str(), old, 0);
    }

    TempTree tree_;
    std::string root_;
};

TEST_F(ReadOnly, ScanChangesNothing) {
    const auto before = snapshot(root_);
    const std::string plain = run({ZANKUCHK_BINARY, root_});
    const std::string ignoring = run({ZANKUCHK_BINARY, "-IgnoreSig", root_});
    const auto after = snapshot(root_);

    // The tree gives every kind of report, so every path of the check was taken.
    for (const char* kind :
         {"\"  Infected\n", "\"  Already Disinfected\n", "\"  Viral Code Not Identified\n",
          "\"  Unrecognized Format\n", "Read Error on \"", "Cannot Open \""}) {
        EXPECT_NE(plain.find(kind), std::string::npos) << kind << " in\n" << plain;
    }
    EXPECT_NE(ignoring.find("unmarked.exe\"  Infected\n"), std::string::npos) << ignoring;

    EXPECT_EQ(before.size(), after.size());
    for (const auto& [path, state] : before) {
        auto it = after.find(path);
        ASSERT_NE(it, after.end()) << path;
        EXPECT_TRUE(it->second == state) << path << " changed";
    }
}

// The path an open call of an strace -y line opens: its name, after the directory that the
// descriptor stands for (the working directory for AT_FDCWD) unless the name is absolute.
std::string opened_path(const std::string& call) {
    const size_t q1 = call.find('"');
    const size_t q2 = call.find('"', q1 + 1);
    const std::string name = call.substr(q1 + 1, q2 - q1 - 1);
    const size_t lt = call.find('<');
    if (name[0] == '/' || lt == std::string::npos || lt > q1) return name;
    return call.substr(lt + 1, call.find('>', lt) - lt - 1) + "/" + name;
}

// Every call on a path in the tree is an open for reading or a look at its status, and no
// descriptor is truncated or has its mode, owner or space changed.
TEST_F(ReadOnly, NothingIsOpenedForWriting) {
    const char* strace = "/usr/bin/strace";
    const std::string log = tree_.path("strace.log");
    if (access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    if (run({strace, "-f", "-o", log, "/bin/true"}).rfind("exit", 0) == 0)
        GTEST_SKIP() << "strace cannot trace here";

    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--jobs", "1"}, std::vector<std::string>{"-IgnoreSig"},
          std::vector<std::string>{"--jobs", "4"}}) {
        const std::string traced = "trace=%file,ftruncate,fchmod,fchown,fallocate";
        // The leak checker of a sanitizer build cannot run under ptrace.
        const std::string no_leak_check = "ASAN_OPTIONS=detect_leaks=0";
        // -y names the directory of an open by a name relative to it.
        // -ff: a log per thread, so that no call of the workers is split across lines.
        // Opens through a worker's io_uring ring are no system calls strace sees: the workers
        // open as without one here, and tests/platform/ring_test.cpp checks the ring's flags.
        const std::string no_ring = "ZANKU_IO_URING=0";
        std::vector<std::string> argv = {strace, "-ff",  "-qq",          "-y", "-o",
                                         log,    "-E",   no_leak_check,  "-E", no_ring,
                                         "-e",   traced, ZANKUCHK_BINARY};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(root_);
        const std::string out = run(argv);
        ASSERT_NE(out.find("Infected"), std::string::npos) << out;

        std::string logs;
        for (const auto& e : std::filesystem::directory_iterator(tree_.path(""))) {
            if (e.path().filename().string().rfind("strace.log.", 0) != 0) continue;
            logs += slurp(e.path().string());
            std::filesystem::remove(e.path());
        }
        std::istringstream calls(logs);
        std::map<std::string, int> opened;
        for (std::string line; std::getline(calls, line);) {
            const std::string call = " " + line;  // where -f would have put the thread's id
            const size_t at = call.find(root_);
            const bool on_tree = at != std::string::npos;
            const bool is_open = call.find(" openat(") != std::string::npos ||
                                 call.find(" open(") != std::string::npos;
            if (is_open && on_tree) {
                EXPECT_NE(call.find("O_RDONLY"), std::string::npos) << call;
                for (const char* flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"})
                    EXPECT_EQ(call.find(flag), std::string::npos) << call;
                ++opened[opened_path(call)];
                continue;
            }
            bool looks = false;
            for (const char* ok :
                 {" execve(", " stat(", " lstat(", " newfstatat(", " statx(", " access(",
                  " faccessat(", " faccessat2(", " readlink(", " readlinkat("})
                looks |= call.find(ok) != std::string::npos;
            const bool on_descriptor = call.find("ftruncate(") != std::string::npos ||
                                       call.find("fchmod(") != std::string::npos ||
                                       call.find("fchown(") != std::string::npos ||
                                       call.find("fallocate(") != std::string::npos;
            EXPECT_FALSE(on_descriptor) << call;
            if (on_tree) {
                EXPECT_TRUE(looks) << call;
            }
        }
        // The trace saw the scan: every file that gets a report was opened.
        for (const char* name : {"/infected.exe", "/sub/slot.exe", "/disinfected.exe",
                                 "/unknown.exe", "/badsig.exe", "/short.exe", "/link.exe"})
            EXPECT_GT(opened[root_ + name], 0) << name;
    }
}

}  // namespace

#endif
