#include "check/check_file.h"

#include <cerrno>
#include <cstring>

#include "check/carve_check.h"
#include "check/facts.h"
#include "output/tally.h"
#ifdef ZANKU_ARCHIVES
#include "check/archive_check.h"
#endif
#ifdef ZANKU_IMAGES
#include "check/disk_image_check.h"
#endif
#if defined(ZANKU_ARCHIVES) || defined(ZANKU_IMAGES)
#include "check/not_opened.h"
#endif

CheckOptions check_options;

namespace {

// report_verdict for the file open as `handle`, with its facts where the report shows them.
void report_file(FileHandle handle, Verdict v, const MemberPath& where, const char* detail) {
    FileFacts facts;
    const bool told = report_wants_facts(v);
    if (told) gather_file_facts(handle, v, &facts);
    report_verdict(v, where, detail, told ? &facts : nullptr);
}

// report_file of what examine_source gave for `f`.
void report_examined(const ImageFile& f, FileHandle handle, Verdict v, const MemberPath& where) {
    bool unmarked_past_end;
    report_file(handle, v, where, examined_detail(f, v, &unmarked_past_end));
    if (unmarked_past_end) note_unmarked_read_error();
}

// Whether `h` is the report's own file, which grows as the scan writes it.
bool is_output_file(FileHandle h) {
    FileStat st;
    return file_stat(h, &st) && st.has_inode && st.inode == check_options.output_inode &&
           st.device == check_options.output_device;
}

}  // namespace

ExamineOptions examine_options() {
    ExamineOptions o;
    o.ignore_sig = check_options.ignore_sig;
#if defined(ZANKU_ARCHIVES) || defined(ZANKU_IMAGES)
    // The container probes' 2 KiB of every file, opened or only counted (check/not_opened.h),
    // in the one read: cheaper than a second read for the few that need it.
    o.file_head = static_cast<uint32_t>(DISK_IMAGE_PROBE_HEAD);
#endif
#ifdef ZANKU_IMAGES
    // The disk image probe's 2 KiB, for files in disk images too.
    if (check_options.disk_images) o.head = static_cast<uint32_t>(DISK_IMAGE_PROBE_HEAD);
#endif
    return o;
}

int check_file(ImageFile& f, const char* path, const ListedEntry* listed) {
    OpenStatus status = OPEN_FAILED;
    const FileHandle handle = file_open(path, listed, &status);
    if (handle < 0) {
        // Directories, FIFOs and devices are passed over like files too short to matter; the
        // special files are counted.
        if (status == OPEN_SPECIAL) {
#ifdef ZANKU_IMAGES
            // A block device named without --images is a disk image left unopened.
            if (!listed && !check_options.disk_images && note_if_block_device(path)) return 0;
#endif
            note_special_file();
        } else if (status != OPEN_NOT_REGULAR) {
            report_verdict(CANNOT_OPEN, path, std::strerror(errno));
        }
        return 0;
    }
    if (check_options.skip_output && is_output_file(handle)) {
        note_output_file_passed_over();
        file_close(handle);
        return 0;
    }
    const int64_t end = file_seek(handle, 0, FILE_END_ORIGIN);
    const int seek_errno = end < 0 ? errno : 0;
    Verdict v = end < 0
                    ? READ_ERROR
                    : examine_source(
                          f, ByteSource{SOURCE_FILE, handle, nullptr, static_cast<uint32_t>(end)},
                          examine_options());
    // The open may have taken a directory listing's word that this is a regular file; an entry
    // changed since then into a directory or FIFO gets no line, as it would have at the open.
    if (v != NO_VERDICT && !file_is_regular(handle)) v = NO_VERDICT;
    // A kernel pseudo file (proc, sysfs) claims a size it does not hold: no error of the scan.
    if (v == READ_ERROR && file_on_pseudo_fs(handle)) v = NO_VERDICT;
    if (end < 0)
        report_file(handle, v, MemberPath{path}, std::strerror(seek_errno));
    else
        report_examined(f, handle, v, MemberPath{path});
#ifdef ZANKU_IMAGES
    // A disk image is no archive: one or the other reads it, never both.
    if (check_options.disk_images && end >= 0 &&
        check_if_disk_image(f, handle, static_cast<uint64_t>(end), path, listed)) {
        file_close(handle);
        return 0;
    }
#endif
    // The programs inside follow the file's own line, before its members'.
    if (check_options.carve.on && end >= 0 && file_is_regular(handle)) carve_file(handle, path);
#if defined(ZANKU_ARCHIVES) || defined(ZANKU_IMAGES)
    if (end >= 0 && !(check_options.archives && check_options.disk_images))
        note_if_not_opened(f, handle, static_cast<uint64_t>(end));
#endif
#ifdef ZANKU_ARCHIVES
    // The members' lines follow the file's own, whatever it was: under -IgnoreSig an archive
    // reads as a damaged image.
    if (check_options.archives && end >= 0)
        check_if_archive(f, handle, static_cast<uint64_t>(end), path);
#endif
#if defined(ZANKU_ARCHIVES) && defined(ZANKU_IMAGES)
    // An ISO 9660 image is a disk image too: read once, by the archive reader either way.
    if (check_options.disk_images && !check_options.archives && end >= 0)
        check_if_iso_image(f, handle, static_cast<uint64_t>(end), path);
#endif
    file_close(handle);
    return 0;
}

int check_file(const char* path, const ListedEntry* listed) {
    // The record lives for one file; the views and the second search allocate only for a
    // file whose hits are traced.
    ImageFile f;
    return check_file(f, path, listed);
}

int check_file(const char* path) {
    return check_file(path, nullptr);
}
