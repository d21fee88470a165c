// The walk by directory descriptors: the same order whatever the descriptor budget, on tmpfs
// and on a disk's file system; a directory that is no longer where it was when taken back is
// reported; pseudo file systems and, with one_file_system, other devices are not entered.
// Each on the walking thread alone and with directories listed ahead on two threads.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/report.h"
#include "platform/find_seam.h"
#include "select/walker.h"
#include "tests/support/capture.h"
#include "tests/support/temp_tree.h"
#include "tests/support/walk_user.h"

namespace {

constexpr long TMPFS_MAGIC_TYPE = 0x01021994;
constexpr WalkFlags DRIVER = WALK_SKIP_DIRS | WALK_FULL_PATH;

struct Visit {
    std::string path;
    bool with_record;
    int depth;
    bool operator==(const Visit&) const = default;
};

std::vector<Visit> visits;
int most_descriptors = 0;  // the most directories held open at any visit
void (*on_visit)(const std::string& path) = nullptr;

WalkStep record_visit(const char*, const char* path, const FindRecord* entry, bool, int depth) {
    visits.push_back({path, entry != nullptr, depth});
    most_descriptors = std::max(most_descriptors, find_open_descriptors());
    if (on_visit) on_visit(path);
    return WalkStep::ENTER;
}
FunctionVisitor recorder(record_visit);

int listers_ahead = 0;  // threads listing ahead of the walks, if any
int listers_after = 0;  // directories the walk lists itself before they start

std::vector<Visit> walk(const std::string& spec, int levels, WalkResult* result = nullptr) {
    visits.clear();
    most_descriptors = 0;
    find_descriptor_budget(levels);
    // A small window, so that the walk also meets directories no lister has reached.
    if (listers_ahead > 0) {
        EXPECT_TRUE(find_read_ahead_start(listers_ahead, 3, listers_after));
    }
    const WalkResult r = walk_tree(recorder, spec.c_str(), DRIVER, 0);
    find_read_ahead_stop();
    find_descriptor_budget(0);
    if (result) *result = r;
    EXPECT_EQ(find_open_listings(), 0);
    EXPECT_EQ(find_open_descriptors(), 0);
    return visits;
}

// A directory of its own below `base`, removed with everything in it at the end.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& base) {
        std::string tmpl = base + "/zanku-walk-XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~ScratchDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

void make_file(const std::string& path) {
    close(open(path.c_str(), O_WRONLY | O_CREAT, 0644));
}

// Levels that each hold files before and after a subdirectory (in name order; the listing's
// order is the file system's), a second branch halfway down and a wide level at the bottom.
void make_branching_tree(const std::string& root, int depth) {
    std::string dir = root;
    for (int level = 0; level < depth; ++level) {
        for (const char* name : {"a", "m", "z"})
            make_file(dir + "/" + name + std::to_string(level));
        if (level == depth / 2) {
            mkdir((dir + "/side").c_str(), 0755);
            make_file(dir + "/side/s");
            mkdir((dir + "/side/deeper").c_str(), 0755);
            make_file(dir + "/side/deeper/t");
        }
        dir += "/k";
        mkdir(dir.c_str(), 0755);
    }
    // Past the 32 KiB of names a listing ahead reads: the rest comes from its stream.
    for (int i = 0; i < 2000; ++i) make_file(dir + "/wide-level-entry-" + std::to_string(i));
}

// The disk's file system: a directory below the build tree; tmpfs: /dev/shm where it is one.
std::vector<std::pair<std::string, std::string>> test_bases() {
    std::vector<std::pair<std::string, std::string>> bases;
    struct statfs sf;
    if (statfs("/dev/shm", &sf) == 0 && sf.f_type == TMPFS_MAGIC_TYPE &&
        access("/dev/shm", W_OK) == 0)
        bases.push_back({"tmpfs", "/dev/shm"});
    if (statfs(ZANKU_TEST_DISK_DIR, &sf) == 0 && sf.f_type != TMPFS_MAGIC_TYPE)
        bases.push_back({"disk", ZANKU_TEST_DISK_DIR});
    return bases;
}

class DescriptorWalk : public testing::TestWithParam<int> {
  protected:
    // 0: the walking thread alone; 1: two listers from the start; 2: two listers that start
    // once the walk has listed 3 directories, in the middle of it.
    void SetUp() override {
        listers_ahead = GetParam() == 0 ? 0 : 2;
        listers_after = GetParam() == 2 ? 3 : 0;
    }
    void TearDown() override { listers_ahead = listers_after = 0; }
};

TEST_P(DescriptorWalk, OrderIsTheSameWhateverTheBudget) {
    const auto bases = test_bases();
    if (bases.empty()) GTEST_SKIP() << "neither tmpfs nor a disk file system to test on";
    for (const auto& [kind, base] : bases) {
        SCOPED_TRACE(kind);
        ScratchDir scratch(base);
        ASSERT_FALSE(scratch.path().empty());
        make_branching_tree(scratch.path(), 40);
        // The reference is the walk on its own thread.
        const int listers = listers_ahead;
        listers_ahead = 0;
        const std::vector<Visit> reference = walk(scratch.path(), 0);
        listers_ahead = listers;
        ASSERT_GT(reference.size(), 40u * 4 + 300);
        EXPECT_LE(most_descriptors, 41);
        if (listers > 0) {
            EXPECT_EQ(walk(scratch.path(), 0), reference);
            EXPECT_LE(most_descriptors, 41);
        }
        for (int levels : {2, 3, 7}) {
            SCOPED_TRACE("budget " + std::to_string(levels));
            WalkResult result = WalkResult::STOPPED;
            EXPECT_EQ(walk(scratch.path(), levels, &result), reference);
            EXPECT_EQ(result, WalkResult::DONE);
            EXPECT_LE(most_descriptors, levels);
        }
    }
}

TEST_P(DescriptorWalk, DirectoryMovedAwayIsReportedWhenTakenBack) {
    TempTree t;
    t.mkdir("top/p/q");
    t.mkdir("elsewhere");
    t.write("top/p/q/f", "");
    static std::string from, to;
    from = t.path("top/p/q");
    to = t.path("elsewhere/q");
    // While the walk is in q, q moves: its ".." is no longer p, so p is not taken back.
    on_visit = [](const std::string& path) {
        if (path == from + "/f") rename(from.c_str(), to.c_str());
    };
    WalkResult result = WalkResult::DONE;
    report_options.hide = 0;
    const std::string out = capture_stdout([&] { walk(t.path("top"), 2, &result); });
    on_visit = nullptr;
    EXPECT_EQ(out, "Cannot Open \"" + t.path("top/p") + "\"\n");
    EXPECT_EQ(result, WalkResult::LIST_FAILED);
    EXPECT_EQ(visits, (std::vector<Visit>{{t.path("top"), false, 0},
                                          {t.path("top/p"), false, 0},
                                          {t.path("top/p/q"), false, 1},
                                          {t.path("top/p/q/f"), true, 2}}));
}

// Mounts a fresh file system on `dir`; false where mounting is not allowed.
bool mount_on(const std::string& dir, const char* source, const char* type, unsigned long flags) {
    return mount(source, dir.c_str(), type, flags, nullptr) == 0;
}

bool was_visited(const std::string& path) {
    return std::any_of(visits.begin(), visits.end(),
                       [&](const Visit& v) { return v.path == path; });
}

TEST_P(DescriptorWalk, OneFileSystemStaysOnTheStartsDevice) {
    TempTree t;
    t.write("tree/here", "");
    const std::string mnt = t.mkdir("tree/mnt");
    if (!mount_on(mnt, "tmpfs", "tmpfs", 0)) GTEST_SKIP() << "cannot mount here";
    make_file(mnt + "/there");
    mkdir((mnt + "/sub").c_str(), 0755);
    make_file(mnt + "/sub/deeper");

    find_settings.same_device = true;
    walk(t.path("tree"), 0);
    const std::vector<Visit> kept = visits;
    walk(mnt, 0);  // a start on the other device is walked, as asked
    const std::vector<Visit> from_mount = visits;
    find_settings.same_device = false;
    walk(t.path("tree"), 0);
    umount2(mnt.c_str(), MNT_DETACH);

    visits = kept;
    EXPECT_TRUE(was_visited(t.path("tree/here")));
    EXPECT_FALSE(was_visited(mnt + "/there"));
    EXPECT_FALSE(was_visited(mnt + "/sub/deeper"));
    visits = from_mount;
    EXPECT_TRUE(was_visited(mnt + "/sub/deeper"));
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const Visit& v) { return v.with_record; }),
              1);
}

