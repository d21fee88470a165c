// The Linux host's short cuts for a whole scan: lean listings that skip the stat of each
// entry, and check_file opening the entry just listed by its name in the listed directory.
// Their results must be those of the long way.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "check/check_file.h"
#include "platform/platform.h"
#include "select/walker.h"
#include "tests/support/capture.h"
#include "tests/support/pe_builder.h"
#include "tests/support/temp_tree.h"
#include "tests/support/walk_user.h"

namespace {

// name -> attributes of every entry of `dir` but "." and "..", as one listing gives them.
std::map<std::string, uint32_t> list(const std::string& dir, bool lean) {
    std::map<std::string, uint32_t> out;
    FindRecord r;
    std::string pattern = dir + "/*.*";
    FindHandle h = lean ? find_first_lean(pattern.c_str(), &r) : find_first(pattern.c_str(), &r);
    if (h < 0) return out;
    do {
        if (std::string(r.name) != "." && std::string(r.name) != "..") out[r.name] = r.attributes;
    } while (find_next(h, &r) == 0);
    find_close(h);
    return out;
}

TEST(LeanListing, AgreesOnNamesAndDirectories) {
    TempTree t;
    t.write("file", "x");
    t.mkdir("dir");
    ASSERT_EQ(symlink("file", t.path("link_file").c_str()), 0);
    ASSERT_EQ(symlink("dir", t.path("link_dir").c_str()), 0);
    ASSERT_EQ(symlink("none", t.path("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(t.path("fifo").c_str(), 0644), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", t.path("sock").c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(s);

    const std::map<std::string, uint32_t> expected = {
        {"file", 0},     {"dir", ATTR_DIRECTORY}, {"link_file", 0},
        {"link_dir", 0}, {"dangling", 0},         {"fifo", 0},
        {"sock", 0},
    };
    EXPECT_EQ(list(t.root(), false), expected);
    EXPECT_EQ(list(t.root(), true), expected);
}

TEST(ListedEntry, IsTheEntryTheRecordNames) {
    TempTree t;
    t.write("a", "x");
    t.mkdir("d");
    ASSERT_EQ(symlink("a", t.path("l").c_str()), 0);
    ASSERT_EQ(mkfifo(t.path("p").c_str(), 0644), 0);
    for (bool lean : {false, true}) {
        FindRecord r;
        const std::string pattern = t.root() + "/*.*";
        FindHandle h =
            lean ? find_first_lean(pattern.c_str(), &r) : find_first(pattern.c_str(), &r);
        ASSERT_GE(h, 0);
        std::map<std::string, ListedKind> kinds;
        std::map<std::string, OpenStatus> statuses;
        do {
            const std::string path = t.root() + "/" + r.name;
            ASSERT_NE(r.listed, nullptr) << path;
            const ListedEntry& e = *r.listed;
            EXPECT_STREQ(e.name, r.name);
            kinds[e.name] = e.kind;
            // Opened through its entry: a directory is told from a special file.
            OpenStatus status = OPEN_FAILED;
            const FileHandle fh = file_open(path.c_str(), r.listed, &status);
            if (fh >= 0) file_close(fh);
            statuses[e.name] = status;
            struct stat by_fd, by_path;
            ASSERT_EQ(fstatat(e.dir_fd, e.name, &by_fd, AT_SYMLINK_NOFOLLOW), 0);
            ASSERT_EQ(lstat(path.c_str(), &by_path), 0);
            EXPECT_EQ(by_fd.st_ino, by_path.st_ino) << path;
            // Looked up through its entry, the record carries that entry on.
            FindRecord again;
            ASSERT_GE(find_entry_at(r.listed, path.c_str(), &again), 0) << path;
            EXPECT_EQ(again.listed, r.listed);
            EXPECT_EQ(again.attributes & ATTR_DIRECTORY,
                      by_path.st_mode & S_IFDIR ? ATTR_DIRECTORY : 0u)
                << path;
        } while (find_next(h, &r) == 0);
        find_close(h);
        EXPECT_EQ(kinds, (std::map<std::string, ListedKind>{{".", LISTED_SPECIAL},
                                                            {"..", LISTED_SPECIAL},
                                                            {"a", LISTED_REGULAR},
                                                            {"d", LISTED_SPECIAL},
                                                            {"l", LISTED_LINK},
                                                            {"p", LISTED_SPECIAL}}))
            << (lean ? "lean" : "full");
        EXPECT_EQ(statuses, (std::map<std::string, OpenStatus>{{".", OPEN_NOT_REGULAR},
                                                               {"..", OPEN_NOT_REGULAR},
                                                               {"a", OPEN_OK},
                                                               {"d", OPEN_NOT_REGULAR},
                                                               {"l", OPEN_OK},
                                                               {"p", OPEN_SPECIAL}}))
            << (lean ? "lean" : "full");
    }
    // A path looked up by itself carries no entry.
    FindRecord r;
    ASSERT_GE(find_entry(t.path("a").c_str(), &r), 0);
    EXPECT_EQ(r.listed, nullptr);
}

// The listed file changed between its listing and its check: the check goes by what is there
// when it opens the file, as it would by the full path, except that a link is not followed.
TEST(ListedOpen, FileChangedAfterListing) {
    const pe::Bytes infected = pe::make_infected().build();
    const struct {
        const char* name;
        std::function<void(const TempTree&, const std::string&)> change;
        Verdict expected;  // on the listed path
    } cases[] = {
        {"unchanged", [](const TempTree&, const std::string&) {}, NO_VERDICT},
        {"removed", [](const TempTree&, const std::string& p) { unlink(p.c_str()); }, CANNOT_OPEN},
        {"now a FIFO",
         [](const TempTree&, const std::string& p) {
             unlink(p.c_str());
             mkfifo(p.c_str(), 0644);
         },
         NO_VERDICT},
        {"now a directory",
         [](const TempTree&, const std::string& p) {
             unlink(p.c_str());
             mkdir(p.c_str(), 0755);
         },
         NO_VERDICT},
        {"now infected", [&](const TempTree& t, const std::string&) { t.write("f.exe", infected); },
         INFECTED},
        // Not followed: the walk never goes through a link swapped in after its listing.
        {"now a link to an infected file",
         [&](const TempTree& t, const std::string& p) {
             t.write("g.bin", infected);
             unlink(p.c_str());
             symlink("g.bin", p.c_str());
         },
         NO_VERDICT},
    };
    for (const auto& c : cases) {
        TempTree t;
        t.write("f.exe", pe::Bytes(200, 0x41));
        static const TempTree* tree;
        static const std::function<void(const TempTree&, const std::string&)>* change;
        tree = &t;
        change = &c.change;
        const std::string spec = t.root() + "/*.exe";
        std::string out = capture_stdout([&] {
            FunctionUser checks([](const char* path, const ListedEntry* e) {
                (*change)(*tree, path);
                check_file(path, e);
            });
            walk_spec(spec.c_str(), WALK_SKIP_DIRS, checks);
        });
        EXPECT_EQ(out, expected_line(c.expected, t.path("f.exe"))) << c.name;
    }
}

// A listed link whose open finds nothing is marked as dangling; nothing else is: not a link
// to itself, not a name gone since its listing, not an open that was never asked to tell.
TEST(ListedOpen, OnlyALinkThatNamesNothingIsMarkedDangling) {
    TempTree t;
    t.write("a", "x");
    const struct {
        const char* name;
        const char* target;  // null: the regular file "a"
        bool removed;        // after the listing, before the open
        bool dangling;
    } cases[] = {
        {"dead", "none", false, true},    {"dead_dir", "no_dir/x", false, true},
        {"loop", "loop", false, false},    // ELOOP
        {"not_dir", "a/x", false, false},  // ENOTDIR
        {"gone", "none", true, false},     // no entry is there any more
        {"to_file", "a", false, false},   {"a", nullptr, false, false},
    };
    for (bool lean : {false, true}) {
        std::map<std::string, bool> marked, expected, removed;
        for (const auto& c : cases) {
            expected[c.name] = c.dangling;
            removed[c.name] = c.removed;
            if (c.target) {
                unlink(t.path(c.name).c_str());
                ASSERT_EQ(symlink(c.target, t.path(c.name).c_str()), 0) << c.name;
            }
        }
        FindRecord r;
        const std::string pattern = t.root() + "/*.*";
        FindHandle h =
            lean ? find_first_lean(pattern.c_str(), &r) : find_first(pattern.c_str(), &r);
        ASSERT_GE(h, 0);
        do {
            if (is_dot_name(r.name)) continue;
            const std::string path = t.path(r.name);
            if (removed[r.name]) unlink(path.c_str());
            ListedEntry e = *r.listed;
            bool mark = false;
            e.dangling_link = &mark;
            OpenStatus status;
            FileHandle fh = file_open(path.c_str(), &e, &status);
            const int err = errno;
            if (fh >= 0) file_close(fh);
            if (mark) {
                EXPECT_EQ(err, ENOENT) << path;  // the check's detail stays the same
            }
            marked[r.name] = mark;
            // Without a mark to set, the open of the same entry is as before.
            e.dangling_link = nullptr;
            FileHandle again = file_open(path.c_str(), &e, &status);
            EXPECT_EQ(again >= 0, fh >= 0) << path;
            if (again >= 0) file_close(again);
        } while (find_next(h, &r) == 0);
        find_close(h);
        EXPECT_EQ(marked, expected) << (lean ? "lean" : "full");
    }
}

}  // namespace
