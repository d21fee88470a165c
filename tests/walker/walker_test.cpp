// The walker on real temporary trees, with the platform layer's seam for listing failures.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "output/report.h"
#include "platform/find_seam.h"
#include "select/walker.h"
#include "tests/support/capture.h"
#include "tests/support/temp_tree.h"
#include "tests/support/walk_user.h"

namespace {

// Builds small file trees in temporary directories, runs walk_tree over them and compares the
// visitor's calls with expected lists. build makes the tree, walk starts the walker from its root,
// and record_visit appends to the global calls and answers from the global results. SetUp resets
// these globals before a fixture test, but a test that walks more than once must clear calls
// between walks. The order of entries in a listing is not fixed, so both sides are sorted unless
// order is what the test is about. The failure tests plant a fault for a path before the walk and
// also compare what was printed.
enum Rec { NUL, FILE_REC, DIR_REC };  // the record the visitor got: none, a file's, a directory's

// One visitor call, with the path copied into a string so that it outlives the walker's own
// buffer. post is 1 for the call made after a directory's listing and 0 otherwise.
struct Call {
    std::string path;
    Rec rec;
    int post;
    int depth;
    bool operator==(const Call&) const = default;
    // Takes in the same four fields as operator==, so two lists holding the same calls sort to the
    // same sequence. Path comes first, and post then puts a directory's call before its listing
    // ahead of the one after it.
    bool operator<(const Call& o) const {
        return std::tie(path, post, depth, rec) < std::tie(o.path, o.post, o.depth, o.rec);
    }
};

// GoogleTest finds this through the argument's namespace and uses it in failure messages. The
// output has the form of the initializers in the tables, apart from the shortened record names.
void PrintTo(const Call& c, std::ostream* os) {
    *os << "{\"" << c.path << "\", "
        << (c.rec == NUL        ? "NUL"
            : c.rec == FILE_REC ? "FILE"
                                : "DIR")
        << ", " << c.post << ", " << c.depth << "}";
}

std::vector<Call> calls;
std::map<std::string, WalkStep> results;  // visitor answers by path; ENTER for any other
// Filled only by calls that came with a record; a later call for the same path overwrites the
// time.
std::map<std::string, int32_t> modified_seen;

WalkStep record_visit(const char*, const char* path, const FindRecord* entry, bool post,
                      int depth) {
    // The null test has to come first, because a call without a record has no attributes to read.
    Rec rec = !entry ? NUL : (entry->attributes & ATTR_DIRECTORY) ? DIR_REC : FILE_REC;
    calls.push_back({path, rec, post ? 1 : 0, depth});
    if (entry) modified_seen[path] = entry->modified;
    // find leaves the map as it is, whereas operator[] would add an entry for each path asked
    // about and return a zero WalkStep instead of ENTER.
    auto it = results.find(path);
    return it == results.end() ? WalkStep::ENTER : it->second;
}
FunctionVisitor recorder(record_visit);

// A tree from a list: "d/" a directory, "l@target" a symbolic link, "p|" a FIFO, "s=" a
// socket, anything else an empty file.
void build(const TempTree& t, const std::vector<std::string>& entries) {
    // Entries are made in the order given, so a directory must stand before what it holds.
    for (const std::string& e : entries) {
        char kind = e.back();
        // Only the kinds marked by a last character use this. A plain file is written under e
        // itself, since "a.exe" would become "a.ex" here.
        std::string rel = e.substr(0, e.size() - 1);
        if (kind == '/') {
            t.mkdir(rel);
        } else if (size_t at = e.find('@'); at != std::string::npos) {
            // What follows the @ is stored as the link's text and resolved from the link's own
            // directory. It need not exist: "d@missing" dangles, and "a@." points back at the
            // directory that holds it.
            ASSERT_EQ(symlink(e.substr(at + 1).c_str(), t.path(e.substr(0, at)).c_str()), 0) << e;
        } else if (kind == '|') {
            ASSERT_EQ(mkfifo(t.path(rel).c_str(), 0644), 0) << e;
        } else if (kind == '=') {
            // A socket gets its name in the file system from bind, so no listening or connecting
            // is needed.
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::string p = t.path(rel);
            // Strictly less leaves room for the terminator, which is already there because addr
            // was zeroed. The limit is on the whole path and far below the usual one for files, so
            // the temporary root counts too.
            ASSERT_LT(p.size(), sizeof addr.sun_path);
            std::copy(p.begin(), p.end(), addr.sun_path);
            ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << e;
            // Closing the descriptor does not remove the name, so the walker still finds the
            // socket's entry.
            close(s);
        } else {
            t.write(e, "");
        }
    }
}

std::string replace_root(std::string s, const std::string& root) {
    for (size_t at; (at = s.find("{R}")) != std::string::npos;) s.replace(at, 3, root);
    return s;
}

// Runs a walk with the current directory at the tree's root.
class WalkerTest : public ::testing::Test {
  protected:
    // The recorder's globals, the fault table and report_options outlive a single test, so
    // whatever an earlier one left is cleared here. The working directory is saved before moving
    // into the tree, for TearDown to return to.
    void SetUp() override {
        calls.clear();
        results.clear();
        modified_seen.clear();
        find_fault_clear();
        report_options.hide = 0;
        ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
        ASSERT_EQ(chdir(tree_.root().c_str()), 0);
    }
    // Runs before tree_ is destroyed, so the process has left the directory by the time the tree
    // goes. The check for open listings covers every test of the fixture, whichever way its walk
    // ended.
    void TearDown() override {
        find_fault_clear();
        EXPECT_EQ(find_open_listings(), 0) << "a listing was left open";
        EXPECT_EQ(chdir(saved_cwd_), 0);
    }
    // Passes 0 as the time threshold; tests of the time filters call walk_tree themselves to give
    // another.
    WalkResult walk(const std::string& spec, WalkFlags flags) {
        return walk_tree(recorder, replace_root(spec, tree_.root()).c_str(), flags, 0);
    }
    std::vector<Call> expect(std::vector<Call> v) {
        for (Call& c : v) c.path = replace_root(c.path, tree_.root());
        return v;
    }

