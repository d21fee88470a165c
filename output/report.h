// The report lines of the scan: a file's verdict, a member's, the archive lines, "Bad Format",
// in text or as JSON Lines; and the flags that hide them.
#pragma once

#include <cstdint>

#include "output/verdict.h"

// The driver's word of option bits. The report's hide word holds these four of them: the
// lines they name are not printed (but still counted).
using ScanFlags = uint32_t;
inline constexpr ScanFlags HIDE_CANNOT_OPEN = 0x02;
inline constexpr ScanFlags HIDE_READ_ERROR = 0x08;
inline constexpr ScanFlags HIDE_UNRECOGNIZED = 0x10;
inline constexpr ScanFlags HIDE_NOT_IDENTIFIED = 0x20;
inline constexpr ScanFlags HIDE_MASK =
    HIDE_CANNOT_OPEN | HIDE_READ_ERROR | HIDE_UNRECOGNIZED | HIDE_NOT_IDENTIFIED;

enum class ReportFormat : uint8_t {
    TEXT,  // the report lines, control bytes shown as '?'
    JSON,  // one JSON object a line, paths lossless
};

// The output's settings, set once by the driver before the walk.
struct ReportOptions {
    ScanFlags hide = 0;  // -Hide, -IgnoreSig: bits of HIDE_MASK
    ReportFormat format = ReportFormat::TEXT;
    bool status = false;    // --status: the status tells found, clean and not examined apart
    bool progress = false;  // a progress line on standard error (the driver checks for a tty)
    bool messages = true;   // diagnostics on standard error; --no-messages turns them off
};
extern ReportOptions report_options;

// Where a report line's subject sits: the scanned file's path, then the chain of member
// names, outermost first. In text the path is "<archive>//<name>//<name>": a walked path never
// holds "//".
struct MemberPath {
    const char* archive;
    const char* const* names = nullptr;
    int name_count = 0;  // 0: the scanned file itself
};

// What a JSON report object tells of the bytes it names, each field where it is known.
struct FileFacts {
    struct Time {
        bool kept = false;
        int64_t seconds = 0;  // since 1970-01-01 UTC
        uint32_t nanoseconds = 0;
    };
    char sha256[65] = {};  // hex; empty where not all the bytes could be read
    bool has_size = false;
    uint64_t size = 0;
    bool has_inode = false;  // a file on disk's; a disk image's file carries its own
    uint64_t inode = 0;
    Time modified, accessed, changed, created;
    // A file of a disk image: the NTFS attribute its data are ("128-4"), and where its data
    // start in the innermost disk image when they lie in one piece.
    bool has_attribute = false;
    uint32_t attribute_type = 0;
    uint32_t attribute_id = 0;
    bool has_data_offset = false;
    uint64_t data_offset = 0;
    // Said in "detail" besides the line's own: the size changed while it was read.
    const char* note = nullptr;
};

// Whether report_verdict(v, ...) writes a JSON object: the place to gather the facts, which
// cost a read of the file.
bool report_wants_facts(Verdict v);

// Prints the report line of `v` for `where` unless report_options.hide hides it; nothing for
// NO_VERDICT. The verdict is counted either way. `detail` (why it could not be opened or
// read) and `facts` go into JSON only.
void report_verdict(Verdict v, const MemberPath& where, const char* detail = nullptr,
                    const FileFacts* facts = nullptr);
inline void report_verdict(Verdict v, const char* path, const char* detail = nullptr,
                           const FileFacts* facts = nullptr) {
    report_verdict(v, MemberPath{path}, detail, facts);
}

// The calling thread's mark that the file it checks now is a dangling link met in a walk,
// for the open to set (ListedEntry::dangling_link): its Cannot Open is counted apart, no
// longer a file --status calls not examined, and says so in JSON. report_verdict clears it;
// whoever sets the pointer clears it after the check too.
bool* report_dangling_link_mark();

// The line of `kind` for `where`. A MEMBER_TOO_LARGE that `marked` is never hidden; every
// other line is hidden by -Hide R. `detail` goes into JSON only.
void report_archive_line(ArchiveLine kind, const MemberPath& where, bool marked,
                         const char* detail);

// report_verdict(CANNOT_OPEN, path); for the walker's directories that cannot be listed and
// paths that do not fit.
void report_cannot_open(const char* path, const char* detail = nullptr);

// "Bad Format" (text) or an error object naming `spec` (JSON), and a diagnostic that says why.
void report_bad_format(const char* spec);

// ---- Files in disk images ----

// Where a file of a disk image sits: the chain of disk images, the scanned file's path first,
// then for a disk image stored in another the path inside that one ("p1/dir/inner.img"); and
// the path inside the innermost ("p1/dir/x.exe", "p2" for a partition, "" for the disk image
// itself), each as the text shows it. In text the path is the chain and `inside` joined by
// "//".
struct DiskImagePath {
    const char* const* images;
    int image_count;  // at least 1
    const char* inside;
    bool is_file = false;  // a file's object carries what follows
    int partition = -1;    // -1: no partition is meant
    uint64_t partition_start = 0;
    const char* file_system = nullptr;  // null when the partition has none the library reads
    uint64_t inode = 0;
    bool deleted = false;
    const char* stream = nullptr;  // an NTFS stream's name
    const FileFacts* facts = nullptr;
    // --carve: a program found where no file is, at this byte of the innermost disk image,
    // checked over `carved_length` bytes; the file system's block, UINT64_MAX for none.
    bool carved = false;
    uint64_t carved_offset = 0;
    uint64_t carved_length = 0;
    uint64_t carved_block = UINT64_MAX;
    bool carved_mapped = false;  // checked as loaded: "layout":"mapped"
};

// report_verdict for a file of a disk image, under its path; `detail` (null or "" for none)
// goes into JSON only.
void report_disk_image_verdict(Verdict v, const DiskImagePath& where, const char* detail = nullptr);

// In JSON, the object of a deleted file of a disk image whose data could not be read, with
// why; nothing in text, where the summary counts it.
void report_deleted_unreadable(const DiskImagePath& where, const char* detail);

// The line of `kind` for `where`, hidden by -Hide R. `detail` goes into JSON only, and for
// VOLUME_NOT_READ, which names the kind of volume, into the text too; for DIRECTORY_LISTED it
// is the path inside the same disk image where the directory was listed, shown in both.
void report_disk_image_line(DiskImageLine kind, const DiskImagePath& where, const char* detail);
