#include "check/archive_check.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "analysis/marker.h"
#include "check/check_file.h"
#include "check/facts.h"
#include "check/readers.h"
#include "check/records.h"
#include "output/diagnostic.h"
#include "output/report.h"
#include "output/tally.h"
#include "sandbox/sandbox.h"

namespace {

// Set by archive_readers_sandboxed: archives are read in reader children from then on. The
// children are forked before it is set, so in them it stays false: an archive that a child
// meets (in a disk image) is read right there.
bool sandboxed = false;

// The parameters of an archive's job.
struct ArchiveJob {
    int32_t levels_above;  // archive levels above it: it is a file of a disk image
    int64_t offset = 0;    // where it starts in the file: past a self-extracting program
};

// Room for libarchive's decoders (an xz dictionary as large as an archive may declare), the
// check's blocks and the program's own mappings beside the member buffers.
constexpr uint64_t READER_MEMORY_MARGIN = uint64_t{512} << 20;

// The archive limits of this scan. An ISO 9660 image read for --images alone opens no archive
// inside it: that is --archives' to ask for, wherever the archive is.
ArchiveLimits scan_limits() {
    ArchiveLimits l = check_options.archive_limits;
    l.open_nested = check_options.archives;
    return l;
}

struct MemberCheck {
    ImageFile& f;
    const char* path;
    bool marked;  // the member whose head was last seen asked to be read whole
    CheckReport& report;
};

int on_member(void* context, const ArchiveMember& m) {
    MemberCheck& c = *static_cast<MemberCheck*>(context);
    if (!m.whole) {
        // As for a file: an unmarked head is passed over, whatever the member's size.
        c.marked =
            check_options.ignore_sig ||
            (m.size >= IMAGE_HEAD_SIZE && load_le32(m.data + MARKER_OFFSET) == INFECTION_MARKER);
        return c.marked ? ARCHIVE_WHOLE : ARCHIVE_PASS;
    }
    c.report.member_examined(c.path);
    // The member limit keeps a whole member below 4 GiB.
    const ByteSource source{SOURCE_MEMORY, -1, m.data, static_cast<uint32_t>(m.size)};
    const Verdict v = examine_source(c.f, source, examine_options());
    bool unmarked_past_end;
    const char* detail = examined_detail(c.f, v, &unmarked_past_end);
    // A member is held whole in memory: its hash costs no read.
    FileFacts facts;
    const bool told = report_wants_facts(v);
    if (told) {
        facts.has_size = true;
        facts.size = m.size;
        // As for a file: a Read Error's bytes are never vouched for.
        if (v != READ_ERROR) hash_memory(m.data, m.size, &facts);
    }
    c.report.verdict(v, MemberPath{c.path, m.names, m.name_count}, detail, unmarked_past_end,
                     told ? &facts : nullptr);
    return 0;
}

void on_problem(void* context, const char* const* names, int count, ArchiveProblem p,
                const char* detail) {
    MemberCheck& c = *static_cast<MemberCheck*>(context);
    ArchiveLine line;
    switch (p) {
        case ArchiveProblem::MEMBER_OVER_LIMIT:
            // Counted with the members: the check wanted it.
            c.report.member_examined(c.path);
            line = ArchiveLine::MEMBER_TOO_LARGE;
            break;
        case ArchiveProblem::NESTED_OVER_LIMIT:
            line = ArchiveLine::ARCHIVE_TOO_LARGE;
            break;
        case ArchiveProblem::NESTING_TOO_DEEP:
            line = ArchiveLine::NESTED_TOO_DEEP;
            break;
        case ArchiveProblem::MEMBER_ENCRYPTED:
            line = ArchiveLine::ENCRYPTED;
            break;
        case ArchiveProblem::MEMBER_SIZE_FALSE:
            line = ArchiveLine::SIZE_FALSE;
            break;
        case ArchiveProblem::DATA_OVER_LIMIT:
        case ArchiveProblem::MEMBERS_OVER_LIMIT:
            line = ArchiveLine::LIMITS_REACHED;
            break;
        case ArchiveProblem::NO_MEMBERS:
            // An empty archive holds nothing to examine.
            return;
        case ArchiveProblem::DAMAGED_ARCHIVE:
        default:
            line = ArchiveLine::DAMAGED;
            break;
    }
    c.report.archive_line(line, MemberPath{c.path, names, count}, c.marked, detail);
}

void read_archive(ImageFile& f, int fd, const ArchiveLimits& limits, const char* path,
                  CheckReport& report, int64_t offset = 0) {
    MemberCheck c{f, path, false, report};
    const ArchiveVisitor visitor{on_member, on_problem, &c, IMAGE_HEAD_SIZE};
    archive_scan_fd(fd, limits, visitor, offset);
}

// ---- In the reader child ----

void read_in_child(const int* fds, int /*count*/, std::string_view argument, SandboxWriter& out) {
    ArchiveJob job;
    if (!reader_parameters(argument, &job)) return;
    ArchiveLimits limits = scan_limits();
    limits.max_depth -= job.levels_above;
    if (limits.max_depth < 1) return;
    ImageFile f;
    RecordReport report(out, "");
    read_archive(f, fds[0], limits, "", report, job.offset);
}

// What libarchive would otherwise open under the filter: the time zone, which glibc looks up
// again for every member time it converts (no time is reported, so any zone will do), and the
// character set tables (names in UTF-16).
void prepare_child() {
#ifndef _WIN32
    setenv("TZ", "UTC0", 1);
    tzset();
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
#endif
}

// ---- In the scanning process ----

// Every entry gives at most an examined count and a line or two, each level its own lines.
uint64_t most_records(const ArchiveLimits& l) {
    return 4 * l.max_members + 4 * static_cast<uint64_t>(l.max_depth) + 16;
}

// The archive in `fd` from `offset` on, `levels_above` levels below the scanned file, read by
// this thread's reader child; its lines reported under `path`.
void read_in_reader(int fd, uint64_t size, int levels_above, const char* path, int64_t offset = 0) {
    const std::string argument = reader_argument(ArchiveJob{levels_above, offset});
    SandboxJob job;
    job.kind = READER_KIND_ARCHIVE;
    job.fds = &fd;
    job.count = 1;
    job.size = size;
    job.argument = argument;
    RecordRelay relay{path};
    const SandboxRead r =
        sandbox_read(job, most_records(check_options.archive_limits), relay_archive, &relay);
    if (!r.unfiltered.empty())
        report_diagnostic_line(
            "archives",
            "read without the system call filter, isolated by process only: " + r.unfiltered);
    if (r.end == SandboxEnd::FAULT)
        report_archive_line(ArchiveLine::READER_FAILED, MemberPath{path, nullptr, 0}, false,
                            r.detail.c_str());
}

// The archive in `handle`, recognised: read here or by a reader child.
void read_opened(ImageFile& f, FileHandle handle, uint64_t size, const char* path, int64_t offset) {
    // The reader and its child read a descriptor of the process's table.
    const int fd = file_descriptor(handle);
    if (!sandboxed) {
        read_archive(f, fd, scan_limits(), path, direct_report(), offset);
        return;
    }
    read_in_reader(fd, size, 0, path, offset);
}

}  // namespace

