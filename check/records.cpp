#include "check/records.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "check/check_file.h"

// ---- In the reader child ----

void RecordReport::send_member(RecordType type, int32_t code, const MemberPath& where, bool flag,
                               const char* detail) {
    Record r;
    r.type = type;
    r.code = code;
    r.flag = flag ? 1 : 0;
    // An archive below the container the parent names (one in a disk image) is known by its
    // path below it, as the first name.
    const std::string_view path = where.archive;
    const std::string below(path.size() > top_.size()
                                ? path.substr(std::min(path.size(), top_.size() + 2))
                                : std::string_view());
    const int first = path.size() > top_.size() ? 1 : 0;
    if (first) r.names[0] = below.c_str();
    // A chain too long for a record is a record the parent refuses: the reader's fault.
    r.name_count = where.name_count + first;
    for (int i = 0; i < where.name_count && i + first < RECORD_MAX_NAMES; ++i)
        r.names[i + first] = where.names[i];
    r.detail = detail;
    out_.send(r);
}

void RecordReport::verdict(Verdict v, const MemberPath& where, const char* detail,
                           bool unmarked_past_end) {
    if (v == NO_VERDICT) return;
    send_member(MEMBER_VERDICT, v, where, unmarked_past_end, detail ? detail : "");
}

void RecordReport::archive_line(ArchiveLine line, const MemberPath& where, bool marked,
                                const char* detail) {
    send_member(ARCHIVE_REPORT, static_cast<int32_t>(line), where, marked, detail);
}

void RecordReport::member_examined(const char* archive) {
    send_member(MEMBER_EXAMINED, 0, MemberPath{archive}, false, "");
}

namespace {

// The chain of disk images below the scanned file, then the path inside.
void put_names(Record& r, const DiskImagePath& where) {
    r.name_count = 0;
    for (int i = 1; i < where.image_count && r.name_count < RECORD_MAX_NAMES; ++i)
        r.names[r.name_count++] = where.images[i];
    if (r.name_count < RECORD_MAX_NAMES) r.names[r.name_count++] = where.inside;
}

}  // namespace

void RecordReport::disk_image_verdict(Verdict v, const DiskImagePath& p) {
    if (v == NO_VERDICT) return;
    Record r;
    r.type = FILE_VERDICT;
    r.code = v;
    put_names(r, p);
    r.flag =
        static_cast<uint8_t>((p.deleted ? FLAG_DELETED : 0) | (p.stream ? FLAG_STREAM : 0) |
                             (p.file_system ? FLAG_FILE_SYSTEM : 0) | (p.carved ? FLAG_CARVED : 0));
    if (r.name_count + 2 > RECORD_MAX_NAMES) return;
    // What came before, in the one write with the line.
    if (share_) share_->announce(true);
    send_counts(true);
    r.names[r.name_count++] = p.file_system ? p.file_system : "";
    r.names[r.name_count++] = p.stream ? p.stream : "";
    std::string numbers = std::to_string(p.carved ? p.partition + 1 : p.partition) + ' ' +
                          std::to_string(p.partition_start) + ' ' + std::to_string(p.inode);
    if (p.carved)
        numbers += ' ' + std::to_string(p.carved_offset) + ' ' + std::to_string(p.carved_length) +
                   ' ' + std::to_string(p.carved_block + 1);
    r.detail = numbers.c_str();
    out_.send(r);
}

void RecordReport::disk_image_line(DiskImageLine line, const DiskImagePath& where,
                                   const char* detail) {
    if (share_) share_->announce(true);
    send_counts(true);
    Record r;
    r.type = IMAGE_LINE;
    r.code = line;
    put_names(r, where);
    r.detail = detail;
    out_.send(r);
}

void RecordReport::count(int which) {
    if (++counts_[which] >= COUNTS_AT_ONCE) send_counts(false);
}

void RecordReport::disk_image_file() {
    count(0);
}

void RecordReport::deleted_unreadable() {
    count(1);
}

void RecordReport::send_counts(bool held) {
    if (counts_[0] == 0 && counts_[1] == 0) return;
    if (share_) share_->announce(held);
    for (int i = 0; i < 2; ++i) {
        if (counts_[i] == 0) continue;
        Record r;
        r.type = i == 0 ? FILE_HANDED : DELETED_NOT_READ;
        r.code = static_cast<int32_t>(counts_[i]);
        counts_[i] = 0;
        if (held)
            out_.hold(r);
        else
            out_.send(r);
    }
}

void RecordReport::exclude_hits(size_t pattern, uint64_t n) {
    const std::string hits = std::to_string(n);
    Record r;
    r.type = EXCLUDE_HITS;
    r.code = static_cast<int32_t>(pattern);
    r.detail = hits.c_str();
    out_.send(r);
}

void RecordReport::flush() {
    if (share_) share_->announce();
    send_counts(false);
}

// ---- In the scanning process: the records back into report calls ----

