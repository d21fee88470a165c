/*
 * Turns the report calls made in a reader child into flat records, and the records back into
 * report calls in the scanning process. Numbers without a field of their own travel as text in the
 * detail, and the facts of a file as one more name. Files handed over and deleted files not read
 * are only counted, and the counts go out before the next disk image verdict or line, which keeps
 * their order. The relay functions check a record against its type before they call the report,
 * and return false for one that does not fit.
 */
#include "check/records.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "check/check_file.h"

// ---- Facts as a name ----

namespace {

// In the order of the array in time_of: one index picks both the key and the field, so the two
// lists change together.
constexpr const char* TIME_KEYS[] = {"mtime", "atime", "ctime", "crtime"};

FileFacts::Time* time_of(FileFacts& f, int i) {
    FileFacts::Time* times[] = {&f.modified, &f.accessed, &f.changed, &f.created};
    return times[i];
}

// Takes decimal digits alone, with no sign or space, and leaves *v as it was on failure.
// UINT64_MAX has 20 digits, so a longer text is refused at once.
bool parse_u64(std::string_view s, uint64_t* v) {
    if (s.empty() || s.size() > 20) return false;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, as the product could wrap. With 1844674407370955161 read so
        // far, a 5 still fits and gives UINT64_MAX, while a 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - digit) / 10) return false;
        n = n * 10 + digit;
    }
    *v = n;
    return true;
}

// Reads "seconds.nanoseconds" with an optional minus before the seconds. The part after the dot is
// a count and no decimal fraction: "12.5" is 12 seconds and 5 nanoseconds. *t is written only once
// both parts have passed.
bool parse_time(std::string_view s, FileFacts::Time* t) {
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    const size_t dot = s.find('.');
    uint64_t seconds = 0, nanoseconds = 0;
    if (dot == std::string_view::npos || !parse_u64(s.substr(0, dot), &seconds) ||
        !parse_u64(s.substr(dot + 1), &nanoseconds) || seconds > INT64_MAX ||
        nanoseconds >= 1000000000)
        return false;
    t->kept = true;
    t->seconds = negative ? -static_cast<int64_t>(seconds) : static_cast<int64_t>(seconds);
    t->nanoseconds = static_cast<uint32_t>(nanoseconds);
    return true;
}

// Takes exactly 64 lower-case hex digits; `hex` needs room for 65 characters, the last being the
// terminator.
bool parse_sha256(std::string_view s, char* hex) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    std::memcpy(hex, s.data(), 64);
    hex[64] = '\0';
    return true;
}

// Stores one key=value pair. An unknown key is a failure, so a key added to facts_text must be
// added here too. The keys may come in any order, and a repeated one overwrites the earlier value.
bool parse_fact(std::string_view key, std::string_view value, FileFacts* f) {
    if (key == "sha256") return parse_sha256(value, f->sha256);
    // The flag takes the result of the parse, so a bad number leaves the fact marked as absent.
    if (key == "size") return (f->has_size = parse_u64(value, &f->size));
    if (key == "at") return (f->has_data_offset = parse_u64(value, &f->data_offset));
    if (key == "attr") {
        const size_t dash = value.find('-');
        uint64_t type = 0, id = 0;
        if (dash == std::string_view::npos || !parse_u64(value.substr(0, dash), &type) ||
            !parse_u64(value.substr(dash + 1), &id) || type > UINT32_MAX || id > UINT32_MAX)
            return false;
        f->has_attribute = true;
        f->attribute_type = static_cast<uint32_t>(type);
        f->attribute_id = static_cast<uint32_t>(id);
        return true;
    }
    for (int i = 0; i < 4; ++i)
        if (key == TIME_KEYS[i]) return parse_time(value, time_of(*f, i));
    return false;
}

}  // namespace

