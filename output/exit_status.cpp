#include "output/exit_status.h"

#include "output/report.h"
#include "output/tally.h"

int scan_exit_status() {
    const ScanTally& t = scan_tally;
    if (!report_options.status) {
        if (t.write_failed) return EXIT_TROUBLE;
        return t.bad_formats != 0 ? EXIT_BAD_COMMAND : EXIT_WALKED;
    }
    if (t.bad_formats != 0) return EXIT_BAD_COMMAND;
    if (t.write_failed) return EXIT_TROUBLE;
    if (t.verdicts[INFECTED] + t.verdicts[ALREADY_DISINFECTED] != 0) return EXIT_FOUND;
    // A file that is no PE image names offsets past its end in its bytes: under -IgnoreSig
    // that is no file the scan could not examine, when it was unmarked.
    const uint64_t read_errors = t.verdicts[READ_ERROR] - t.unmarked_read_errors;
    // A dangling link met in a walk names nothing to examine (stock systems have them).
    const uint64_t cannot_open = t.verdicts[CANNOT_OPEN] - t.dangling_links;
    if (cannot_open + read_errors + t.not_found + t.not_read != 0) return EXIT_TROUBLE;
    // Every archive line but a false stated size leaves bytes unexamined.
    for (int k = 0; k < ARCHIVE_LINE_COUNT; ++k)
        if (k != static_cast<int>(ArchiveLine::SIZE_FALSE) && t.archive_lines[k] != 0)
            return EXIT_TROUBLE;
    // Every disk image line but a directory met again (whose files were met where it was
    // listed) leaves files unexamined.
    for (int k = 0; k < DISK_IMAGE_LINE_COUNT; ++k)
        if (k != DIRECTORY_LISTED && t.disk_image_lines[k] != 0) return EXIT_TROUBLE;
    return EXIT_WALKED;
}