TEST_P(DescriptorWalk, PseudoFileSystemsAreNotEnteredBelowAnOrdinaryStart) {
    TempTree t;
    t.write("tree/here", "");
    const std::string sys = t.mkdir("tree/sys");
    if (!mount_on(sys, "/sys", nullptr, MS_BIND)) GTEST_SKIP() << "cannot bind-mount /sys here";
    WalkResult result = WalkResult::STOPPED;
    const std::string out = capture_stdout([&] { walk(t.path("tree"), 0, &result); });
    const std::vector<Visit> below_tree = visits;
    // A start on one is walked, as asked, and so is what is below it.
    walk(sys + "/kernel", 0);
    const std::vector<Visit> below_sys = visits;
    umount2(sys.c_str(), MNT_DETACH);

    EXPECT_EQ(out, "");
    EXPECT_EQ(result, WalkResult::DONE);
    std::vector<std::string> paths;
    for (const Visit& v : below_tree) paths.push_back(v.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{t.path("tree"), t.path("tree/here"), sys}));
    EXPECT_TRUE(std::any_of(below_sys.begin(), below_sys.end(),
                            [](const Visit& v) { return v.depth > 0; }));
}

INSTANTIATE_TEST_SUITE_P(Listers, DescriptorWalk, testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int>& i) {
                             return i.param == 0   ? std::string("WalkingThreadAlone")
                                    : i.param == 1 ? std::string("ListedAhead")
                                                   : std::string("ListersStartMidWalk");
                         });

}  // namespace