// Writes only the facts that are present, with one space between them, such as "size=4096
// mtime=-5.250 at=512", and an empty text when there are none. parse_facts reads this form back.
std::string facts_text(const FileFacts& f) {
    // time_of wants an object it may change, so the times are read from a copy.
    FileFacts copy = f;
    std::string s;
    auto put = [&s](const char* key, const std::string& value) {
        if (!s.empty()) s += ' ';
        s += key;
        s += '=';
        s += value;
    };
    if (f.sha256[0] != '\0') put("sha256", f.sha256);
    if (f.has_size) put("size", std::to_string(f.size));
    for (int i = 0; i < 4; ++i) {
        const FileFacts::Time& t = *time_of(copy, i);
        if (!t.kept) continue;
        // The sign is dropped in unsigned arithmetic, because negating the lowest int64_t would
        // overflow. For -5 the subtraction wraps round to 5.
        const uint64_t magnitude =
            t.seconds < 0 ? 0 - static_cast<uint64_t>(t.seconds) : static_cast<uint64_t>(t.seconds);
        // The longest value takes 33 bytes: a sign, 20 digits, the dot, 10 digits and the
        // terminator.
        char value[48];
        std::snprintf(value, sizeof value, "%s%" PRIu64 ".%" PRIu32, t.seconds < 0 ? "-" : "",
                      magnitude, t.nanoseconds);
        put(TIME_KEYS[i], value);
    }
    if (f.has_attribute)
        put("attr", std::to_string(f.attribute_type) + '-' + std::to_string(f.attribute_id));
    if (f.has_data_offset) put("at", std::to_string(f.data_offset));
    return s;
}

bool parse_facts(const char* text, FileFacts* f) {
    *f = FileFacts{};
    std::string_view rest = text;
    // The loop would let a trailing space through, since nothing is left after it to look at. A
    // leading or doubled space gives an empty token, which fails for want of '='.
    if (!rest.empty() && rest.back() == ' ') return false;
    while (!rest.empty()) {
        const size_t space = rest.find(' ');
        const std::string_view token = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        const size_t eq = token.find('=');
        if (eq == std::string_view::npos ||
            !parse_fact(token.substr(0, eq), token.substr(eq + 1), f))
            return false;
    }
    return true;
}

// ---- In the reader child ----

void RecordReport::send_member(RecordType type, int32_t code, const MemberPath& where, bool flag,
                               const char* detail, const char* facts) {
    Record r;
    r.type = type;
    r.code = code;
    // Bit 0 holds the caller's flag and FLAG_FACTS says that the last name is a facts text;
    // relay_archive_record takes the two apart again.
    r.flag = static_cast<uint8_t>((flag ? 1 : 0) | (facts ? FLAG_FACTS : 0));
    // An archive below the container the parent names (one in a disk image) is known by its
    // path below it, as the first name.
    const std::string_view path = where.archive;
    // Skips top_ and the two characters of the "//" after it: with top_ "a.img", the path
    // "a.img//x/y.zip" gives "x/y.zip". The std::min keeps substr within the string when less than
    // that follows. The record only points at this string, so it has to live until the send.
    const std::string below(path.size() > top_.size()
                                ? path.substr(std::min(path.size(), top_.size() + 2))
                                : std::string_view());
    const int first = path.size() > top_.size() ? 1 : 0;
    if (first) r.names[0] = below.c_str();
    // A chain too long for a record is a record the parent refuses: the reader's fault.
    r.name_count = where.name_count + first;
    // The copy stops at the end of the array, while name_count keeps the full length so that the
    // excess can be seen.
    for (int i = 0; i < where.name_count && i + first < RECORD_MAX_NAMES; ++i)
        r.names[i + first] = where.names[i];
    if (facts && r.name_count < RECORD_MAX_NAMES) r.names[r.name_count++] = facts;
    r.detail = detail;
    out_.send(r);
}

void RecordReport::verdict(Verdict v, const MemberPath& where, const char* detail,
                           bool unmarked_past_end, const FileFacts* facts) {
    if (v == NO_VERDICT) return;
    // The text is kept in a local because the record holds a pointer to it. Facts that give an
    // empty text are still sent and flagged, and parse_facts accepts them as no facts.
    const std::string text = facts ? facts_text(*facts) : std::string();
    send_member(MEMBER_VERDICT, v, where, unmarked_past_end, detail ? detail : "",
                facts ? text.c_str() : nullptr);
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
    // The scanned file, images[0], is left out, as the parent puts its own path there. The images
    // a.img and b.vhd with /x.exe inside give the names "b.vhd" and "/x.exe".
    r.name_count = 0;
    for (int i = 1; i < where.image_count && r.name_count < RECORD_MAX_NAMES; ++i)
        r.names[r.name_count++] = where.images[i];
    if (r.name_count < RECORD_MAX_NAMES) r.names[r.name_count++] = where.inside;
}

}  // namespace

