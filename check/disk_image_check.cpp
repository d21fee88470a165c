#include "check/disk_image_check.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check/check_file.h"
#include "check/disk_image_carve.h"
#include "check/disk_image_job.h"
#include "check/disk_image_sets.h"
#include "check/disk_image_walk.h"
#include "check/facts.h"
#include "check/readers.h"
#include "check/records.h"
#include "check/sums.h"
#include "output/diagnostic.h"
#include "output/report.h"
#include "output/tally.h"
#include "sandbox/sandbox.h"
#ifdef ZANKU_ARCHIVES
#include "check/archive_check.h"
#endif

namespace {

// Set by disk_image_readers_sandboxed: disk images are read in reader children from then on
// (in the children themselves, forked before it is set, it stays false).
bool sandboxed = false;
// The scan's jobs, set with it: children reading one disk image at once.
int scan_jobs = 1;

// Examinations of a deleted file at most, each over fewer of its bytes than the one before.
constexpr int MAX_ROUNDS = 4;

// With --jobs, a disk image is read by a child for each this many bytes of it, at most one
// for each job: a child costs a fork and its own walk of the directories.
constexpr uint64_t SHARED_PER = uint64_t{32} << 20;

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

    Where(const DiskImageWalk& c, std::string in) : inside(std::move(in)) {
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

// A file of a disk image as the check reads it, with where the first of its reads that
// failed asked to read.
struct EntryRead {
    const DiskImageFile* e;
    uint64_t failed_at = UINT64_MAX;
    uint32_t failed_count = 0;
};

int32_t read_entry(void* context, uint32_t offset, void* buffer, uint32_t count) {
    EntryRead& r = *static_cast<EntryRead*>(context);
    // A long read of one file (an archive in it, read whole) sends no record meanwhile.
    sandbox_tell_progress();
    const int64_t got = r.e->read(r.e->handle, offset, buffer, count);
    if (got >= 0) return static_cast<int32_t>(got);
    if (offset < r.failed_at) {
        r.failed_at = offset;
        r.failed_count = count;
    }
    return -1;
}

// Where the bytes of `e` that can be read from its start end, at most `at` + `count`: read
// in sectors from the one holding `at`, where a read failed.
uint64_t readable_until(const DiskImageFile& e, uint64_t at, uint32_t count) {
    constexpr uint32_t SECTOR = 512;
    uint8_t sector[SECTOR];
    uint64_t p = at - at % SECTOR;
    while (p < at + count && e.read(e.handle, p, sector, SECTOR) >= 0) p += SECTOR;
    return std::min<uint64_t>(p, at + count);
}

void on_problem(void* context, const char* where, DiskImageProblem p, const char* detail);
int on_file(void* context, const DiskImageFile& e);
bool on_enter(void* context, const char* path);

// What is stored in a disk image's file may be a disk image or an archive in turn, whatever
// its own check gave (`own`: under -IgnoreSig a container reads as a damaged program).
void check_nested(DiskImageWalk& c, const DiskImageFile& e, const Where& w, Verdict own) {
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
            c.report.disk_image_line(DISK_IMAGE_DEEP, w.path, "");
        } else if (disk_image_container(kind)) {
            // The library opens EWF, VMDK and VHD files by name only.
            c.report.disk_image_line(DISK_IMAGE_NOT_READ, w.path,
                                     "a container format inside a disk image is not opened");
        } else {
            DiskImageWalk inner{c.f, c.chain, c.level + 1, c.report, c.share};
            inner.chain.push_back(w.inside);
            disk_image_scan_reader(e.read, e.handle, e.size, check_options.disk_image_limits,
                                   inner.visitor());
        }
        return;
    }
#ifdef ZANKU_ARCHIVES
    if (!check_options.archives) {
        // An ISO 9660 image alone is read without --archives: a disk image too. A program is
        // none, whatever lies at 32 KiB.
        uint8_t d[ARCHIVE_ISO_DESCRIPTOR_SIZE];
        if (e.size < ARCHIVE_ISO_MIN_SIZE || (n >= 2 && head[0] == 'M' && head[1] == 'Z') ||
            e.read(e.handle, ARCHIVE_ISO_DESCRIPTOR, d, sizeof d) !=
                static_cast<int64_t>(sizeof d) ||
            !archive_iso_descriptor(d))
            return;
    }
    bool archive = !check_options.archives || archive_magic(head, n);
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
        c.report.flush();
        c.report.archive_line(ArchiveLine::ARCHIVE_TOO_LARGE, MemberPath{path.c_str()}, false,
                              size.c_str());
        return;
    }
    std::vector<uint8_t> data(static_cast<size_t>(e.size));
    const int64_t got = e.read(e.handle, 0, data.data(), data.size());
    if (got < 0) {
        // One Read Error line for the file, not two.
        if (own != READ_ERROR)
            c.report.disk_image_verdict(READ_ERROR, w.path,
                                        "the archive in it cannot be read whole");
        return;
    }
    c.report.flush();
    check_archive_memory(c.f, data.data(), static_cast<size_t>(got), c.level, path.c_str(),
                         c.report);