    TempTree tree_;
    char saved_cwd_[4096];
};

// With these flags directories reach the visitor without a record and files with one, and paths
// keep the base in front: "work/sub/f" rather than "sub/f".
constexpr WalkFlags DRIVER = WALK_SKIP_DIRS | WALK_FULL_PATH;

// tree uses the notation of build, and {R} in spec or in an expected path stands for the root,
// which is known only at run time.
struct WalkCase {
    const char* what;
    std::vector<std::string> tree;
    const char* spec;
    WalkFlags flags;
    std::vector<Call> expected;  // compared sorted
};

// Depth counts levels below the base and not below the current directory: for "work", both "work"
// and "work/a" are 0 and "work/s/b" is 1. A pattern without a directory part starts at ".", hence
// the "./" in front, while a plain name such as "a.exe" is handed over as typed.
const WalkCase WALK_CASES[] = {
    {"a file named without wildcards is the one call",
     {"a.exe", "b.exe"},
     "a.exe",
     DRIVER,
     {{"a.exe", FILE_REC, 0, 0}}},
    {"a missing file", {"a.exe"}, "zz.exe", DRIVER, {}},
    {"a missing directory", {"a.exe"}, "nodir/*.exe", DRIVER, {}},
    {"one level from the current directory",
     {"a.exe", "b.dll", "sub/", "sub/c.exe"},
     "*.exe",
     DRIVER,
     {{"./a.exe", FILE_REC, 0, 0}}},
    {"a lone star selects the whole tree",
     {"a.exe", "b.dll", "sub/", "sub/c.exe"},
     "*",
     DRIVER,
     {{"./a.exe", FILE_REC, 0, 0},
      {"./b.dll", FILE_REC, 0, 0},
      {"./sub", NUL, 0, 0},
      {"./sub/c.exe", FILE_REC, 0, 1}}},
    {"a selected directory is entered whatever its files are called",
     {"x.exe/", "x.exe/in.txt", "y.txt"},
     "*.exe",
     DRIVER,
     {{"./x.exe", NUL, 0, 0}, {"./x.exe/in.txt", FILE_REC, 0, 1}}},
    {"a named directory",
     {"work/", "work/a", "work/s/", "work/s/b"},
     "work",
     DRIVER,
     {{"work", NUL, 0, 0},
      {"work/a", FILE_REC, 0, 0},
      {"work/s", NUL, 0, 0},
      {"work/s/b", FILE_REC, 0, 1}}},
    {"a trailing separator is not doubled",
     {"work/", "work/a", "work/s/", "work/s/b"},
     "work/",
     DRIVER,
     {{"work/", NUL, 0, 0},
      {"work/a", FILE_REC, 0, 0},
      {"work/s", NUL, 0, 0},
      {"work/s/b", FILE_REC, 0, 1}}},
    {"a relative pattern keeps its own prefix",
     {"sub/", "sub/README", "sub/a.txt", "sub/deep.d/", "sub/deep.d/x"},
     "sub/*.*",
     DRIVER,
     {{"sub/a.txt", FILE_REC, 0, 0}, {"sub/deep.d", NUL, 0, 0}, {"sub/deep.d/x", FILE_REC, 0, 1}}},
    {"an absolute specification",
     {"a.exe", "b.txt"},
     "{R}/*.EXE",
     DRIVER,
     {{"{R}/a.exe", FILE_REC, 0, 0}}},
    {"a directory that can lead to a match is entered but not reported",
     {"sub/", "sub/c.exe", "sub/d.txt", "e.exe"},
     "*/c.exe",
     DRIVER,
     {{"./sub/c.exe", FILE_REC, 0, 1}}},
    {"the double star spans levels",
     {"a/", "a/b/", "a/b/x.exe", "y.exe", "a/z.txt"},
     "***.exe",
     DRIVER,
     {{"./a/b/x.exe", FILE_REC, 0, 2}, {"./y.exe", FILE_REC, 0, 0}}},
    {"paths relative to the base without WALK_FULL_PATH",
     {"work/", "work/sub/", "work/sub/f"},
     "work",
     WALK_SKIP_DIRS,
     {{"", NUL, 0, 0}, {"sub", NUL, 0, 0}, {"sub/f", FILE_REC, 0, 1}}},
    {"WALK_NO_RECURSE",
     {"a", "sub/", "sub/c"},
     "*",
     DRIVER | WALK_NO_RECURSE,
     {{"./a", FILE_REC, 0, 0}, {"./sub", NUL, 0, 0}}},
    {"WALK_ALL_DIRS selects every directory, the start too, not the files in it",
     {"sub/", "sub/c.exe", "sub/d/", "sub/d/e.exe"},
     "*.exe",
     DRIVER | WALK_ALL_DIRS,
     {{".", NUL, 0, 0}, {"./sub", NUL, 0, 0}, {"./sub/d", NUL, 0, 1}}},
    {"WALK_SKIP_FILES lends directories their record",
     {"a", "sub/"},
     "*",
     WALK_SKIP_FILES | WALK_FULL_PATH,
     {{"./a", NUL, 0, 0}, {"./sub", DIR_REC, 0, 0}}},
    {"a link to a directory is a file and is not entered",
     {"real/", "real/f", "lnk@real"},
     "*",
     DRIVER,
     {{"./lnk", FILE_REC, 0, 0}, {"./real", NUL, 0, 0}, {"./real/f", FILE_REC, 0, 1}}},
    {"a specification naming a linked directory walks it",
     {"real/", "real/f", "lnk@real"},
     "lnk",
     DRIVER,
     {{"lnk", NUL, 0, 0}, {"lnk/f", FILE_REC, 0, 0}}},
    {"a link loop ends", {"a@."}, "*", DRIVER, {{"./a", FILE_REC, 0, 0}}},
    {"a dangling link is handed over", {"d@missing"}, "*", DRIVER, {{"./d", FILE_REC, 0, 0}}},
    {"a specification naming a dangling link", {"d@missing"}, "d", DRIVER, {{"d", FILE_REC, 0, 0}}},
    {"a FIFO and a socket are handed over like files",
     {"p|", "s="},
     "*",
     DRIVER,
     {{"./p", FILE_REC, 0, 0}, {"./s", FILE_REC, 0, 0}}},
    {"names with control bytes pass unchanged",
     {"n\nl", "e\x1b[2J"},
     "*",
     DRIVER,
     {{"./e\x1b[2J", FILE_REC, 0, 0}, {"./n\nl", FILE_REC, 0, 0}}},
};

TEST_F(WalkerTest, SelectsWhatThePatternSays) {
    for (const WalkCase& c : WALK_CASES) {
        SCOPED_TRACE(c.what);
        // Each case gets a tree of its own, so nothing from an earlier case can match. The
        // fixture's tree_ stays empty here, and TearDown still returns to the saved directory.
        TempTree t;
        build(t, c.tree);
        ASSERT_EQ(chdir(t.root().c_str()), 0);
        calls.clear();
        std::string spec = replace_root(c.spec, t.root());
        EXPECT_EQ(walk_tree(recorder, spec.c_str(), c.flags, 0), WalkResult::DONE);
        std::vector<Call> want = c.expected;
        // The root goes in before the sort, because it changes how the paths compare.
        for (Call& w : want) w.path = replace_root(w.path, t.root());
        std::sort(want.begin(), want.end());
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls, want);
    }
}