void RecordReport::disk_image_verdict(Verdict v, const DiskImagePath& p, const char* detail) {
    if (v == NO_VERDICT) return;
    Record r;
    r.type = FILE_VERDICT;
    r.code = v;
    put_names(r, p);
    r.flag = static_cast<uint8_t>((p.deleted ? FLAG_DELETED : 0) | (p.stream ? FLAG_STREAM : 0) |
                                  (p.file_system ? FLAG_FILE_SYSTEM : 0) |
                                  (p.facts ? FLAG_FACTS : 0) | (p.carved ? FLAG_CARVED : 0));
    if (r.name_count + 3 > RECORD_MAX_NAMES) return;
    // What came before, in the one write with the line.
    if (share_) share_->announce(true);
    // The counts belong to files met before this verdict, so they go first. They are held, which
    // lets them leave together with the record sent below.
    send_counts(true);
    // Both places are filled even when there is nothing to tell, so that the parent finds each
    // name at a fixed index after the path. The flags tell an absent value from an empty one.
    r.names[r.name_count++] = p.file_system ? p.file_system : "";
    r.names[r.name_count++] = p.stream ? p.stream : "";
    const std::string facts = p.facts ? facts_text(*p.facts) : std::string();
    if (p.facts) r.names[r.name_count++] = facts.c_str();
    // Builds the text that parse_numbers reads: partition 2 at 1048576 with inode 57 and detail
    // "bad" gives "2 1048576 57 bad". The partition of a carved program goes one higher, so that
    // -1 travels as 0 and passes the unsigned parse.
    std::string numbers = std::to_string(p.carved ? p.partition + 1 : p.partition) + ' ' +
                          std::to_string(p.partition_start) + ' ' + std::to_string(p.inode);
    // The block goes one higher as well: the largest uint64_t wraps to 0 here and back again in
    // parse_numbers.
    if (p.carved)
        numbers += ' ' + std::to_string(p.carved_offset) + ' ' + std::to_string(p.carved_length) +
                   ' ' + std::to_string(p.carved_block + 1) + (p.carved_mapped ? " 1" : " 0");
    // No space is added without a detail, because parse_numbers refuses a space with nothing after
    // it.
    if (detail != nullptr && *detail != '\0') (numbers += ' ') += detail;
    r.detail = numbers.c_str();
    out_.send(r);
}

void RecordReport::disk_image_line(DiskImageLine line, const DiskImagePath& where,
                                   const char* detail) {
    // The position is told first, then the counts, then the line: the order in which the parent
    // has to receive them.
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
    // Sending at this limit keeps each count within the range that relay_disk_image_record accepts
    // for one record.
    if (++counts_[which] >= COUNTS_AT_ONCE) send_counts(false);
}

void RecordReport::disk_image_file() {
    count(0);
}

void RecordReport::deleted_unreadable() {
    count(1);
}

void RecordReport::deleted_unreadable_line(const DiskImagePath& where, const char* detail) {
    // The line is for JSON reports alone; the number of such files goes through deleted_unreadable
    // in every format.
    if (report_options.format != ReportFormat::JSON) return;
    if (share_) share_->announce(true);
    send_counts(true);
    Record r;
    r.type = DELETED_LINE;
    put_names(r, where);
    r.detail = detail;
    out_.send(r);
}

// Sends both counts and sets them back to zero. With `held` they wait for the record that the
// caller sends next; without it they go out at once. Nothing is announced when both are zero.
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
    // The hits go as text because they are 64 bits wide and the code, which holds the pattern's
    // number, has 32.
    const std::string hits = std::to_string(n);
    Record r;
    r.type = EXCLUDE_HITS;
    r.code = static_cast<int32_t>(pattern);
    r.detail = hits.c_str();
    out_.send(r);
}