#endif
}

// --exclude, held against the path as the report shows it and the entry's own name; the hits
// counted unless `counted` is false.
bool excluded(const DiskImageWalk& c, const std::string& inside, bool is_dir, bool counted = true) {
    if (check_options.excludes == nullptr) return false;
    const Where w(c, inside);
    const std::string path = w.text();
    const size_t slash = inside.rfind('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(inside).substr(slash + 1);
    if (!counted) return check_options.excludes->holds(name, path, is_dir);
    return check_options.excludes->excluded_elsewhere(name, path, is_dir);
}

bool on_enter(void* context, const char* path) {
    DiskImageWalk& c = *static_cast<DiskImageWalk*>(context);
    // Every child enters the same directories; the first alone counts the hits.
    const bool counted = !(c.share.walk_own(c.level) && c.share.index() != 0);
    return !excluded(c, path, true, counted);
}

bool on_own(void* context) {
    DiskImageWalk& c = *static_cast<DiskImageWalk*>(context);
    return c.share.own_next(c.level);
}

void on_owned_end(void* context) {
    DiskImageWalk& c = *static_cast<DiskImageWalk*>(context);
    c.share.owned_end(c.level);
}

// Where every child loads the same: a child that fails there is known to have got that far.
void on_mark(void* context) {
    DiskImageWalk& c = *static_cast<DiskImageWalk*>(context);
    if (c.share.walk_own(c.level)) c.share.announce();
}

int check_entry(DiskImageWalk& c, const DiskImageFile& e);

int64_t read_for_facts(void* context, uint64_t offset, void* buffer, size_t count) {
    const DiskImageFile& e = *static_cast<const DiskImageFile*>(context);
    return e.read(e.handle, offset, buffer, count);
}

// What the reader told of `e`, and the hash of the bytes it reads (none for a Read Error, nor
// where a read fails: a deleted file read in part).
void gather_entry_facts(const DiskImageFile& e, Verdict v, FileFacts* f) {
    f->has_size = true;
    f->size = e.size;
    FileFacts::Time* times[] = {&f->modified, &f->accessed, &f->changed, &f->created};
    for (int i = 0; i < 4; ++i)
        if (e.kept_times & (1 << i)) *times[i] = {true, e.times[i], e.nanoseconds[i]};
    f->has_attribute = e.has_attribute;
    f->attribute_type = e.attribute_type;
    f->attribute_id = e.attribute_id;
    f->has_data_offset = e.has_data_offset;
    f->data_offset = e.data_offset;
    if (v != READ_ERROR) hash_reader(read_for_facts, const_cast<DiskImageFile*>(&e), e.size, f);
}

int on_file(void* context, const DiskImageFile& e) {
    return check_entry(*static_cast<DiskImageWalk*>(context), e);
}

int check_entry(DiskImageWalk& c, const DiskImageFile& e) {
    if (excluded(c, e.path, false)) return 0;
    c.report.disk_image_file();
    Where w(c, shown_inside(e.path, e.deleted));
    DiskImagePath& where = w.path;
    where.is_file = true;
    where.partition = e.partition;
    where.partition_start = e.partition_start;
    where.file_system = e.file_system;
    where.inode = e.inode;
    where.deleted = e.deleted;
    where.stream = e.stream;
    // As for a file on disk: 4 GiB or more is examined over its first 0xFFFFFFFF bytes.
    const uint32_t whole = static_cast<uint32_t>(std::min<uint64_t>(e.size, UINT32_MAX));
    uint32_t size = whole;
    Verdict v = NO_VERDICT;
    EntryRead r{&e};
    // A deleted file is examined over the bytes of it that can still be read: a read that
    // fails cuts it short there, and it is examined again (a few times at most).
    for (int round = 0; round < MAX_ROUNDS; ++round) {
        r = EntryRead{&e};
        const SourceReader reader{read_entry, &r};
        v = examine_source(c.f, ByteSource{SOURCE_READER, -1, nullptr, size, &reader},
                           examine_options());
        if (!e.deleted || r.failed_at == UINT64_MAX) break;
        size = static_cast<uint32_t>(
            std::min<uint64_t>(size, readable_until(e, r.failed_at, r.failed_count)));
        if (size == 0) {
            // Recovered data are often gone; that is no news, save in JSON.
            const char* why = *e.detail != '\0' ? e.detail : "none of its data can be read";
            c.report.deleted_unreadable();
            c.report.deleted_unreadable_line(where, why);
            return 0;
        }
    }
    if (v == NO_VERDICT) {
        check_nested(c, e, w, v);
        return 0;
    }
    std::string detail = e.detail;
    if (size < whole)
        detail = "bytes from " + std::to_string(size) + " of " + std::to_string(e.size) +
                 " on cannot be read" + (detail.empty() ? "" : "; " + detail);
    // The system's error of a read through the library says nothing of it: where it failed
    // does.
    if (v == READ_ERROR && detail.empty() && r.failed_at != UINT64_MAX)
        detail = "its data cannot be read at byte " + std::to_string(r.failed_at);
    if (v == READ_ERROR && detail.empty()) {
        bool unmarked_past_end = false;
        const char* why = examined_detail(c.f, v, &unmarked_past_end);
        detail = why != nullptr ? why : "";
    }
    FileFacts facts;
    if (report_wants_facts(v)) {
        gather_entry_facts(e, v, &facts);
        where.facts = &facts;
    }
    c.report.disk_image_verdict(v, w.path, detail.c_str());
    // As for a file on disk, the look inside follows the file's own line, whatever it was.
    check_nested(c, e, w, v);
    return 0;
}

void on_problem(void* context, const char* where, DiskImageProblem p, const char* detail) {
    DiskImageWalk& c = *static_cast<DiskImageWalk*>(context);
    if (p == DELETED_UNREADABLE) {
        // Told of a file, by the reader that owns it.
        c.report.deleted_unreadable();
        const Where w(c, shown_inside(where, true));
        c.report.deleted_unreadable_line(w.path, detail);
        return;
    }
    if (c.share.walk_own(c.level) && c.share.index() != 0) {
        // The first child's line: this one has got past it.
        c.share.announce();
        return;
    }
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
        case SEGMENT_UNREADABLE:
            line = SEGMENT_NOT_READ;
            break;
        case DIRECTORY_MET_AGAIN:
            line = DIRECTORY_LISTED;
            break;
        case DIRECTORY_DAMAGED:
        default:
            line = DIRECTORY_NOT_READ;
            break;
    }
    const Where w(c, where);
    c.report.disk_image_line(line, w.path, detail);
}

}  // namespace