bool relay_archive_record(const char* path, const Record& r, CheckReport& to) {
    if (r.name_count > check_options.archive_limits.max_depth) return false;
    const MemberPath where{path, r.names, r.name_count};
    switch (r.type) {
        case MEMBER_VERDICT:
            // Only a Read Error says why, or is counted apart.
            if (r.code < CANNOT_OPEN || r.code >= VERDICT_COUNT || r.name_count < 1 || r.flag > 1 ||
                ((r.flag != 0 || r.detail[0] != '\0') && r.code != READ_ERROR))
                return false;
            to.verdict(static_cast<Verdict>(r.code), where,
                       r.detail[0] != '\0' ? r.detail : nullptr, r.flag != 0);
            return true;
        case ARCHIVE_REPORT:
            if (r.code < 0 || r.code >= static_cast<int>(ArchiveLine::READER_FAILED) || r.flag > 1)
                return false;
            to.archive_line(static_cast<ArchiveLine>(r.code), where, r.flag != 0, r.detail);
            return true;
        case MEMBER_EXAMINED:
            if (r.name_count != 0) return false;
            to.member_examined(path);
            return true;
        default:
            return false;
    }
}

namespace {

bool parse_count(const char* s, uint64_t* v) {
    char* end = nullptr;
    errno = 0;
    *v = std::strtoull(s, &end, 10);
    return end != s && errno == 0 && (*end == '\0' || *end == ' ');
}

// "partition start inode" of a FILE_VERDICT.
bool parse_numbers(const char* d, DiskImagePath* p) {
    uint64_t partition = 0;
    if (!parse_count(d, &partition) || partition > INT32_MAX) return false;
    d = std::strchr(d, ' ');
    if (d == nullptr || !parse_count(d + 1, &p->partition_start)) return false;
    d = std::strchr(d + 1, ' ');
    if (d == nullptr || !parse_count(d + 1, &p->inode)) return false;
    p->partition = static_cast<int>(partition);
    if (!p->carved) return std::strchr(d + 1, ' ') == nullptr;
    // The carved program's place: its offset, length and block + 1, the partition + 1.
    p->partition -= 1;
    uint64_t* rest[] = {&p->carved_offset, &p->carved_length, &p->carved_block};
    for (uint64_t* v : rest) {
        d = std::strchr(d + 1, ' ');
        if (d == nullptr || !parse_count(d + 1, v)) return false;
    }
    p->carved_block -= 1;
    return std::strchr(d + 1, ' ') == nullptr;
}

}  // namespace

bool relay_disk_image_record(const char* top, const Record& r, CheckReport& to) {
    const int most = check_options.archive_limits.max_depth;
    std::vector<const char*> images{top};
    switch (r.type) {
        case FILE_VERDICT: {
            if (r.code < CANNOT_OPEN || r.code >= VERDICT_COUNT || r.name_count < 3 ||
                r.name_count - 3 >= most || (r.flag & ~15) != 0)
                return false;
            const int k = r.name_count - 3;
            images.insert(images.end(), r.names, r.names + k);
            DiskImagePath p{images.data(), static_cast<int>(images.size()), r.names[k]};
            p.carved = (r.flag & FLAG_CARVED) != 0;
            p.is_file = !p.carved;
            p.deleted = (r.flag & FLAG_DELETED) != 0;
            p.file_system = (r.flag & FLAG_FILE_SYSTEM) != 0 ? r.names[k + 1] : nullptr;
            p.stream = (r.flag & FLAG_STREAM) != 0 ? r.names[k + 2] : nullptr;
            if (!parse_numbers(r.detail, &p)) return false;
            to.disk_image_verdict(static_cast<Verdict>(r.code), p);
            return true;
        }
        case IMAGE_LINE: {
            if (r.code < 0 || r.code >= DISK_IMAGE_LINE_COUNT || r.name_count < 1 ||
                r.name_count - 1 >= most || r.flag != 0)
                return false;
            const int k = r.name_count - 1;
            images.insert(images.end(), r.names, r.names + k);
            const DiskImagePath p{images.data(), static_cast<int>(images.size()), r.names[k]};
            to.disk_image_line(static_cast<DiskImageLine>(r.code), p, r.detail);
            return true;
        }
        case FILE_HANDED:
        case DELETED_NOT_READ:
            if (r.name_count != 0 || r.code < 1 || r.code > static_cast<int>(COUNTS_AT_ONCE))
                return false;
            for (int i = 0; i < r.code; ++i) {
                if (r.type == FILE_HANDED)
                    to.disk_image_file();
                else
                    to.deleted_unreadable();
            }
            return true;
        case EXCLUDE_HITS: {
            uint64_t n = 0;
            if (r.code < 0 || static_cast<size_t>(r.code) >= check_options.exclude_count() ||
                !parse_count(r.detail, &n))
                return false;
            to.exclude_hits(static_cast<size_t>(r.code), n);
            return true;
        }
        case MEMBER_VERDICT:
        case ARCHIVE_REPORT:
        case MEMBER_EXAMINED: {
            // An archive in the disk image: its path below the scanned file first.
            if (r.name_count < 1 || r.names[0][0] == '\0') return false;
            const std::string path = std::string(top) + "//" + r.names[0];
            Record inner = r;
            inner.name_count = r.name_count - 1;
            for (int i = 0; i < inner.name_count; ++i) inner.names[i] = r.names[i + 1];
            return relay_archive_record(path.c_str(), inner, to);
        }
        default:
            return false;
    }
}

bool relay_archive(void* relay, const Record& r) {
    return relay_archive_record(static_cast<const RecordRelay*>(relay)->path, r, direct_report());
}

bool relay_disk_image(void* relay, const Record& r) {
    return relay_disk_image_record(static_cast<const RecordRelay*>(relay)->path, r,
                                   direct_report());
}