// The calls are not sorted, as their order is the point; with one entry per directory the listing
// order cannot disturb it. The call after a listing carries the depth of the entries listed:
// "work/sub" comes with 0 before and 1 after, while the start entry has 0 both times.
TEST_F(WalkerTest, PostOrderReportsADirectoryAroundItsListing) {
    build(tree_, {"work/", "work/sub/"});
    EXPECT_EQ(walk("work", DRIVER | WALK_POST_ORDER), WalkResult::DONE);
    EXPECT_EQ(calls, (std::vector<Call>{{"work", NUL, 0, 0},
                                        {"work/sub", NUL, 0, 0},
                                        {"work/sub", NUL, 1, 1},
                                        {"work", NUL, 1, 0}}));
}

TEST_F(WalkerTest, SubdirectoryIsWalkedBeforeTheNextEntry) {
    build(tree_, {"a/", "a/x", "b/", "b/y"});
    EXPECT_EQ(walk("*", DRIVER), WalkResult::DONE);
    // An assertion and not an expectation, because the next check indexes the first two calls. The
    // four are the two directories and the file in each.
    ASSERT_EQ(calls.size(), 4u);
    // Whichever comes first, its file follows it at once.
    EXPECT_EQ(calls[1].path, calls[0].path + (calls[0].path == "./a" ? "/x" : "/y"));
}

