#include "analysis/disk_image_check.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "analysis/file_check.h"
#include "output/report.h"
#include "output/tally.h"
#ifdef ZANKU_ARCHIVES
#include "analysis/archive_check.h"
#endif

namespace {

// One open disk image: the chain of disk images down to it, as the text shows each, and its
// level, the scanned file being 1 (--max-depth counts disk images and archives alike).
struct ImageCheck {
    ImageFile& f;
    std::vector<std::string> chain;
    int level;
};

// The path inside a disk image as the text shows it. A deleted file's partition is written
// "p1(deleted)": that part of the path is always the reader's own, never a stored name, so
// no name can make an allocated file look deleted or a deleted one allocated.
std::string shown_inside(const char* path, bool deleted) {
    std::string s = path;
    if (deleted) s.insert(std::min(s.find('/'), s.size()), "(deleted)");
    return s;
}

struct Where {
    std::vector<const char*> images;
    std::string inside;
    DiskImagePath path;

    Where(const ImageCheck& c, std::string in) : inside(std::move(in)) {
        for (const std::string& s : c.chain) images.push_back(s.c_str());
        path = DiskImagePath{images.data(), static_cast<int>(images.size()), inside.c_str()};
    }
    std::string text() const {
        std::string t;
        for (const char* i : images) {
            if (!t.empty()) t += "//";
            t += i;
        }
        if (!inside.empty()) t += "//" + inside;
        return t;
    }
};

int32_t read_entry(void* context, uint32_t offset, void* buffer, uint32_t count) {
    const DiskImageFile& e = *static_cast<const DiskImageFile*>(context);
    const int64_t got = e.read(e.handle, offset, buffer, count);
    return got < 0 ? -1 : static_cast<int32_t>(got);
}

void on_problem(void* context, const char* where, DiskImageProblem p, const char* detail);
int on_file(void* context, const DiskImageFile& e);
bool on_enter(void* context, const char* path);

// What is stored in a disk image's file may be a disk image or an archive in turn.
void check_nested(ImageCheck& c, const DiskImageFile& e, const Where& w) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(e.size, DISK_IMAGE_PROBE_HEAD));
    uint8_t buffer[DISK_IMAGE_PROBE_HEAD];
    const uint8_t* head = c.f.window;
    size_t n = c.f.head_length;
    if (n < want) {
        const int64_t got = e.read(e.handle, 0, buffer, want);
        if (got <= 0) return;
        head = buffer;
        n = static_cast<size_t>(got);
    }
    const DiskImageKind kind = disk_image_probe(head, n, e.size);
    if (kind != DISK_IMAGE_NONE) {
        if (c.level + 1 > check_options.archive_limits.max_depth) {
            report_disk_image_line(DISK_IMAGE_DEEP, w.path, "");
        } else if (disk_image_container(kind)) {
            // The library opens EWF, VMDK and VHD files by name only.
            report_disk_image_line(DISK_IMAGE_NOT_READ, w.path,
                                   "a container format inside a disk image is not opened");
        } else {
            ImageCheck inner{c.f, c.chain, c.level + 1};
            inner.chain.push_back(w.inside);
            const DiskImageVisitor visitor{on_file, on_problem, &inner, on_enter};
            disk_image_scan_reader(e.read, e.handle, e.size, check_options.disk_image_limits,
                                   visitor);
        }
        return;
    }
#ifdef ZANKU_ARCHIVES
    if (!check_options.archives) return;
    bool archive = archive_magic(head, n);
    if (!archive && archive_needs_probe(e.size)) {
        // The tar and ISO 9660 probes read bytes past the head.
        std::vector<uint8_t> probe(static_cast<size_t>(std::min<uint64_t>(e.size, 34816)));
        const int64_t got = e.read(e.handle, 0, probe.data(), probe.size());
        archive = got > 0 && archive_probe(probe.data(), static_cast<size_t>(got));
    }
    if (!archive) return;
    const std::string path = w.text();
    if (e.size > check_options.archive_limits.max_member_size) {
        const std::string size = std::to_string(e.size);
        report_archive_line(ArchiveLine::ARCHIVE_TOO_LARGE, MemberPath{path.c_str(), nullptr, 0},
                            false, size.c_str());
        return;
    }
    std::vector<uint8_t> data(static_cast<size_t>(e.size));
    const int64_t got = e.read(e.handle, 0, data.data(), data.size());
    if (got < 0) {
        report_disk_image_verdict(READ_ERROR, w.path);
        return;
    }
    check_archive_memory(c.f, data.data(), static_cast<size_t>(got), c.level, path.c_str());
#endif
}

