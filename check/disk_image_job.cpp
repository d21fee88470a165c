#include "check/disk_image_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "check/check_file.h"
#include "check/disk_image_walk.h"
#include "check/records.h"

std::string make_disk_image_argument(const DiskImageArgument& a) {
    std::string s = a.path;
    s += '\0';
    s += std::to_string(a.size);
    s += '\0';
    s += a.name;
    return s;
}

bool parse_disk_image_argument(std::string_view s, DiskImageArgument* a) {
    const size_t one = s.find('\0');
    if (one == std::string_view::npos) return false;
    const size_t two = s.find('\0', one + 1);
    if (two == std::string_view::npos) return false;
    a->path = s.substr(0, one);
    a->size = std::strtoull(std::string(s.substr(one + 1, two - one - 1)).c_str(), nullptr, 10);
    a->name = s.substr(two + 1);
    return true;
}

int64_t disk_image_read_fd(int fd, uint64_t offset, void* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t got = pread(fd, static_cast<char*>(buffer) + done, count - done,
                                  static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

namespace {

// The container the child opened before its filter went on, or why it would not.
void* opened = nullptr;
std::string refused;

int64_t read_fd(void* handle, uint64_t offset, void* buffer, size_t count) {
    return disk_image_read_fd(static_cast<int>(reinterpret_cast<intptr_t>(handle)), offset, buffer,
                              count);
}

// A split raw image: its parts one after the other, each as large as it is now.
struct Parts {
    std::vector<int> fds;
    std::vector<uint64_t> sizes;
    uint64_t total = 0;
};

int64_t read_parts(void* handle, uint64_t offset, void* buffer, size_t count) {
    const Parts& p = *static_cast<const Parts*>(handle);
    size_t done = 0;
    uint64_t start = 0;
    for (size_t i = 0; i < p.fds.size() && done < count; start += p.sizes[i], ++i) {
        const uint64_t at = offset + done;
        if (at >= start + p.sizes[i]) continue;
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(count - done, start + p.sizes[i] - at));
        const int64_t got = read_fd(reinterpret_cast<void*>(static_cast<intptr_t>(p.fds[i])),
                                    at - start, static_cast<char*>(buffer) + done, want);
        if (got < 0) return -1;
        done += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < want) break;
    }
    return static_cast<int64_t>(done);
}

}  // namespace

void disk_image_read_in_child(int kind, const int* fds, int count, std::string_view argument,
                              SandboxWriter& out) {
    DiskImageArgument a;
    if (!parse_disk_image_argument(argument, &a)) return;
    const auto dk = static_cast<DiskImageKind>((kind >> DISK_IMAGE_KIND_SHIFT) & 0xFF);
    const std::vector<uint64_t> before = exclude_hits();
    ImageShare share(out, before.size());
    RecordReport report(out, a.path, &share);
    ImageFile f;
    DiskImageWalk walk{f, {a.path}, 1, report, share};
    const DiskImageVisitor visitor = walk.visitor();
    const DiskImageLimits& limits = check_options.disk_image_limits;
    if (disk_image_container(dk)) {
        if (!refused.empty())
            visitor.problem(visitor.context, "", DISK_IMAGE_UNREADABLE, refused.c_str());
        else
            disk_image_scan_named(opened, limits, visitor);
        opened = nullptr;
    } else if ((kind & DISK_IMAGE_KIND_SPLIT) != 0) {
        Parts parts;
        for (int i = 0; i < count; ++i) {
            struct stat st;
            if (fstat(fds[i], &st) != 0) break;
            parts.fds.push_back(fds[i]);
            parts.sizes.push_back(static_cast<uint64_t>(st.st_size));
            parts.total += static_cast<uint64_t>(st.st_size);
        }
        disk_image_scan_reader(read_parts, &parts, parts.total, limits, visitor);
    } else {
        disk_image_scan_reader(read_fd, reinterpret_cast<void*>(static_cast<intptr_t>(fds[0])),
                               a.size, limits, visitor);
    }
    // The last counts: the first child's after the walk's last lines, another's past every
    // file at a position of its own.
    share.to_end();
    report.flush();
    const std::vector<uint64_t> after = exclude_hits();
    for (size_t i = 0; i < after.size(); ++i) {
        const uint64_t hits = after[i] - before[i] - share.enter_hits[i];
        if (hits != 0) report.exclude_hits(i, hits);
    }
}

void disk_image_open_in_child(int kind, const int* fds, int count, std::string_view argument) {
    opened = nullptr;
    refused.clear();
    // A raw disk image is read through its descriptor.
    if (!disk_image_container(static_cast<DiskImageKind>((kind >> DISK_IMAGE_KIND_SHIFT) & 0xFF)))
        return;
    DiskImageArgument a;
    if (count < 2 || !parse_disk_image_argument(argument, &a) || a.name.empty() ||
        a.name.find('/') != std::string::npos) {
        refused = "no name to open it by";
        return;
    }
    // Its name under the directory it was listed in, so that the library finds the other
    // segments and extents there; taken only while it still names the file the walk opened.
    const std::string named = "/proc/self/fd/" + std::to_string(fds[1]) + "/" + a.name;
    struct stat by_name, held;
    if (stat(named.c_str(), &by_name) != 0 || fstat(fds[0], &held) != 0 ||
        by_name.st_dev != held.st_dev || by_name.st_ino != held.st_ino) {
        refused = "it changed since it was listed";
        return;
    }
    opened = disk_image_open_named(
        named.c_str(), static_cast<DiskImageKind>((kind >> DISK_IMAGE_KIND_SHIFT) & 0xFF));
}