TEST_F(WalkerTest, VisitorResultSteersTheWalk) {
    build(tree_, {"work/", "work/a", "sub/", "sub/deeper/", "sub/deeper/c", "sub/deeper/d/"});

    // Assigning the map drops the answers of the step before, so each step steers by a single
    // path.
    results = {{"work", WalkStep::PASS_OVER}};  // for the start entry: nothing is listed
    EXPECT_EQ(walk("work", DRIVER), WalkResult::DONE);
    EXPECT_EQ(calls, (std::vector<Call>{{"work", NUL, 0, 0}}));

    calls.clear();
    results = {{"./sub/deeper", WalkStep::PASS_OVER}};  // a listed directory: not entered
    EXPECT_EQ(walk("*", DRIVER), WalkResult::DONE);
    // Entering ./sub/deeper would add its c and d and make six calls.
    EXPECT_EQ(calls.size(), 4u);  // ./sub, ./sub/deeper, ./work, ./work/a

    calls.clear();
    results = {{"sub/deeper/c", WalkStep::STOP}};  // the walk stops three levels down
    EXPECT_EQ(walk("sub/*", DRIVER), WalkResult::STOPPED);
    // Only this call is counted, since d may be listed before or after c and so may or may not
    // have been visited when the walk stops.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Call{"sub/deeper/c", FILE_REC, 0, 1}), 1);
}

