// The reader child's report written as records and relayed back: each call on RecordReport
// reaches the parent's relay as the same call, whatever a disk image, a disk image in it or
// an archive in it, with the counts a child batches and the --exclude hits it counts apart.
// The calls themselves are the oracle: the same calls made on a report that writes them down
// must read the same as those that went through the records.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/check_file.h"
#include "check/records.h"
#include "output/json.h"
#include "output/lines.h"
#include "select/exclude.h"

namespace {

std::string joined(const MemberPath& w) {
    std::string s = w.archive;
    for (int i = 0; i < w.name_count; ++i) s += std::string("//") + w.names[i];
    return s;
}

// Every field of the facts, as the JSON object would show them.
std::string described(const FileFacts* f) {
    if (f == nullptr) return "";
    std::string s = " facts";
    append_json_facts(s, *f, 7);
    return s;
}

std::string joined(const DiskImagePath& w) {
    std::string s;
    for (int i = 0; i < w.image_count; ++i) s += std::string(i ? "//" : "") + w.images[i];
    s += std::string("//") + w.inside;
    if (!w.is_file) return s;
    return s + " p" + std::to_string(w.partition) + " @" + std::to_string(w.partition_start) +
           " fs=" + (w.file_system ? w.file_system : "-") + " i" + std::to_string(w.inode) +
           (w.deleted ? " deleted" : "") + " stream=" + (w.stream ? w.stream : "-") +
           described(w.facts);
}

// Writes each call down as a line; NO_VERDICT reports nothing, as the interface says.
class Transcript final : public CheckReport {
  public:
    std::vector<std::string> calls;

    void verdict(Verdict v, const MemberPath& where, const char* detail, bool unmarked,
                 const FileFacts* facts) override {
        if (v == NO_VERDICT) return;
        calls.push_back("verdict " + std::to_string(v) + " " + joined(where) + " [" +
                        (detail ? detail : "") + "]" + (unmarked ? " unmarked" : "") +
                        described(facts));
    }
    void archive_line(ArchiveLine line, const MemberPath& where, bool marked,
                      const char* detail) override {
        calls.push_back("archive " + std::to_string(static_cast<int>(line)) + " " + joined(where) +
                        " [" + detail + "]" + (marked ? " marked" : ""));
    }
    void member_examined(const char* archive) override {
        calls.push_back(std::string("examined ") + archive);
    }
    void disk_image_verdict(Verdict v, const DiskImagePath& where, const char* detail) override {
        if (v == NO_VERDICT) return;
        calls.push_back("file " + std::to_string(v) + " " + joined(where) + " [" + detail + "]");
    }
    void disk_image_line(DiskImageLine line, const DiskImagePath& where,
                         const char* detail) override {
        calls.push_back("line " + std::to_string(line) + " " + joined(where) + " [" + detail + "]");
    }
    void disk_image_file() override { calls.push_back("handed"); }
    void deleted_unreadable() override { calls.push_back("deleted"); }
    void deleted_unreadable_line(const DiskImagePath& where, const char* detail) override {
        calls.push_back("deleted line " + joined(where) + " [" + detail + "]");
    }
    void exclude_hits(size_t pattern, uint64_t n) override {
        calls.push_back("excluded " + std::to_string(pattern) + " " + std::to_string(n));
    }
};

class RecordsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        saved_ = check_options;
        for (const char* p : {"a*", "b*"}) excludes_.add(*compile_exclude(p));
        check_options.excludes = &excludes_;
    }
    void TearDown() override {
        check_options = saved_;
        close(fds_[0]);
        close(fds_[1]);
    }

    // The records written so far, relayed as the scanning process relays those of the
    // container `top`.
    std::vector<std::string> relayed(const char* top, bool disk_image) {
        shutdown(fds_[0], SHUT_WR);
        std::string bytes;
        char b[1 << 16];
        for (ssize_t n; (n = read(fds_[1], b, sizeof b)) > 0;) bytes.append(b, size_t(n));
        Transcript t;
        for (size_t at = 0; at + 4 <= bytes.size();) {
            uint32_t len = 0;
            for (int i = 3; i >= 0; --i) len = len << 8 | uint8_t(bytes[at + size_t(i)]);
            Record r;
            EXPECT_TRUE(record_decode(bytes.data() + at + 4, len, &r));
            const bool parsed =
                disk_image ? relay_disk_image_record(top, r, t) : relay_archive_record(top, r, t);
            EXPECT_TRUE(parsed) << "record of type " << int(r.type);
            at += 4 + len;
        }
        return t.calls;
    }

    int fds_[2] = {-1, -1};
    CheckOptions saved_;
    ExcludeMatcher excludes_;
};