void check_if_archive(ImageFile& f, FileHandle handle, uint64_t size, const char* path) {
    uint8_t head[IMAGE_HEAD_SIZE];
    const uint8_t* h = f.window;
    size_t n = f.head_length;
    if (n < IMAGE_HEAD_SIZE) {
        const ByteSource source{SOURCE_FILE, handle, nullptr, static_cast<uint32_t>(size)};
        const int32_t got = source_read_at(source, 0, head, IMAGE_HEAD_SIZE);
        if (got <= 0) return;
        h = head;
        n = static_cast<size_t>(got);
    }
    // The tar and ISO 9660 probes read from the file; only where the head does not decide. A
    // program is read from where the archive it carries starts.
    int64_t offset = 0;
    if (!archive_magic(h, n) &&
        !(archive_needs_probe(size) && archive_probe_fd(handle, size, h, n)) &&
        (offset = archive_self_extracting(handle, size, h, n)) < 0)
        return;
    if (!file_is_regular(handle)) return;
    read_opened(f, handle, size, path, offset);
}

void check_if_iso_image(ImageFile& f, FileHandle handle, uint64_t size, const char* path) {
    // A program is no ISO 9660 image, whatever lies at 32 KiB.
    if (f.head_length >= 2 && f.window[0] == 'M' && f.window[1] == 'Z') return;
    if (!archive_iso_probe_fd(handle, size) || !file_is_regular(handle)) return;
    read_opened(f, handle, size, path, 0);
}

namespace {

// Every nesting level's member buffer, and room for libarchive's decoders and the check.
uint64_t reader_memory() {
    const ArchiveLimits& l = check_options.archive_limits;
    const uint64_t depth = static_cast<uint64_t>(l.max_depth < 1 ? 1 : l.max_depth);
    if (l.max_member_size > (UINT64_MAX - READER_MEMORY_MARGIN) / depth) return 0;
    return depth * l.max_member_size + READER_MEMORY_MARGIN;
}

}  // namespace

const ReaderKind ARCHIVE_READER = {
    READER_KIND_ARCHIVE,
    // --images reads ISO 9660 images through it too.
    [] { return check_options.archives || check_options.disk_images; },
    read_in_child,
    nullptr,
    prepare_child,
    reader_memory,
    [](int) { sandboxed = true; },
};

void check_archive_memory(ImageFile& f, const uint8_t* data, size_t size, int levels_above,
                          const char* path, CheckReport& report) {
    MemberCheck c{f, path, false, report};
    const ArchiveVisitor visitor{on_member, on_problem, &c, IMAGE_HEAD_SIZE};
    ArchiveLimits limits = scan_limits();
    limits.max_depth -= levels_above;
    if (limits.max_depth < 1) {
        report.archive_line(ArchiveLine::NESTED_TOO_DEEP, MemberPath{path}, false, "");
        return;
    }
    // In a reader child (never sandboxed) the archive is read right here.
    if (!sandboxed) {
        archive_scan_memory(data, size, limits, visitor);
        return;
    }
#ifdef _WIN32
    // No disk images on Windows, whose members alone come here.
    report_archive_line(ArchiveLine::READER_FAILED, MemberPath{path, nullptr, 0}, false,
                        "cannot start the reader");
#else
    // The reader child gets the bytes as a file of their own in memory, never the parser.
    const int fd = memfd_create("zanku-archive", MFD_CLOEXEC);
    size_t done = 0;
    while (fd >= 0 && done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (fd < 0 || done < size) {
        if (fd >= 0) close(fd);
        report_archive_line(ArchiveLine::READER_FAILED, MemberPath{path, nullptr, 0}, false,
                            "cannot start the reader");
        return;
    }
    read_in_reader(fd, size, levels_above, path);
    close(fd);
#endif
}
