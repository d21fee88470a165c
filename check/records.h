// The records a reader child sends for the containers it reads (sandbox/record.h carries
// them): their vocabulary, the child's writer (RecordReport) and the parent's relay, which
// turns each record back into its CheckReport call.
#pragma once

#include <cstdint>
#include <string>

#include "check/check_report.h"
#include "check/image_share.h"
#include "sandbox/sandbox.h"

// One record per CheckReport call. An archive's records carry the member's chain as their
// names; in a disk image, the archive's path below the disk image comes first.
enum RecordType : uint8_t {
    // code: the Verdict; names: the member's chain, then with FLAG_FACTS its facts; detail;
    // flag: 1 for a Read Error of an unmarked member counted apart
    MEMBER_VERDICT = 1,
    ARCHIVE_REPORT,   // code: the ArchiveLine; flag: marked; names, detail
    MEMBER_EXAMINED,  // a member handed to the check
    // code: the Verdict; names: the chain of disk images below the scanned file, the path
    // inside, the file system, the stream, with FLAG_FACTS the facts; detail: "partition start
    // inode" and what the verdict says beside, after a space; flag: FLAG_* bits
    FILE_VERDICT,
    // code: the DiskImageLine; names: the chain below the scanned file, the path inside
    IMAGE_LINE,
    FILE_HANDED,       // code: so many files and streams handed to the check
    DELETED_NOT_READ,  // code: so many deleted files whose data could not be read
    EXCLUDE_HITS,      // code: the --exclude pattern; detail: its hits in this disk image
    // JSON only: a deleted file whose data could not be read; names: the chain below the
    // scanned file, the path inside; detail: why
    DELETED_LINE,
};

inline constexpr uint8_t FLAG_DELETED = 1;
inline constexpr uint8_t FLAG_STREAM = 2;
inline constexpr uint8_t FLAG_FILE_SYSTEM = 4;
// The last name is the facts of the JSON object (facts_text).
inline constexpr uint8_t FLAG_FACTS = 8;

// FileFacts as one name of a record, without its note (a reader child reads no file that
// changes), and back; false when `text` is not one.
std::string facts_text(const FileFacts& f);
bool parse_facts(const char* text, FileFacts* f);
// --carve: no file but a program found in unallocated space; detail: "partition+1 start 0
// offset length block+1" (0: none), then what the verdict says beside
inline constexpr uint8_t FLAG_CARVED = 16;

// A record for each file would cost a system call for each, so the counts go out in one
// before the next line, every COUNTS_AT_ONCE, and at the end (a child that fails loses the
// last few, never a line).
inline constexpr uint32_t COUNTS_AT_ONCE = 4096;

// The child's report: every call a record on `out`. `top` is the path of the container as
// the parent shows it, which the records leave out; with `share`, a disk image read by
// several children, whose positions go before the lines.
class RecordReport final : public CheckReport {
  public:
    RecordReport(SandboxWriter& out, std::string top, ImageShare* share = nullptr)
        : out_(out), top_(std::move(top)), share_(share) {}

    void verdict(Verdict v, const MemberPath& where, const char* detail, bool unmarked_past_end,
                 const FileFacts* facts) override;
    void archive_line(ArchiveLine line, const MemberPath& where, bool marked,
                      const char* detail) override;
    void member_examined(const char* archive) override;
    void disk_image_verdict(Verdict v, const DiskImagePath& where, const char* detail) override;
    void disk_image_line(DiskImageLine line, const DiskImagePath& where,
                         const char* detail) override;
    void disk_image_file() override;
    void deleted_unreadable() override;
    void deleted_unreadable_line(const DiskImagePath& where, const char* detail) override;
    void exclude_hits(size_t pattern, uint64_t n) override;
    void flush() override;

  private:
    void send_member(RecordType type, int32_t code, const MemberPath& where, bool flag,
                     const char* detail, const char* facts = nullptr);
    void send_counts(bool held);
    void count(int which);

    SandboxWriter& out_;
    std::string top_;
    ImageShare* share_;
    uint32_t counts_[2] = {};  // FILE_HANDED, DELETED_NOT_READ not sent yet
};

// The parent's side: a record of the archive or the disk image `path` as its call on `to`;
// false when it does not parse.
bool relay_archive_record(const char* path, const Record& r, CheckReport& to);
bool relay_disk_image_record(const char* path, const Record& r, CheckReport& to);

// For sandbox_read: the records of the container `path` relayed onto direct_report().
struct RecordRelay {
    const char* path;
};
bool relay_archive(void* relay, const Record& r);
bool relay_disk_image(void* relay, const Record& r);