void RecordReport::flush() {
    // Announces even when no count is waiting, so the position reached is told in either case.
    if (share_) share_->announce();
    send_counts(false);
}

// ---- In the scanning process: the records back into report calls ----

bool relay_archive_record(const char* path, const Record& r, CheckReport& to) {
    // A verdict's facts follow its chain.
    const bool has_facts = r.type == MEMBER_VERDICT && (r.flag & FLAG_FACTS) != 0;
    // Facts are no part of the chain and must not count towards the depth. A record flagged for
    // facts but without names gives -1 here, which the verdict case refuses as less than 1.
    const int names = r.name_count - (has_facts ? 1 : 0);
    if (names > check_options.archive_limits.max_depth) return false;
    const MemberPath where{path, r.names, names};
    switch (r.type) {
        case MEMBER_VERDICT: {
            // Only a Read Error says why, or is counted apart.
            const uint8_t unmarked = r.flag & ~FLAG_FACTS;
            // The code comes from the child as a plain number, so its range is checked before the
            // cast to Verdict. A member's verdict also needs at least one name, that of the
            // member.
            if (r.code < CANNOT_OPEN || r.code >= VERDICT_COUNT || names < 1 || unmarked > 1 ||
                ((unmarked != 0 || r.detail[0] != '\0') && r.code != READ_ERROR))
                return false;
            FileFacts facts;
            if (has_facts && !parse_facts(r.names[names], &facts)) return false;
            to.verdict(static_cast<Verdict>(r.code), where,
                       r.detail[0] != '\0' ? r.detail : nullptr, unmarked != 0,
                       has_facts ? &facts : nullptr);
            return true;
        }
        case ARCHIVE_REPORT:
            // READER_FAILED and what follows it are refused: a child cannot pass that line on as
            // its own.
            if (r.code < 0 || r.code >= static_cast<int>(ArchiveLine::READER_FAILED) || r.flag > 1)
                return false;
            to.archive_line(static_cast<ArchiveLine>(r.code), where, r.flag != 0, r.detail);
            return true;
        case MEMBER_EXAMINED:
            // The archive is named by `path` alone, so no names may come with it.
            if (r.name_count != 0) return false;
            to.member_examined(path);
            return true;
        default:
            return false;
    }
}

namespace {

// Reads one number that must end at a space or at the end of the text. errno is cleared first, as
// it alone tells an overflow from a true ULLONG_MAX.
bool parse_count(const char* s, uint64_t* v) {
    char* end = nullptr;
    errno = 0;
    *v = std::strtoull(s, &end, 10);
    return end != s && errno == 0 && (*end == '\0' || *end == ' ');
}

// "partition start inode[ offset length block][ detail]" of a FILE_VERDICT (the three more
// numbers for a carved program); *detail the rest, "" for none.
bool parse_numbers(const char* d, DiskImagePath* p, const char** detail) {
    // p->carved must be set before the call, since it decides how many numbers are expected. For a
    // carved program "3 2048 0 512 4096 1 1" gives partition 2, start 2048, inode 0, offset 512,
    // length 4096, block 0 and mapped.
    uint64_t partition = 0;
    if (!parse_count(d, &partition) || partition > INT32_MAX) return false;
    d = std::strchr(d, ' ');
    if (d == nullptr || !parse_count(d + 1, &p->partition_start)) return false;
    d = std::strchr(d + 1, ' ');
    if (d == nullptr || !parse_count(d + 1, &p->inode)) return false;
    p->partition = static_cast<int>(partition);
    if (p->carved) {
        // The carved program's place: its offset, length, block + 1 and layout (1: mapped), the
        // partition + 1.
        p->partition -= 1;
        uint64_t* place[] = {&p->carved_offset, &p->carved_length, &p->carved_block};
        for (uint64_t* v : place) {
            d = std::strchr(d + 1, ' ');
            if (d == nullptr || !parse_count(d + 1, v)) return false;
        }
        p->carved_block -= 1;
        uint64_t mapped = 0;
        d = std::strchr(d + 1, ' ');
        if (d == nullptr || !parse_count(d + 1, &mapped) || mapped > 1) return false;
        p->carved_mapped = mapped == 1;
    }
    // Everything after the space that follows the last number is the detail, spaces included. It
    // points into the record's own text and is valid only as long as that is.
    const char* rest = std::strchr(d + 1, ' ');
    *detail = rest == nullptr ? "" : rest + 1;
    return rest == nullptr || **detail != '\0';
}

}  // namespace