TEST_F(WalkerTest, RecordTimesComeFromStatAndFeedTheTimeFilters) {
    build(tree_, {"old", "new"});
    // utimensat takes the access time first and the modification time second; setting both alike
    // leaves no doubt about which value the record should show.
    timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
    timespec new_times[2] = {{2000000, 0}, {2000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "old", old_times, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, "new", new_times, 0), 0);

    EXPECT_EQ(walk("*", DRIVER), WalkResult::DONE);
    EXPECT_EQ(modified_seen["./old"], 1000000);
    EXPECT_EQ(modified_seen["./new"], 2000000);

    // Bits not listed have no effect: none of them leaves the times out.
    constexpr WalkFlags LISTED = WALK_SKIP_DIRS | WALK_SKIP_FILES | WALK_SKIP_OLDER |
                                 WALK_SKIP_NEWER | WALK_WITH_LABELS | WALK_ALL_DIRS |
                                 WALK_FULL_PATH | WALK_POST_ORDER | WALK_NO_RECURSE;
    // Without this the times of the first walk would still be in the map and the checks below
    // would pass whatever the second walk did. After it, a missing time reads as 0 and fails.
    modified_seen.clear();
    EXPECT_EQ(walk("*", DRIVER | ~LISTED), WalkResult::DONE);
    EXPECT_EQ(modified_seen["./old"], 1000000);
    EXPECT_EQ(modified_seen["./new"], 2000000);

    calls.clear();
    // The threshold lies between the two times. The older file is still visited but without its
    // record, so a time filter withholds the record and not the call.
    EXPECT_EQ(walk_tree(recorder, "*", DRIVER | WALK_SKIP_OLDER, 1500000), WalkResult::DONE);
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<Call>{{"./new", FILE_REC, 0, 0}, {"./old", NUL, 0, 0}}));

    calls.clear();
    // The threshold equals the time of "new", which loses its record: WALK_SKIP_NEWER includes the
    // threshold itself, while WALK_SKIP_OLDER takes only times below it.
    EXPECT_EQ(walk_tree(recorder, "*", DRIVER | WALK_SKIP_NEWER, 2000000), WalkResult::DONE);
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<Call>{{"./new", NUL, 0, 0}, {"./old", FILE_REC, 0, 0}}));
}

// Calls the filter directly, with no tree. A label is refused unless WALK_WITH_LABELS is set; once
// admitted it answers to WALK_SKIP_DIRS and not to WALK_SKIP_FILES, as a directory does.
TEST(FilterEntry, FirstRuleThatAppliesDecides) {
    struct {
        uint32_t attributes;
        int32_t modified;
        WalkFlags flags;
        int want;
    } cases[] = {
        {ATTR_VOLUME_LABEL, 0, 0, 0},
        {ATTR_VOLUME_LABEL, 0, WALK_WITH_LABELS, 1},
        {ATTR_VOLUME_LABEL, 0, WALK_WITH_LABELS | WALK_SKIP_DIRS, 0},
        {ATTR_VOLUME_LABEL, 0, WALK_WITH_LABELS | WALK_SKIP_FILES, 1},
        {ATTR_DIRECTORY, 0, WALK_SKIP_DIRS, 0},
        {ATTR_DIRECTORY, 0, WALK_SKIP_FILES, 1},
        {0x01, 0, WALK_SKIP_FILES, 0},  // read-only file
        {0x01, 0, WALK_SKIP_DIRS, 1},
        {0, 99, WALK_SKIP_OLDER, 0},  // threshold 100
        {0, 100, WALK_SKIP_OLDER, 1},
        {0, 100, WALK_SKIP_NEWER, 0},
        {0, 99, WALK_SKIP_NEWER, 1},
        {0, -1, WALK_SKIP_OLDER, 0},  // signed: no time reads as older
    };
    // The threshold is 100 throughout, so the rows with 99 and 100 test both sides of it: 100
    // passes WALK_SKIP_OLDER and fails WALK_SKIP_NEWER, and 99 does the reverse.
    for (const auto& c : cases) {
        FindRecord r{};
        r.attributes = c.attributes;
        r.modified = c.modified;
        EXPECT_EQ(filter_entry(c.flags, 100, &r), c.want)
            << "attributes " << c.attributes << " modified " << c.modified << " flags " << c.flags;
    }
}