// The calls of a disk image's reading, in an order a child may make them: the counts before
// the line they go out with.
void read_disk_image(CheckReport& to) {
    const char* top[] = {"dir/usb.img"};
    const char* nested[] = {"dir/usb.img", "p1/W/inner.img"};
    DiskImagePath file{top, 1, "p1/W/a.exe"};
    file.is_file = true;
    file.partition = 1;
    file.partition_start = 2048;
    file.file_system = "ext4";
    file.inode = 12;
    // Every fact a child may send, times before 1970 and at the nanosecond included.
    FileFacts facts;
    std::memcpy(facts.sha256, std::string(64, 'e').c_str(), 65);
    facts.has_size = true;
    facts.size = 4096;
    facts.modified = {true, -86401, 999999999};
    facts.created = {true, 1700000000, 0};
    facts.has_attribute = true;
    facts.attribute_type = 128;
    facts.attribute_id = 4;
    facts.has_data_offset = true;
    facts.data_offset = uint64_t{1} << 40;
    file.facts = &facts;
    DiskImagePath stream{nested, 2, "p0(deleted)/b.exe"};
    stream.is_file = true;
    stream.partition = 0;
    stream.inode = 77;
    stream.deleted = true;
    stream.stream = "ads";
    to.disk_image_file();
    to.disk_image_file();
    to.disk_image_verdict(INFECTED, file, "");
    to.disk_image_file();
    to.deleted_unreadable();
    to.deleted_unreadable_line(DiskImagePath{top, 1, "p1(deleted)/W/c.exe"}, "its map was cleared");
    to.disk_image_line(DIRECTORY_NOT_READ, DiskImagePath{top, 1, "p1/W"}, "damaged");
    to.disk_image_verdict(NOT_IDENTIFIED, stream, "bytes from 512 on cannot be read");
    to.disk_image_line(VOLUME_NOT_READ, DiskImagePath{nested, 2, "p2"}, "a volume kind");
    // An archive in the disk image: its path below the disk image travels as its first name.
    const char* member[] = {"sub.zip", "x.exe"};
    to.flush();
    to.member_examined("dir/usb.img//p1/W/a.zip");
    FileFacts sized;
    sized.has_size = true;
    to.verdict(READ_ERROR, MemberPath{"dir/usb.img//p1/W/a.zip", member, 2}, "past its end", true,
               &sized);
    to.archive_line(ArchiveLine::ENCRYPTED, MemberPath{"dir/usb.img//p1/W/a.zip", member, 1}, true,
                    "no key");
    to.archive_line(ArchiveLine::ARCHIVE_TOO_LARGE, MemberPath{"dir/usb.img//p1/big.zip"}, false,
                    "99999");
    to.exclude_hits(1, 7);
}

TEST_F(RecordsTest, DiskImageCallsComeBackAsTheyWereMade) {
    // The object of a deleted file not read goes out in JSON only.
    const ReportFormat format = report_options.format;
    report_options.format = ReportFormat::JSON;
    Transcript direct;
    read_disk_image(direct);
    SandboxWriter out(fds_[0]);
    ImageShare share(out);
    RecordReport report(out, "dir/usb.img", &share);
    read_disk_image(report);
    report.flush();
    EXPECT_EQ(relayed("dir/usb.img", true), direct.calls);
    report_options.format = format;
}

TEST_F(RecordsTest, ArchiveCallsComeBackUnderTheArchivesPath) {
    const char* names[] = {"d", "x.exe"};
    auto read_archive = [&](CheckReport& to, const char* path) {
        to.member_examined(path);
        FileFacts hashed;
        std::memcpy(hashed.sha256, std::string(64, '0').c_str(), 65);
        to.verdict(INFECTED, MemberPath{path, names, 2}, nullptr, false, &hashed);
        to.verdict(NO_VERDICT, MemberPath{path, names, 2}, nullptr, false, nullptr);
        to.verdict(NOT_IDENTIFIED, MemberPath{path, names, 2}, nullptr, false, nullptr);
        to.archive_line(ArchiveLine::MEMBER_TOO_LARGE, MemberPath{path, names, 1}, false, "");
    };
    Transcript direct;
    read_archive(direct, "a.tar");
    // The archive reader's child reads under no path of its own; the relay gives it.
    SandboxWriter out(fds_[0]);
    RecordReport report(out, "");
    read_archive(report, "");
    EXPECT_EQ(relayed("a.tar", false), direct.calls);
}

// Past COUNTS_AT_ONCE the counts go out without waiting for a line, each record within the
// bound the relay holds them to.
// The times of a report object against Python's datetime of the same seconds: either side of
// 1970, a leap day, the turn of a century that is no leap year.
TEST(FactsText, TimesAreIso8601InUtc) {
    const struct {
        int64_t seconds;
        uint32_t nanoseconds;
        const char* json;
    } cases[] = {
        {0, 0, ",\"t\":\"1970-01-01T00:00:00Z\""},
        {-1, 0, ",\"t\":\"1969-12-31T23:59:59Z\""},
        {951782400, 5, ",\"t\":\"2000-02-29T00:00:00.000000005Z\""},
        {4102444800, 0, ",\"t\":\"2100-01-01T00:00:00Z\""},
        {-2208988800, 999999999, ",\"t\":\"1900-01-01T00:00:00.999999999Z\""},
        {253402300799, 0, ",\"t\":\"9999-12-31T23:59:59Z\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_time(out, "t", c.seconds, c.nanoseconds);
        EXPECT_EQ(out, c.json) << c.seconds;
    }
}

TEST(FactsText, RefusesWhatNoChildWrites) {
    FileFacts f;
    for (const char* bad :
         {"sha256=abc", "size=-1", "size=18446744073709551616", "mtime=1", "mtime=1.1000000000",
          "attr=128", "attr=1-4294967296", "inode=3", "size=1  at=2", "size=1 ",
          "sha256="
          "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE"
          "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE"})
        EXPECT_FALSE(parse_facts(bad, &f)) << bad;
    EXPECT_TRUE(parse_facts("", &f));
    EXPECT_TRUE(parse_facts("size=0 atime=-5.0 at=512", &f));
    EXPECT_EQ(facts_text(f), "size=0 atime=-5.0 at=512");
}

TEST_F(RecordsTest, ManyCountsGoOutInBoundedRecords) {
    const uint32_t n = 2 * COUNTS_AT_ONCE + 5;
    SandboxWriter out(fds_[0]);
    RecordReport report(out, "usb.img");
    for (uint32_t i = 0; i < n; ++i) report.disk_image_file();
    report.flush();
    const std::vector<std::string> calls = relayed("usb.img", true);
    EXPECT_EQ(calls, std::vector<std::string>(n, "handed"));
}

}  // namespace