DiskImageVisitor DiskImageWalk::visitor() {
    DiskImageVisitor v{on_file, on_problem, this, on_enter};
    if (check_options.carve.on) v.unallocated = carve_disk_image_region;
    // A disk image in a disk image is read whole by whoever meets it.
    if (level == 1) {
        v.own = on_own;
        v.owned_end = on_owned_end;
        v.mark = on_mark;
    }
    return v;
}

std::vector<uint64_t> exclude_hits() {
    std::vector<uint64_t> hits(check_options.exclude_count());
    for (size_t i = 0; i < hits.size(); ++i) hits[i] = check_options.excludes->elsewhere_hits(i);
    return hits;
}

// ---- In the scanning process ----

namespace {

// Every entry gives a count and a line or two, a nested disk image as many again for each of
// its own, an archive in it its own bound.
uint64_t most_records() {
    const uint64_t entries = check_options.disk_image_limits.max_entries;
    const uint64_t depth =
        static_cast<uint64_t>(std::max(1, check_options.archive_limits.max_depth));
    uint64_t per_entry = 8;
    if (check_options.archives)
        per_entry = bound_add(per_entry, 4 * check_options.archive_limits.max_members + 64);
    return bound_add(bound_mul(bound_mul(entries, per_entry), depth),
                     64 + check_options.exclude_count());
}

// The disk image in `fd` read by a reader child: raw by this thread's, its split parts opened
// here beside it; a container by a fresh child that opens it from its descriptor and those of
// the segments or extents opened here beside it. Its lines reported under `path`; a child's
// failure gives it one line.
void read_in_reader(int fd, const uint8_t* head, size_t n, uint64_t size, DiskImageKind kind,
                    const char* path, const ListedEntry* listed) {
    std::vector<int> fds{fd};
    std::vector<int> own;
    const bool container = disk_image_container(kind);
#ifdef _WIN32
    // No container library, and a split image's parts are not looked for: its first part is
    // read as the whole disk.
    (void)head;
    (void)n;
    (void)listed;
    if (container) {
        const DiskImagePath p{&path, 1, ""};
        report_disk_image_line(DISK_IMAGE_NOT_READ, p, disk_image_not_read_here(kind));
        return;
    }
#else
    // Standard input or a named pipe, kept in an unlinked file: nothing to open by name.
    const bool held = listed != nullptr && listed->kind == LISTED_HELD;
    if (container && held) {
        const DiskImagePath p{&path, 1, ""};
        report_disk_image_line(DISK_IMAGE_NOT_READ, p,
                               "read from a pipe, and this kind is opened by its name");
        return;
    }
    const bool split = !container && !held && disk_image_split_first_part(path);
    // A qcow overlay reads its unallocated clusters from its backing files, opened here.
    const bool qcow = !container && !held && !split && is_qcow_head(head, n);
#endif
    uint64_t total = size;
    SandboxJob job;
    job.kind = READER_KIND_DISK_IMAGE;
    DiskImageArgument a;
    a.job.kind = kind;
    a.job.size = size;
    a.path = path;
#ifndef _WIN32
    if (container || split || qcow) {
        Beside beside;
        if (!open_beside(fd, path, listed, &beside)) {
            close_beside(beside);
            const DiskImagePath p{&path, 1, ""};
            report_disk_image_line(DISK_IMAGE_NOT_READ, p, "cannot open the directory it is in");
            return;
        }
        std::string why;
        bool opened = true;
        if (container) {
            job.alone = true;
            const size_t before = fds.size();
            opened = open_set_files(fd, head, n, kind, beside, &fds, &a.missing, &a.why);
            for (size_t i = before; i < fds.size(); ++i)
                if (fds[i] != fd) {
                    own.push_back(fds[i]);
                    struct stat st;
                    if (fstat(fds[i], &st) == 0)
                        total = bound_add(total, static_cast<uint64_t>(st.st_size));
                }
            if (!opened) why = a.why;
        } else if (qcow) {
            std::vector<int> chain;
            if (!open_qcow_backing(fd, head, n, beside, &chain, &a.why)) {
                for (int c : chain) close(c);
                chain.clear();
            }
            for (int c : chain) {
                struct stat st;
                if (fstat(c, &st) == 0) total = bound_add(total, static_cast<uint64_t>(st.st_size));
                fds.push_back(c);
                own.push_back(c);
            }
        } else {
            a.job.split = true;
            // .002, .003... while they are there, as the library would find them: beside it
            // as named, then beside a link's target under the target's name.
            for (int i = 2; static_cast<int>(fds.size()) < SANDBOX_MAX_PARTS && i < 1000; ++i) {
                char number[8];
                std::snprintf(number, sizeof number, "%03d", i);
                int part = -1;
                for (int d = 0; d < beside.count && part < 0; ++d) {
                    const std::string& name = beside.names[d];
                    if (!disk_image_split_first_part(name.c_str())) continue;
                    part = sandbox_open_part(&beside.dirs[d], 1,
                                             (name.substr(0, name.size() - 3) + number).c_str(),
                                             nullptr);
                    if (part < 0 && errno != ENOENT) break;
                }
                if (part < 0) break;
                struct stat st;
                if (fstat(part, &st) == 0)
                    total = bound_add(total, static_cast<uint64_t>(st.st_size));
                fds.push_back(part);
                own.push_back(part);
            }
        }
        close_beside(beside);
        if (!opened) {
            for (int o : own) close(o);
            const DiskImagePath p{&path, 1, ""};
            report_disk_image_line(DISK_IMAGE_NOT_READ, p, why.c_str());
            return;
        }
    }
#endif
    const std::string argument = make_disk_image_argument(a);
    job.fds = fds.data();
    job.count = static_cast<int>(fds.size());
    // --carve reads the unallocated space too: at most the disk image's bytes again.
    job.size = check_options.carve.on ? bound_add(total, total) : total;
    job.by_reads = true;
    job.argument = argument;
    RecordRelay relay{path};
#ifdef _WIN32
    // One child for each disk image (sandbox_read_shared is not built there).
    const int shares = 1;
#else
    // A disk image large enough for it is read by a child for each job at once.
    const int shares = static_cast<int>(std::max<uint64_t>(
        1, std::min<uint64_t>({size / SHARED_PER, static_cast<uint64_t>(scan_jobs), 64})));
#endif
    const SandboxRead r = shares > 1 ? sandbox_read_shared(job, shares, ImageShare::owner,
                                                           most_records(), relay_disk_image, &relay)
                                     : sandbox_read(job, most_records(), relay_disk_image, &relay);
#ifndef _WIN32
    for (int o : own) close(o);
#endif
    if (!r.unfiltered.empty())
        report_diagnostic_line(
            "images",
            "read without the system call filter, isolated by process only: " + r.unfiltered);
    if (r.end == SandboxEnd::FAULT) {
        const DiskImagePath p{&path, 1, ""};
        report_disk_image_line(DISK_IMAGE_NOT_READ, p, r.detail.c_str());
    }
}

}  // namespace