struct FaultCase {
    const char* what;
    // Spelled as the walker builds it for the pattern "*", with "./" in front, since the fault is
    // planted for that path.
    const char* dir;
    FindFaultSite site;
    int host_errno;
    int after;
    std::vector<Call> expected;  // compared sorted
    // An empty string also means that the walk should end with DONE; any other text means
    // LIST_FAILED.
    const char* output;
};

// Tree for every fault: ./d holds one file and a subdirectory with one file; ./e one file.
const std::vector<std::string> FAULT_TREE = {"d/", "d/f", "d/s/", "d/s/g", "e/", "e/h"};

// A listed directory is reported before it is opened, so it keeps its own call when its listing
// fails, and only its contents are missing. Entries handed over before a failure part-way stay
// reported, as "./d/s/g" does. When the start directory fails there is no call at all.
const FaultCase FAULT_CASES[] = {
    {"a directory that cannot be listed",
     "./d",
     FAULT_AT_FIRST,
     EACCES,
     0,
     {{"./d", NUL, 0, 0}, {"./e", NUL, 0, 0}, {"./e/h", FILE_REC, 0, 1}},
     "Cannot Open \"./d\"\n"},
    {"no memory for a listing",
     "./d",
     FAULT_AT_FIRST,
     ENOMEM,
     0,
     {{"./d", NUL, 0, 0}, {"./e", NUL, 0, 0}, {"./e/h", FILE_REC, 0, 1}},
     "Cannot Open \"./d\"\n"},
    {"a listing failing part-way",
     "./d/s",
     FAULT_AT_NEXT,
     EIO,
     1,
     {{"./d", NUL, 0, 0},
      {"./d/f", FILE_REC, 0, 1},
      {"./d/s", NUL, 0, 1},
      {"./d/s/g", FILE_REC, 0, 2},
      {"./e", NUL, 0, 0},
      {"./e/h", FILE_REC, 0, 1}},
     "Cannot Open \"./d/s\"\n"},
    {"a lookup without memory",
     "./d/s",
     FAULT_AT_LOOKUP,
     ENOMEM,
     0,
     {{"./d", NUL, 0, 0},
      {"./d/f", FILE_REC, 0, 1},
      {"./d/s", NUL, 0, 1},
      {"./e", NUL, 0, 0},
      {"./e/h", FILE_REC, 0, 1}},
     "Cannot Open \"./d/s\"\n"},
    {"a lookup denied still lists",
     "./d/s",
     FAULT_AT_LOOKUP,
     EACCES,
     0,
     {{"./d", NUL, 0, 0},
      {"./d/f", FILE_REC, 0, 1},
      {"./d/s", NUL, 0, 1},
      {"./d/s/g", FILE_REC, 0, 2},
      {"./e", NUL, 0, 0},
      {"./e/h", FILE_REC, 0, 1}},
     ""},
    {"the start directory cannot be listed",
     ".",
     FAULT_AT_FIRST,
     EIO,
     0,
     {},
     "Cannot Open \".\"\n"},
};