bool relay_disk_image_record(const char* top, const Record& r, CheckReport& to) {
    const int most = check_options.archive_limits.max_depth;
    std::vector<const char*> images{top};
    switch (r.type) {
        case FILE_VERDICT: {
            // The names after the chain of images: the path inside, the file system, the stream
            // and, when flagged, the facts. With five names and facts, k is 1: names[0] is an
            // inner image, names[1] the path, names[2] the file system, names[3] the stream and
            // names[4] the facts.
            const int extra = (r.flag & FLAG_FACTS) != 0 ? 4 : 3;
            if (r.code < CANNOT_OPEN || r.code >= VERDICT_COUNT || r.name_count < extra ||
                r.name_count - extra >= most || (r.flag & ~31) != 0)
                return false;
            const int k = r.name_count - extra;
            images.insert(images.end(), r.names, r.names + k);
            DiskImagePath p{images.data(), static_cast<int>(images.size()), r.names[k]};
            p.carved = (r.flag & FLAG_CARVED) != 0;
            p.is_file = !p.carved;
            p.deleted = (r.flag & FLAG_DELETED) != 0;
            p.file_system = (r.flag & FLAG_FILE_SYSTEM) != 0 ? r.names[k + 1] : nullptr;
            p.stream = (r.flag & FLAG_STREAM) != 0 ? r.names[k + 2] : nullptr;
            const char* detail = "";
            if (!parse_numbers(r.detail, &p, &detail)) return false;
            // Declared outside the branch below because p.facts points to it until the report call
            // returns.
            FileFacts facts;
            if (extra == 4) {
                if (!parse_facts(r.names[k + 3], &facts)) return false;
                p.facts = &facts;
            }
            to.disk_image_verdict(static_cast<Verdict>(r.code), p, detail);
            return true;
        }
        case IMAGE_LINE: {
            // One name at least, the path inside; those before it are inner images, and their
            // number must stay below the depth limit.
            if (r.code < 0 || r.code >= DISK_IMAGE_LINE_COUNT || r.name_count < 1 ||
                r.name_count - 1 >= most || r.flag != 0)
                return false;
            const int k = r.name_count - 1;
            images.insert(images.end(), r.names, r.names + k);
            const DiskImagePath p{images.data(), static_cast<int>(images.size()), r.names[k]};
            to.disk_image_line(static_cast<DiskImageLine>(r.code), p, r.detail);
            return true;
        }
        case DELETED_LINE: {
            // This type uses neither code nor flag, so a value in either marks a record that does
            // not fit.
            if (r.code != 0 || r.name_count < 1 || r.name_count - 1 >= most || r.flag != 0)
                return false;
            const int k = r.name_count - 1;
            images.insert(images.end(), r.names, r.names + k);
            const DiskImagePath p{images.data(), static_cast<int>(images.size()), r.names[k]};
            to.deleted_unreadable_line(p, r.detail);
            return true;
        }
        case FILE_HANDED:
        case DELETED_NOT_READ:
            // The upper bound also limits how often the loop below calls the report for one
            // record.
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
            // The pattern's number must be one that this scan has, as it is handed on as an index.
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
            // Puts back the "//" that send_member cut off, so the archive is named from the
            // scanned file down. The first name is then dropped from a copy of the record, and the
            // rest is checked as for an archive read by itself.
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

// `relay` must point to a RecordRelay, whose path is the scanned file that the child's records
// leave unnamed.
bool relay_archive(void* relay, const Record& r) {
    return relay_archive_record(static_cast<const RecordRelay*>(relay)->path, r, direct_report());
}

bool relay_disk_image(void* relay, const Record& r) {
    return relay_disk_image_record(static_cast<const RecordRelay*>(relay)->path, r,
                                   direct_report());
}
