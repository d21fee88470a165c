#include "check/check_report.h"

#include "check/check_file.h"
#include "output/tally.h"

void DirectReport::verdict(Verdict v, const MemberPath& where, const char* detail,
                           bool unmarked_past_end) {
    report_verdict(v, where, detail);
    if (unmarked_past_end) note_unmarked_read_error();
}

void DirectReport::archive_line(ArchiveLine line, const MemberPath& where, bool marked,
                                const char* detail) {
    report_archive_line(line, where, marked, detail);
}

void DirectReport::member_examined(const char*) {
    note_member_examined();
}

void DirectReport::disk_image_verdict(Verdict v, const DiskImagePath& where) {
    report_disk_image_verdict(v, where);
}

void DirectReport::disk_image_line(DiskImageLine line, const DiskImagePath& where,
                                   const char* detail) {
    report_disk_image_line(line, where, detail);
}

void DirectReport::disk_image_file() {
    note_disk_image_file();
}

void DirectReport::deleted_unreadable() {
    note_deleted_unreadable();
}

void DirectReport::exclude_hits(size_t pattern, uint64_t n) {
    if (check_options.excludes != nullptr) check_options.excludes->add_elsewhere(pattern, n);
}

CheckReport& direct_report() {
    static DirectReport report;
    return report;
}