// --exclude, held against the path as the report shows it and the entry's own name.
bool excluded(const ImageCheck& c, const std::string& inside, bool is_dir) {
    if (check_options.excluded == nullptr) return false;
    const Where w(c, inside);
    const std::string path = w.text();
    const size_t slash = inside.rfind('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(inside).substr(slash + 1);
    return check_options.excluded(name, path, is_dir);
}

bool on_enter(void* context, const char* path) {
    return !excluded(*static_cast<ImageCheck*>(context), path, true);
}

int on_file(void* context, const DiskImageFile& e) {
    ImageCheck& c = *static_cast<ImageCheck*>(context);
    if (excluded(c, e.path, false)) return 0;
    note_disk_image_file();
    Where w(c, shown_inside(e.path, e.deleted));
    DiskImagePath& where = w.path;
    where.is_file = true;
    where.partition = e.partition;
    where.partition_start = e.partition_start;
    where.file_system = e.file_system;
    where.inode = e.inode;
    where.deleted = e.deleted;
    where.stream = e.stream;
    const SourceReader reader{read_entry, const_cast<DiskImageFile*>(&e)};
    // As for a file on disk: 4 GiB or more is examined over its first 0xFFFFFFFF bytes.
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(e.size, UINT32_MAX));
    const Verdict v = examine_source(c.f, ByteSource{SOURCE_READER, -1, nullptr, size, &reader});
    if (v == READ_ERROR && e.deleted) {
        // Recovered data are often gone; that is no news.
        note_deleted_unreadable();
        return 0;
    }
    report_disk_image_verdict(v, where);
    if (v == READ_ERROR) return 0;
    check_nested(c, e, w);
    return 0;
}

void on_problem(void* context, const char* where, DiskImageProblem p, const char* detail) {
    ImageCheck& c = *static_cast<ImageCheck*>(context);
    DiskImageLine line;
    switch (p) {
        case DISK_IMAGE_UNREADABLE:
            line = DISK_IMAGE_NOT_READ;
            break;
        case FILE_SYSTEM_UNREADABLE:
            line = FILE_SYSTEM_NOT_READ;
            break;
        case VOLUME_NOT_OPENED:
            line = VOLUME_NOT_READ;
            break;
        case ENTRIES_OVER_LIMIT:
            line = DISK_LIMITS_REACHED;
            break;
        case DIRECTORY_TOO_DEEP:
            line = DIRECTORY_DEEP;
            break;
        case DELETED_UNREADABLE:
            note_deleted_unreadable();
            return;
        case DIRECTORY_DAMAGED:
        default:
            line = DIRECTORY_NOT_READ;
            break;
    }
    const Where w(c, where);
    report_disk_image_line(line, w.path, detail);
}

}  // namespace

bool check_if_disk_image(ImageFile& f, FileHandle handle, uint64_t size, const char* path) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, DISK_IMAGE_PROBE_HEAD));
    uint8_t buffer[DISK_IMAGE_PROBE_HEAD];
    const uint8_t* head = f.window;
    size_t n = f.head_length;
    if (n < want) {
        const ssize_t got = pread(handle, buffer, want, 0);
        if (got <= 0) return false;
        head = buffer;
        n = static_cast<size_t>(got);
    }
    DiskImageKind kind = disk_image_probe(head, n, size);
    // A program's size is often a multiple of 512 too; it is never a disk image.
    const bool program = n >= 2 && head[0] == 'M' && head[1] == 'Z';
    if (kind == DISK_IMAGE_NONE && !program && disk_image_needs_tail(size)) {
        uint8_t tail[DISK_IMAGE_PROBE_TAIL];
        const ssize_t got =
            pread(handle, tail, sizeof tail, static_cast<off_t>(size - sizeof tail));
        if (got == static_cast<ssize_t>(sizeof tail) && disk_image_probe_tail(tail, sizeof tail))
            kind = DISK_IMAGE_VHD;
    }
    if (kind == DISK_IMAGE_NONE || !file_is_regular(handle)) return false;
    ImageCheck c{f, {path}, 1};
    const DiskImageVisitor visitor{on_file, on_problem, &c, on_enter};
    disk_image_scan_fd(handle, path, size, kind, check_options.disk_image_limits, visitor);
    return true;
}

bool check_block_device(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    note_file_examined();
    // Never O_RDWR, never O_EXCL: the device is only read, and a mounted one may be too.
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    uint64_t size = 0;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) ||
        ioctl(fd, BLKGETSIZE64, &size) != 0) {
        if (fd >= 0) close(fd);
        report_verdict(CANNOT_OPEN, path);
        return true;
    }
    uint8_t head[DISK_IMAGE_PROBE_HEAD];
    const ssize_t got = pread(fd, head, sizeof head, 0);
    DiskImageKind kind =
        got > 0 ? disk_image_probe(head, static_cast<size_t>(got), size) : DISK_IMAGE_NONE;
    // A device is a disk, whatever its first sector says: the library decides.
    if (!disk_image_container(kind)) kind = DISK_IMAGE_RAW;
    ImageFile f;
    ImageCheck c{f, {path}, 1};
    const DiskImageVisitor visitor{on_file, on_problem, &c, on_enter};
    disk_image_scan_fd(fd, path, size, kind, check_options.disk_image_limits, visitor);
    close(fd);
    return true;
}
