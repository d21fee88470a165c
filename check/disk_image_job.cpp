#include "check/disk_image_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "check/check_file.h"
#include "check/disk_image_check.h"
#include "check/disk_image_walk.h"
#include "check/readers.h"
#include "check/records.h"

// The path, the missing segment's name and why, after the parameters, NUL-separated.
std::string make_disk_image_argument(const DiskImageArgument& a) {
    return reader_argument(a.job, a.path + '\0' + a.missing + '\0' + a.why);
}

bool parse_disk_image_argument(std::string_view s, DiskImageArgument* a) {
    std::string_view text;
    if (!reader_parameters(s, &a->job, &text)) return false;
    const size_t end = text.find('\0');
    if (end == std::string_view::npos) return false;
    const size_t second = text.find('\0', end + 1);
    if (second == std::string_view::npos) return false;
    a->path = text.substr(0, end);
    a->missing = text.substr(end + 1, second - end - 1);
    a->why = text.substr(second + 1);
    return true;
}

namespace {

// The container the child opened before its filter went on.
void* opened = nullptr;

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
        const int64_t got =
            disk_image_read_fd(reinterpret_cast<void*>(static_cast<intptr_t>(p.fds[i])), at - start,
                               static_cast<char*>(buffer) + done, want);
        if (got < 0) return -1;
        done += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < want) break;
    }
    return static_cast<int64_t>(done);
}

// Reads a disk image in a reader child; for a container, the one open_in_child opened just
// before the child's filter went on.
void read_in_child(const int* fds, int count, std::string_view argument, SandboxWriter& out) {
    DiskImageArgument a;
    if (!parse_disk_image_argument(argument, &a)) return;
    const DiskImageKind dk = a.job.kind;
    const std::vector<uint64_t> before = exclude_hits();
    ImageShare share(out);
    RecordReport report(out, a.path, &share);
    ImageFile f;
    DiskImageWalk walk{f, {a.path}, 1, report, share};
    const DiskImageVisitor visitor = walk.visitor();
    const DiskImageLimits& limits = check_options.disk_image_limits;
    if (disk_image_container(dk)) {
        disk_image_scan_named(opened, a.missing.c_str(), a.why.c_str(), limits, visitor);
        opened = nullptr;
    } else if (a.job.split) {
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
        // A qcow overlay's backing files, which the scanning process opened after it.
        DiskImageLimits top = limits;
        top.backing_fds = fds + 1;
        top.backing_count = count - 1;
        top.backing_why = a.why.c_str();
        disk_image_scan_reader(disk_image_read_fd,
                               reinterpret_cast<void*>(static_cast<intptr_t>(fds[0])), a.job.size,
                               top, visitor);
    }
    // The last counts: the first child's after the walk's last lines, another's past every
    // file at a position of its own.
    share.to_end();
    report.flush();
    const std::vector<uint64_t> after = exclude_hits();
    for (size_t i = 0; i < after.size(); ++i) {
        const uint64_t hits = after[i] - before[i];
        if (hits != 0) report.exclude_hits(i, hits);
    }
}

void open_in_child(const int* fds, int count, std::string_view argument) {
    opened = nullptr;
    DiskImageArgument a;
    // A raw disk image is read through its descriptors as they are.
    if (!parse_disk_image_argument(argument, &a) || !disk_image_container(a.job.kind)) return;
    // The container and the segments or extents the scanning process opened for it, handed to
    // the library as descriptors: it opens no file by name.
    opened = disk_image_open_parts(fds, count, a.job.kind);
}

// Room in a reader child for the library's caches of an open disk image and its file systems
// (the image's 2 MiB read cache, a container library's chunk and grain caches, the tables of
// each file system), the directory listings being walked and the check's own blocks.
constexpr uint64_t READER_MEMORY = uint64_t{512} << 20;

// An archive in a disk image is held whole too: with --archives, or an ISO 9660 image.
uint64_t reader_memory() {
    const uint64_t held = check_options.archive_limits.max_member_size;
    return held > UINT64_MAX - READER_MEMORY ? 0 : READER_MEMORY + held;
}

}  // namespace

const ReaderKind DISK_IMAGE_READER = {
    READER_KIND_DISK_IMAGE,
    [] { return check_options.disk_images; },
    read_in_child,
    open_in_child,
    nullptr,
    reader_memory,
    disk_image_readers_sandboxed,
};
