// The driver's walk over small generated trees: directories, files, FIFOs and links (to the
// directory itself, to its parent, dangling) with wildcard-rich names, and a specification
// below the tree's root. The files handed over must be exactly those a plain walk of the
// tree selects, each once, and no listing may stay open. Half the inputs run under an
// open-file limit so low that the walk keeps only two directories open and sets the deeper
// levels' listings aside.
//
// Input: a count byte (its top bit: the low limit), then per entry a kind byte, a parent byte
// and three name bytes; the rest is the specification after "ROOT/".
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "select/pattern.h"
#include "select/walker.h"

namespace {

namespace fs = std::filesystem;

std::string base;
std::string root;
std::vector<std::string> handed;

void require(bool ok) {
    if (!ok) std::abort();
}

struct Recorder final : WalkUser {
    WalkStep file(const char* path, const ListedEntry*) override {
        handed.push_back(path);
        return WalkStep::ENTER;
    }
} record;

std::string join(const std::string& dir, const std::string& name) {
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool selected(int match) {
    return (match & (MATCH_FULL | MATCH_INSIDE)) != 0;
}

// A plain walk of the real tree by the walker's rules: a listed directory is entered unless
// the matcher gives it 0, links are never followed, and every selected entry that is no
// directory is handed over.
void plain_walk(const std::string& spec, const std::string& dir, std::vector<std::string>& out) {
    std::error_code ec;
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    for (const std::string& name : names) {
        const std::string path = join(dir, name);
        struct stat st;
        const bool is_dir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        const int r = match_path(spec, path, 0);
        if (selected(r) && !is_dir) out.push_back(path);
        if (is_dir && r != 0) plain_walk(spec, path, out);
    }
}

std::vector<std::string> expected_files(const std::string& spec) {
    std::vector<std::string> out;
    const std::string start = *split_fixed_prefix(spec);
    struct stat st;
    // The start path is looked up through links.
    if (stat(start.c_str(), &st) != 0 && lstat(start.c_str(), &st) != 0) {
        plain_walk(spec, start, out);  // not there: the listing finds nothing either
        return out;
    }
    const int r = match_path(spec, start, 0);
    if (!S_ISDIR(st.st_mode)) {
        if (selected(r)) out.push_back(start);
        return out;
    }
    if (r != 0) plain_walk(spec, start, out);
    return out;
}

// Trees left behind by fuzzer processes that were ended without cleaning up.
void remove_stale(const char* dir, const std::string& prefix) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const int pid = std::atoi(name.c_str() + prefix.size());
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
    }
}

int lowest_free_fd() {
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : P_tmpdir;
    // One level down, so that a link to ".." leads to a directory that holds only the tree.
    base = std::string(dir) + "/zanku-walk-" + std::to_string(getpid());
    root = base + "/tree";
    remove_stale(dir, "zanku-walk-");
    require(mkdir(base.c_str(), 0755) == 0);
    // Reports of paths that cannot be looked into are not what this checks.
    require(freopen("/dev/null", "w", stdout) != nullptr);
    std::atexit([] { fs::remove_all(base); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char NAME_BYTES[] = "aB.x*?\\\xE9";
    static const char SPEC_BYTES[] = "aAbB.x/*?\\\xE9";
    if (size < 1) return 0;
    fs::remove_all(root);
    require(mkdir(root.c_str(), 0755) == 0);

    std::vector<std::string> dirs = {root};
    size_t at = 1;
    const size_t count = data[0] % 16;
    for (size_t i = 0; i < count && at + 5 <= size; ++i, at += 5) {
        const uint8_t kind = data[at] % 6;
        const std::string& parent = dirs[data[at + 1] % dirs.size()];
        std::string name;
        for (size_t k = 0; k < 1 + data[at + 2] % 3; ++k)
            name += NAME_BYTES[data[at + 3 + (k % 2)] >> (3 * (k / 2)) & 7];
        if (name == "." || name == "..") name += "x";
        const std::string path = join(parent, name);
        switch (kind) {
            case 0:
            case 1:
                if (mkdir(path.c_str(), 0755) == 0) dirs.push_back(path);
                break;
            case 2:
                close(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
                break;
            case 3:
                mkfifo(path.c_str(), 0644);
                break;
            case 4:
                symlink(data[at + 2] & 0x80 ? "." : "..", path.c_str());
                break;
            case 5:
                symlink("missing", path.c_str());
                break;
        }
    }
    std::string spec = root + "/";
    for (; at < size && spec.size() < root.size() + 24; ++at) {
        char c = SPEC_BYTES[data[at] % (sizeof SPEC_BYTES - 1)];
        // No "..": the walk stays inside the tree, away from other processes' trees.
        if (c == '.' && spec.back() == '.') c = 'x';
        spec += c;
    }

    const int free_fd = lowest_free_fd();
    handed.clear();
    struct rlimit saved;
    require(getrlimit(RLIMIT_NOFILE, &saved) == 0);
    if (data[0] & 0x80) {
        // A quarter of the limit is the walk's budget: two directories, as long as the
        // descriptors this process already holds leave room for the walk's own.
        struct rlimit low = saved;
        low.rlim_cur = std::max<rlim_t>(11, static_cast<rlim_t>(free_fd) + 6);
        require(setrlimit(RLIMIT_NOFILE, &low) == 0);
    }
    walk_spec(spec.c_str(), WALK_SKIP_DIRS, record);
    require(setrlimit(RLIMIT_NOFILE, &saved) == 0);
    require(lowest_free_fd() == free_fd);

    std::vector<std::string> expected = expected_files(spec);
    std::sort(expected.begin(), expected.end());
    std::sort(handed.begin(), handed.end());
    require(handed == expected);
    return 0;
}
