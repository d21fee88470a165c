// Where the check of a container's contents sends what it finds: one call per report line or
// count, whether the container is read in this process or in a reader child.
//
// In this process the calls go to direct_report(), which makes the output's report calls. In a
// reader child they go to RecordReport (check/records.h), which writes each as a record;
// the parent's relay decodes every record into the same call on direct_report(). So a check
// is written once, and what a child sends is what the check would have reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "output/report.h"
#include "output/verdict.h"

class CheckReport {
  public:
    virtual ~CheckReport() = default;

    // A member of an archive examined as report_verdict reports it (nothing for NO_VERDICT);
    // `unmarked_past_end`: the Read Error of an unmarked member counted apart
    // (examined_detail); `facts` null or what its JSON object tells of its bytes.
    virtual void verdict(Verdict v, const MemberPath& where, const char* detail,
                         bool unmarked_past_end, const FileFacts* facts) = 0;
    virtual void archive_line(ArchiveLine line, const MemberPath& where, bool marked,
                              const char* detail) = 0;
    // A member of the archive `archive` handed to the check.
    virtual void member_examined(const char* archive) = 0;

    // A file of a disk image examined (nothing for NO_VERDICT), with what JSON says beside
    // ("" for nothing), and a line of a disk image.
    virtual void disk_image_verdict(Verdict v, const DiskImagePath& where, const char* detail) = 0;
    virtual void disk_image_line(DiskImageLine line, const DiskImagePath& where,
                                 const char* detail) = 0;
    // A file or stream of a disk image handed to the check; a deleted one whose data could
    // not be read.
    virtual void disk_image_file() = 0;
    virtual void deleted_unreadable() = 0;
    // The JSON object of a deleted file whose data could not be read, saying why (nothing in
    // text); counted by deleted_unreadable.
    virtual void deleted_unreadable_line(const DiskImagePath& where, const char* detail) = 0;

    // `n` hits of --exclude pattern `pattern` that were counted elsewhere (in a reader child).
    virtual void exclude_hits(size_t pattern, uint64_t n) = 0;

    // What is held back goes out now: before the lines of a container nested in this one.
    virtual void flush() {}
};

// The report of this process: the output's report calls (output/report.h, output/tally.h).
// It holds no state.
CheckReport& direct_report();