TEST_F(WalkerTest, UnlistableDirectoryIsReportedAndTheWalkGoesOn) {
    // One tree serves every case, because walking changes nothing in it and the faults exist only
    // in the fault table.
    build(tree_, FAULT_TREE);
    for (const FaultCase& c : FAULT_CASES) {
        SCOPED_TRACE(c.what);
        calls.clear();
        // Removes the fault of the case before, so that a single directory fails in each round.
        find_fault_clear();
        find_fault_add(c.dir, c.site, c.host_errno, c.after);
        WalkResult result = WalkResult::DONE;
        EXPECT_EQ(capture_stdout([&] { result = walk("*", DRIVER); }), c.output);
        EXPECT_EQ(result, *c.output ? WalkResult::LIST_FAILED : WalkResult::DONE);
        // Checked in every round as well as in TearDown, so that a listing left open is blamed on
        // the case that left it.
        EXPECT_EQ(find_open_listings(), 0);
        std::vector<Call> want = c.expected;
        std::sort(want.begin(), want.end());
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls, want);
    }
}

TEST_F(WalkerTest, NotFoundIsNoFailure) {
    build(tree_, FAULT_TREE);
    find_fault_add("./d", FAULT_AT_FIRST, ENOENT);  // vanished between listing and entering
    // Starts from a value the test does not expect, so DONE can only have come from the walk.
    WalkResult result = WalkResult::STOPPED;
    EXPECT_EQ(capture_stdout([&] { result = walk("*", DRIVER); }), "");
    EXPECT_EQ(result, WalkResult::DONE);
}

// Removes a tree whose paths are too long for the kernel, level by level.
void remove_at(int parent, const char* name) {
    // O_DIRECTORY and O_NOFOLLOW make the open fail for files and symbolic links, which are then
    // unlinked by name; a link's target is never emptied. Each step names one component relative
    // to an open descriptor, so the length of the full path does not matter.
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        // The stream takes over fd, and closedir closes it, so there is no separate close.
        if (DIR* d = fdopendir(fd)) {
            // The names are copied out first, because readdir may reuse its entry and removing
            // entries during a scan makes its result uncertain.
            std::vector<std::string> names;
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            // Must run before closedir, as the descriptor belongs to d. One stream stays open per
            // level during the descent.
            for (const std::string& n : names) remove_at(dirfd(d), n.c_str());
            closedir(d);
        }
        // Works only on an empty directory, hence after the contents are gone.
        unlinkat(parent, name, AT_REMOVEDIR);
    } else {
        unlinkat(parent, name, 0);
    }
}

