/*
 * Passes each finding of a container check on at once, holding nothing back, so report lines come
 * out in the order the calls are made.
 */
#include "check/check_report.h"

#include "check/check_file.h"
#include "output/tally.h"

namespace {

class DirectReport final : public CheckReport {
  public:
    void verdict(Verdict v, const MemberPath& where, const char* detail, bool unmarked_past_end,
                 const FileFacts* facts) override {
        report_verdict(v, where, detail, facts);
        // Counted on top of the verdict just reported, not in place of it.
        if (unmarked_past_end) note_unmarked_read_error();
    }
    void archive_line(ArchiveLine line, const MemberPath& where, bool marked,
                      const char* detail) override {
        report_archive_line(line, where, marked, detail);
    }
    void member_examined(const char*) override { note_member_examined(); }
    void disk_image_verdict(Verdict v, const DiskImagePath& where, const char* detail) override {
        report_disk_image_verdict(v, where, detail);
    }
    void disk_image_line(DiskImageLine line, const DiskImagePath& where,
                         const char* detail) override {
        report_disk_image_line(line, where, detail);
    }
    void disk_image_file() override { note_disk_image_file(); }
    void deleted_unreadable() override { note_deleted_unreadable(); }
    void deleted_unreadable_line(const DiskImagePath& where, const char* detail) override {
        report_deleted_unreadable(where, detail);
    }
    void exclude_hits(size_t pattern, uint64_t n) override {
        // The pattern is an index into the matcher's list, the one exclude_hits() reads the counts
        // by. Without --exclude there is no matcher, and the call does nothing.
        if (check_options.excludes != nullptr) check_options.excludes->add_elsewhere(pattern, n);
    }
};

}  // namespace

CheckReport& direct_report() {
    // Built on the first call, once even if threads race to it, and kept until the program exits,
    // so callers may hold the reference.
    static DirectReport report;
    return report;
}