void disk_image_readers_sandboxed(int jobs) {
    sandboxed = true;
    scan_jobs = std::max(jobs, 1);
}

bool check_if_disk_image(ImageFile& f, FileHandle handle, uint64_t size, const char* path,
                         const ListedEntry* listed) {
    const DiskImageKind kind = disk_image_probe_fd(handle, size, f.window, f.head_length);
    if (kind == DISK_IMAGE_NONE || !file_is_regular(handle)) return false;
    // The reader and its child read a descriptor of the process's table.
    const int fd = file_descriptor(handle);
    uint8_t head[DISK_IMAGE_PROBE_HEAD];
    const int64_t got = disk_image_read_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 0,
                                           head, sizeof head);
    const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    // A later segment, extent or part is read through its set's first file only.
    std::string first, unread;
    if (later_file_of_set(fd, head, n, kind, path, listed, &first, &unread)) {
        if (!unread.empty()) {
            const std::string detail =
                first.empty() ? unread : "a part of " + first + " (" + unread + ")";
            const DiskImagePath p{&path, 1, ""};
            report_disk_image_line(SEGMENT_ALONE, p, detail.c_str());
        }
        return true;
    }
    if (sandboxed) {
        read_in_reader(fd, head, n, size, kind, path, listed);
        return true;
    }
    ImageShare alone;
    DiskImageWalk c{f, {path}, 1, direct_report(), alone};
    disk_image_scan_fd(fd, path, size, kind, check_options.disk_image_limits, c.visitor());
    return true;
}

bool check_block_device(const char* path) {
#ifdef _WIN32
    // A named drive (\\.\PhysicalDrive0) goes to the ordinary open, as a file.
    (void)path;
    return false;
#else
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
    const int64_t got = disk_image_read_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 0,
                                           head, sizeof head);
    DiskImageKind kind =
        got > 0 ? disk_image_probe(head, static_cast<size_t>(got), size) : DISK_IMAGE_NONE;
    // A device is a disk, whatever its first sector says: the library decides.
    if (!disk_image_container(kind)) kind = DISK_IMAGE_RAW;
    if (sandboxed) {
        read_in_reader(fd, head, got > 0 ? static_cast<size_t>(got) : 0, size, kind, path, nullptr);
        close(fd);
        return true;
    }
    ImageFile f;
    ImageShare alone;
    DiskImageWalk c{f, {path}, 1, direct_report(), alone};
    disk_image_scan_fd(fd, path, size, kind, check_options.disk_image_limits, c.visitor());
    close(fd);
    return true;
#endif
}