TEST_F(WalkerTest, PathsThatDoNotFitAreReportedAndNotEntered) {
    // "deep" and 19 levels of 200 bytes and one of 70 make a directory path of 3894 bytes.
    // An entry of 200 bytes in it has a path of 4095 and fits with its terminator; 201 do not.
    std::vector<std::string> levels(19, std::string(200, 'a'));
    levels.push_back(std::string(70, 'b'));
    ASSERT_EQ(mkdir("deep", 0755), 0);
    int fd = open("deep", O_RDONLY | O_DIRECTORY);
    std::string dir = "deep";
    // Goes down by descriptors, opening the next level before closing the current one. The last
    // entries could not be created by path, since theirs exceed what the kernel accepts.
    for (const std::string& l : levels) {
        ASSERT_EQ(mkdirat(fd, l.c_str(), 0755), 0);
        int next = openat(fd, l.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        dir += "/" + l;
    }
    // The lengths 200 and 201 below meet the limit exactly only if this holds: 4 + 19 * 201 + 71 =
    // 3894, and 3894 + 1 + 200 = 4095.
    ASSERT_EQ(dir.size(), 3894u);
    std::string fits(200, 'f'), too_long(201, 'g'), too_long_dir(201, 'h');
    close(openat(fd, fits.c_str(), O_CREAT | O_WRONLY, 0644));
    close(openat(fd, too_long.c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_EQ(mkdirat(fd, too_long_dir.c_str(), 0755), 0);
    close(fd);

    WalkResult result = WalkResult::DONE;
    std::string printed = capture_stdout([&] { result = walk("deep", DRIVER); });
    // Done ahead of the checks, while the working directory is still the tree's root and "deep"
    // resolves.
    remove_at(AT_FDCWD, "deep");

    EXPECT_EQ(result, WalkResult::LIST_FAILED);
    std::string line_g = "Cannot Open \"" + dir + "/" + too_long + "\"\n";
    std::string line_h = "Cannot Open \"" + dir + "/" + too_long_dir + "\"\n";
    // The two entries lie in one directory, so either may be listed first.
    EXPECT_TRUE(printed == line_g + line_h || printed == line_h + line_g) << printed;
    std::vector<Call> files;
    // Leaves out the calls for the directories on the way down, so that one file remains. Its
    // depth is 20 because entries of "deep" have 0 and each of the 20 levels adds one.
    for (const Call& c : calls)
        if (c.rec != NUL) files.push_back(c);
    EXPECT_EQ(files, (std::vector<Call>{{dir + "/" + fits, FILE_REC, 0, 20}}));
}

TEST_F(WalkerTest, StartPathThatDoesNotFitIsReported) {
    // As many characters as the limit, which leaves no room for the terminator. The walk fails
    // before any visitor call, and the message still shows the name in full.
    std::string spec(WALK_PATH_MAX, 'x');
    WalkResult result = WalkResult::DONE;
    EXPECT_EQ(capture_stdout([&] { result = walk(spec, DRIVER); }),
              "Cannot Open \"" + spec + "\"\n");
    EXPECT_EQ(result, WalkResult::LIST_FAILED);
    EXPECT_TRUE(calls.empty());
}

TEST_F(WalkerTest, ReportsHonourHideCannotOpen) {
    build(tree_, FAULT_TREE);
    find_fault_add("./d", FAULT_AT_FIRST, EACCES);
    // Suppresses the printed line only; the result must still tell the caller that a listing
    // failed. SetUp sets it back to 0 for the next test.
    report_options.hide = HIDE_CANNOT_OPEN;
    WalkResult result = WalkResult::DONE;
    EXPECT_EQ(capture_stdout([&] { result = walk("*", DRIVER); }), "");
    EXPECT_EQ(result, WalkResult::LIST_FAILED);
}

TEST_F(WalkerTest, WalkSpecHandsFilesToTheUserWithFullPaths) {
    build(tree_, {"work/", "work/a", "work/s/", "work/s/b"});
    std::vector<std::string> seen;
    // The user is called for files alone: "work" and "work/s" are walked but must not appear in
    // seen.
    FunctionUser user([&seen](const char* path, const ListedEntry*) { seen.push_back(path); });
    // Time filters and WALK_ALL_DIRS are masked away; the path is always the full one.
    EXPECT_EQ(walk_spec("work", WALK_SKIP_DIRS | WALK_SKIP_OLDER | WALK_ALL_DIRS, user),
              WalkResult::DONE);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"work/a", "work/s/b"}));
}

// The walk ends at once with "Bad Format"; whether the run goes on is the driver's choice.
TEST_F(WalkerTest, UnusablePatternEndsTheWalk) {
    // Gives the pattern an entry to be tried on. The last check names a missing directory, so its
    // bad pattern is never applied and the walk ends with DONE.
    build(tree_, {"a"});
    for (const char* spec : {"*\t", "x\ty/*"}) {  // bad over entries; prefix refused
        SCOPED_TRACE(spec);
        WalkResult result = WalkResult::DONE;
        EXPECT_EQ(capture_stdout([&] { result = walk(spec, DRIVER); }), "Bad Format\n");
        EXPECT_EQ(result, WalkResult::BAD_FORMAT);
        EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(walk("nodir/*\t", DRIVER), WalkResult::DONE);  // nothing to match it against
}

}  // namespace
