#include "analysis/archive_check.h"

#include "analysis/file_check.h"
#include "analysis/marker.h"
#include "output/report.h"
#include "output/tally.h"

namespace {

struct MemberCheck {
    ImageFile& f;
    const char* path;
    bool marked;  // the member whose head was last seen asked to be read whole
};

MemberPath where(const MemberCheck& c, const char* const* names, int count) {
    return MemberPath{c.path, names, count};
}

int on_member(void* context, const ArchiveMember& m) {
    MemberCheck& c = *static_cast<MemberCheck*>(context);
    if (!m.whole) {
        // As for a file: an unmarked head is passed over, whatever the member's size.
        c.marked =
            check_options.ignore_sig ||
            (m.size >= IMAGE_HEAD_SIZE && load_le32(m.data + MARKER_OFFSET) == INFECTION_MARKER);
        return c.marked ? ARCHIVE_WHOLE : ARCHIVE_PASS;
    }
    note_member_examined();
    // The member limit keeps a whole member below 4 GiB.
    const ByteSource source{SOURCE_MEMORY, -1, m.data, static_cast<uint32_t>(m.size)};
    report_examined(c.f, examine_source(c.f, source), where(c, m.names, m.name_count));
    return 0;
}

void on_problem(void* context, const char* const* names, int count, ArchiveProblem p,
                const char* detail) {
    MemberCheck& c = *static_cast<MemberCheck*>(context);
    ArchiveLine line;
    switch (p) {
        case ArchiveProblem::MEMBER_OVER_LIMIT:
            // Counted with the members: the check wanted it.
            note_member_examined();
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
    report_archive_line(line, where(c, names, count), c.marked, detail);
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
    // The tar and ISO 9660 probes read from the file; only where the head does not decide.
    if (!archive_magic(h, n) &&
        !(archive_needs_probe(size) && archive_probe_fd(handle, size, h, n)))
        return;
    if (!file_is_regular(handle)) return;
    MemberCheck c{f, path, false};
    const ArchiveVisitor visitor{on_member, on_problem, &c, IMAGE_HEAD_SIZE};
    archive_scan_fd(handle, check_options.archive_limits, visitor);
}
