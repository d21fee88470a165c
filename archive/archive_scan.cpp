#include "archive/archive_scan.h"

#include <archive.h>
#include <archive_entry.h>
#ifdef _WIN32
#include "platform/read_at_win32.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/byte_order.h"

namespace {

#ifdef _WIN32
using ssize_t = int64_t;
using off_t = int64_t;

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    return read_at_once(fd, buffer, count, static_cast<uint64_t>(offset));
}

bool file_size(int fd, int64_t* size) {
    LARGE_INTEGER n;
    if (!GetFileSizeEx(read_at_handle(fd), &n)) {
        errno = EBADF;
        return false;
    }
    *size = n.QuadPart;
    return true;
}
#else
bool file_size(int fd, int64_t* size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    *size = st.st_size;
    return true;
}
#endif

constexpr size_t TAR_BLOCK = ARCHIVE_PROBE_HEAD;
constexpr size_t ISO_MIN_SIZE = ARCHIVE_ISO_MIN_SIZE;

constexpr size_t READ_BLOCK = 64 * 1024;

// ---- Where an archive's bytes come from, as libarchive's callbacks ----

struct Source {
    int fd = -1;                    // a file read with pread, from `base` on, or
    const uint8_t* data = nullptr;  // bytes in memory
    int64_t base = 0;
    int64_t size = 0;
    int64_t pos = 0;
    std::vector<uint8_t> block;  // the file's read buffer
};

la_ssize_t source_read(struct archive* a, void* client, const void** buffer) {
    Source& s = *static_cast<Source*>(client);
    if (s.data) {
        *buffer = s.data + s.pos;
        const int64_t n = s.size - s.pos;
        s.pos = s.size;
        return static_cast<la_ssize_t>(n);
    }
    ssize_t n;
    do {
        n = pread(s.fd, s.block.data(), s.block.size(), static_cast<off_t>(s.base + s.pos));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        archive_set_error(a, errno, "Read error: %s", std::strerror(errno));
        return ARCHIVE_FATAL;
    }
    *buffer = s.block.data();
    s.pos += n;
    return n;
}

la_int64_t source_skip(struct archive*, void* client, la_int64_t request) {
    Source& s = *static_cast<Source*>(client);
    const int64_t n = std::clamp<int64_t>(request, 0, s.size - std::min(s.pos, s.size));
    s.pos += n;
    return n;
}

la_int64_t source_seek(struct archive*, void* client, la_int64_t offset, int whence) {
    Source& s = *static_cast<Source*>(client);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s.pos : s.size;
    if ((offset < 0 && -offset > base) || (offset > 0 && offset > s.size - base))
        return ARCHIVE_FATAL;
    s.pos = base + offset;
    return s.pos;
}

// `n` bytes at `offset` of the source into `out`; false when they are not all there.
bool source_bytes(const Source& s, int64_t offset, uint8_t* out, size_t n) {
    if (offset < 0 || offset > s.size || static_cast<int64_t>(n) > s.size - offset) return false;
    if (s.data) {
        std::memcpy(out, s.data + offset, n);
        return true;
    }
    for (size_t done = 0; done < n;) {
        const ssize_t got =
            pread(s.fd, out + done, n - done, static_cast<off_t>(s.base + offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// ---- A zip's central directory, counted before libarchive reads it ----

// libarchive reads a zip's whole central directory into memory before the first member, an
// entry structure and the name for each entry it finds there, so that a directory of millions
// of entries took hundreds of MB before max_members could apply. So the end records are read
// first: the entry count each states, and the directory's entries counted where it says the
// directory lies, no further than one past the members still allowed.
constexpr size_t ZIP_END = 22;  // "PK\x05\x06"; entries at 10, size at 12, offset at 16
constexpr size_t ZIP_COMMENT_MAX = 65535;
constexpr size_t ZIP64_LOCATOR = 20;  // "PK\x06\x07"; the zip64 end record's offset at 8
constexpr size_t ZIP64_END = 56;      // "PK\x06\x06"; entries at 32, size at 40, offset at 48
constexpr size_t ZIP_ENTRY = 46;      // "PK\x01\x02"; name, extra, comment lengths at 28, 30, 32

// Central directory entries from `from` up to `end`, counted up to `stop`; read in blocks.
uint64_t zip_entries(const Source& s, int64_t from, int64_t end, uint64_t stop) {
    std::vector<uint8_t> block;
    int64_t block_at = 0;
    uint64_t n = 0;
    while (n < stop && from >= 0 && end - from >= static_cast<int64_t>(ZIP_ENTRY)) {
        if (from < block_at || from + static_cast<int64_t>(ZIP_ENTRY) >
                                   block_at + static_cast<int64_t>(block.size())) {
            block_at = from;
            block.resize(static_cast<size_t>(
                std::min<int64_t>(end - from, static_cast<int64_t>(READ_BLOCK))));
            if (!source_bytes(s, block_at, block.data(), block.size())) break;
        }
        const uint8_t* h = block.data() + (from - block_at);
        if (std::memcmp(h, "PK\x01\x02", 4) != 0) break;
        ++n;
        from += static_cast<int64_t>(ZIP_ENTRY + load_le16(h + 28) + load_le16(h + 30) +
                                     load_le16(h + 32));
    }
    return n;
}

// The most entries any end record in the zip's last 64 KiB states or leads to (a comment may
// hold the signature too: the largest claim counts), up to `stop`.
uint64_t zip_directory_entries(const Source& s, uint64_t stop) {
    if (s.size < static_cast<int64_t>(ZIP_END)) return 0;
    const int64_t tail_len = std::min<int64_t>(s.size, ZIP_END + ZIP_COMMENT_MAX);
    const int64_t base = s.size - tail_len;
    std::vector<uint8_t> tail(static_cast<size_t>(tail_len));
    if (!source_bytes(s, base, tail.data(), tail.size())) return 0;
    uint64_t most = 0;
    for (int64_t i = tail_len - static_cast<int64_t>(ZIP_END); i >= 0 && most < stop; --i) {
        const uint8_t* e = tail.data() + i;
        if (std::memcmp(e, "PK\x05\x06", 4) != 0) continue;
        int64_t end = base + i;  // the walk through the directory stops at the end record
        uint64_t entries = load_le16(e + 10);
        uint64_t size = load_le32(e + 12);
        uint64_t offset = load_le32(e + 16);
        uint8_t loc[ZIP64_LOCATOR];
        uint8_t z[ZIP64_END];
        if (end >= static_cast<int64_t>(ZIP64_LOCATOR) &&
            source_bytes(s, end - static_cast<int64_t>(ZIP64_LOCATOR), loc, sizeof loc) &&
            std::memcmp(loc, "PK\x06\x07", 4) == 0) {
            const uint64_t z_at = load_le64(loc + 8);
            if (z_at < static_cast<uint64_t>(end) &&
                source_bytes(s, static_cast<int64_t>(z_at), z, sizeof z) &&
                std::memcmp(z, "PK\x06\x06", 4) == 0) {
                entries = std::max(entries, load_le64(z + 32));
                size = load_le64(z + 40);
                offset = load_le64(z + 48);
                end = static_cast<int64_t>(z_at);
            }
        }
        most = std::max(most, entries);
        // Where the record says, and where its size puts it (a self-extracting program
        // before the zip moves every offset).
        if (offset < static_cast<uint64_t>(end))
            most = std::max(most, zip_entries(s, static_cast<int64_t>(offset), end, stop));
        if (size <= static_cast<uint64_t>(end) &&
            end - static_cast<int64_t>(size) != static_cast<int64_t>(offset))
            most = std::max(most, zip_entries(s, end - static_cast<int64_t>(size), end, stop));
    }
    return std::min(most, stop);
}

struct archive* open_reader(Source& source) {
    struct archive* a = archive_read_new();
    if (!a) return nullptr;
    // Only the formats the magic test admits, plus raw for a single compressed file. Filters
    // only where libarchive has the library built in: without it, it would run an outside
    // program.
    archive_read_support_format_zip(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_cab(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_iso9660(a);
    archive_read_support_format_raw(a);
    // Raw wants at least one byte: a compressed empty file (gzip -t passes it) reads as an
    // archive with no entry. Only a stream that decompressed cleanly gets here; a truncated
    // one fails in its filter first.
    archive_read_support_format_empty(a);
    if (archive_zlib_version()) archive_read_support_filter_gzip(a);
    if (archive_bzlib_version()) archive_read_support_filter_bzip2(a);
    if (archive_liblzma_version()) archive_read_support_filter_xz(a);
    if (archive_libzstd_version()) archive_read_support_filter_zstd(a);
    archive_read_set_read_callback(a, source_read);
    archive_read_set_skip_callback(a, source_skip);
    archive_read_set_seek_callback(a, source_seek);
    archive_read_set_callback_data(a, &source);
    return a;
}

// ---- One scan: the file and the archives nested in it ----

struct Scan {
    Scan(const ArchiveLimits& l, const ArchiveVisitor& v) : limits(l), visitor(v) {}
    const ArchiveLimits& limits;
    const ArchiveVisitor& visitor;
    uint64_t bytes = 0;  // decompressed so far, against max_archive_bytes
    uint64_t members = 0;
    bool stopped = false;  // a limit of the whole file was reached, or the visitor said stop
    bool skipped = false;  // the current entry's data were passed over (skip_data)
    int result = 0;
    // Per level: the member's name and its buffer.
    std::vector<std::string> names;
    std::vector<const char*> name_ptrs;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<uint8_t> scratch;
};

void report(Scan& s, int name_count, ArchiveProblem p, const char* detail) {
    s.visitor.problem(s.visitor.context, s.name_ptrs.data(), name_count, p, detail);
}

std::string size_text(uint64_t n) {
    return std::to_string(n) + " bytes";
}

enum class Fill : uint8_t {
    REACHED,      // the target was reached
    MEMBER_END,   // the member ended first
    FAILED,       // libarchive failed (reported); `status` says whether the archive can go on
    BUDGET_SPENT  // max_archive_bytes reached (reported)
};

// Reads the current member's data into `buf` until it holds `target` bytes or the member
// ends, counting every byte against the scan's budget.
Fill fill(Scan& s, struct archive* a, std::vector<uint8_t>& buf, size_t target, int depth,
          int* status) {
    while (buf.size() < target) {
        const uint64_t room =
            s.limits.max_archive_bytes - std::min(s.bytes, s.limits.max_archive_bytes);
        // One byte past the budget tells a member that ends on it from one that goes on; a
        // budget of 2^64 - 1 bytes has no byte past it to ask for (room + 1 would ask for none).
        const uint64_t ask = room == UINT64_MAX ? room : room + 1;
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>({target - buf.size(), ask, READ_BLOCK}));
        const size_t have = buf.size();
        buf.resize(have + want);
        const la_ssize_t n = archive_read_data(a, buf.data() + have, want);
        buf.resize(have + static_cast<size_t>(std::max<la_ssize_t>(n, 0)));
        if (n < 0) {
            *status = static_cast<int>(n);
            report(s, depth, ArchiveProblem::DAMAGED_ARCHIVE,
                   archive_error_string(a) ? archive_error_string(a) : "");
            return Fill::FAILED;
        }
        if (n == 0) return Fill::MEMBER_END;
        s.bytes += static_cast<uint64_t>(n);
        if (s.bytes > s.limits.max_archive_bytes) {
            report(s, depth - 1, ArchiveProblem::DATA_OVER_LIMIT,
                   size_text(s.limits.max_archive_bytes).c_str());
            s.stopped = true;
            return Fill::BUDGET_SPENT;
        }
    }
    return Fill::REACHED;
}

// Whether libarchive passes over a member's data by seeking: no stream compression, and a
// format whose members are stored one after the other with known sizes.
bool skip_is_seek(struct archive* a) {
    const int base = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
    return archive_filter_count(a) == 1 &&
           (base == ARCHIVE_FORMAT_ZIP || base == ARCHIVE_FORMAT_TAR ||
            base == ARCHIVE_FORMAT_ISO9660);
}

int skip_data(Scan& s, struct archive* a) {
    s.skipped = true;
    return archive_read_data_skip(a);
}

// Passes over the rest of the current member, of which `done` bytes were read. Returns the
// libarchive status, or ARCHIVE_FATAL when the scan stopped.
int skip_rest(Scan& s, struct archive* a, int64_t stated, uint64_t done, int depth) {
    if (stated < 0) {
        // No size to charge ahead: read it through, so that the budget sees every byte.
        int status = ARCHIVE_OK;
        for (;;) {
            s.scratch.clear();
            const Fill f = fill(s, a, s.scratch, READ_BLOCK, depth, &status);
            if (f == Fill::MEMBER_END) return ARCHIVE_OK;
            if (f == Fill::FAILED) return status;
            if (f == Fill::BUDGET_SPENT) return ARCHIVE_FATAL;
        }
    }
    if (!skip_is_seek(a)) {
        const uint64_t rest = static_cast<uint64_t>(stated) - std::min<uint64_t>(stated, done);
        if (rest > s.limits.max_archive_bytes - std::min(s.bytes, s.limits.max_archive_bytes)) {
            report(s, depth - 1, ArchiveProblem::DATA_OVER_LIMIT,
                   size_text(s.limits.max_archive_bytes).c_str());
            s.stopped = true;
            return ARCHIVE_FATAL;
        }
        s.bytes += rest;
    }
    const int r = skip_data(s, a);
    if (r != ARCHIVE_OK)
        report(s, depth, ArchiveProblem::DAMAGED_ARCHIVE,
               archive_error_string(a) ? archive_error_string(a) : "");
    return r;
}

bool is_nested_archive(const std::vector<uint8_t>& b) {
    return archive_magic(b.data(), b.size()) || archive_probe(b.data(), b.size());
}

void scan_level(Scan& s, Source& source, int level);

// A member's head: at least what the visitor asks for, and as far as a nested tar or image
// would show where the member is that long.
Fill read_head(Scan& s, struct archive* a, std::vector<uint8_t>& buf, int64_t stated, int depth,
               int* status) {
    size_t head = s.visitor.head_size;
    if (stated < 0 || static_cast<uint64_t>(stated) >= TAR_BLOCK) head = std::max(head, TAR_BLOCK);
    Fill f = fill(s, a, buf, head, depth, status);
    if (f == Fill::REACHED && !is_nested_archive(buf) &&
        (stated < 0 || static_cast<uint64_t>(stated) >= ISO_MIN_SIZE))
        f = fill(s, a, buf, ISO_MIN_SIZE, depth, status);
    return f;
}

// The rest of a member into `buf`, up to max_member_size. A member over it leaves `over`
// saying by how much, for the problem's detail, and `done` the bytes of it read.
Fill read_rest(Scan& s, struct archive* a, std::vector<uint8_t>& buf, int64_t stated, int depth,
               std::string* over, uint64_t* done, int* status) {
    const uint64_t limit = s.limits.max_member_size;
    *done = buf.size();
    if (stated >= 0 && static_cast<uint64_t>(stated) > limit) {
        *over = size_text(stated);
        return Fill::REACHED;
    }
    s.scratch.clear();
    Fill f = fill(s, a, buf, limit, depth, status);
    if (f == Fill::REACHED) {
        // One byte more tells a member of exactly the limit from a longer one.
        s.scratch.clear();
        f = fill(s, a, s.scratch, 1, depth, status);
        if (f == Fill::REACHED) *over = "more than " + size_text(limit);
    }
    *done = buf.size() + s.scratch.size();
    return f;
}

// Shows the visitor `m`. False when its answer stops the scan, which keeps it as its result.
bool show(Scan& s, const ArchiveMember& m, int* answer) {
    *answer = s.visitor.member(s.visitor.context, m);
    if (*answer >= 0) return true;
    s.result = *answer;
    s.stopped = true;
    return false;
}

// A member that is itself an archive, whole in `buf`: scanned in turn below max_depth.
int scan_nested(Scan& s, std::vector<uint8_t>& buf, int depth) {
    if (depth >= s.limits.max_depth) {
        report(s, depth, ArchiveProblem::NESTING_TOO_DEEP, "");
        return ARCHIVE_OK;
    }
    Source inner;
    inner.data = buf.data();
    inner.size = static_cast<int64_t>(buf.size());
    scan_level(s, inner, depth);
    return s.stopped ? ARCHIVE_FATAL : ARCHIVE_OK;
}

// One regular member at `level` (0 for the scanned file's own members). Returns the
// libarchive status: ARCHIVE_FATAL ends this archive.
int scan_member(Scan& s, struct archive* a, struct archive_entry* e, int level) {
    const int depth = level + 1;
    const int64_t stated = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
    std::vector<uint8_t>& buf = s.buffers[level];
    buf.clear();
    int status = ARCHIVE_OK;
    Fill f = read_head(s, a, buf, stated, depth, &status);
    if (f == Fill::FAILED) return status;
    if (f == Fill::BUDGET_SPENT) return ARCHIVE_FATAL;
    const bool ended = f == Fill::MEMBER_END;

    ArchiveMember m = {s.name_ptrs.data(), depth, buf.data(), buf.size(), ended, stated};
    int answer = 0;
    if (!show(s, m, &answer)) return ARCHIVE_FATAL;
    const bool wanted = answer == ARCHIVE_WHOLE && !ended;
    const bool nested = s.limits.open_nested && is_nested_archive(buf);
    if (!wanted && !nested) return ended ? ARCHIVE_OK : skip_rest(s, a, stated, buf.size(), depth);

    if (!ended) {
        std::string over;  // why the member is over the limit, when it is
        uint64_t done = 0;
        f = read_rest(s, a, buf, stated, depth, &over, &done, &status);
        if (f == Fill::FAILED) return status;
        if (f == Fill::BUDGET_SPENT) return ARCHIVE_FATAL;
        if (!over.empty()) {
            if (wanted) report(s, depth, ArchiveProblem::MEMBER_OVER_LIMIT, over.c_str());
            if (nested) report(s, depth, ArchiveProblem::NESTED_OVER_LIMIT, over.c_str());
            return skip_rest(s, a, stated, done, depth);
        }
    }
    if (stated >= 0 && static_cast<uint64_t>(stated) != buf.size()) {
        const std::string text = "stated " + size_text(stated) + ", read " + size_text(buf.size());
        report(s, depth, ArchiveProblem::MEMBER_SIZE_FALSE, text.c_str());
    }
    if (wanted) {
        m.data = buf.data();
        m.size = buf.size();
        m.whole = true;
        if (!show(s, m, &answer)) return ARCHIVE_FATAL;
    }
    return nested ? scan_nested(s, buf, depth) : ARCHIVE_OK;
}

// The format readers turn a member's DOS time into a time_t with mktime, and glibc's mktime
// sets the time zone up again on every call, in state of its own under a lock of its own.
// Archives read on several threads open and read their headers one at a time, so that the
// time zone is never set up on two threads at once.
std::mutex header_lock;

int open_locked(struct archive* a) {
    std::lock_guard<std::mutex> hold(header_lock);
    return archive_read_open1(a);
}

int next_header_locked(struct archive* a, struct archive_entry** e) {
    std::lock_guard<std::mutex> hold(header_lock);
    return archive_read_next_header(a, e);
}

const char* entry_name(struct archive_entry* e) {
    if (const char* name = archive_entry_pathname(e)) return name;
    if (const char* name = archive_entry_pathname_utf8(e)) return name;
    return "";
}

// Reads the archive in `source` whose members sit at `level`; problems of the archive itself
// go under its own chain, the first `level` names.
void scan_level(Scan& s, Source& source, int level) {
    uint8_t magic[4];
    // A zip, or a program carrying one whose offsets count from the program's start.
    if (source_bytes(source, 0, magic, sizeof magic) &&
        ((magic[0] == 'P' && magic[1] == 'K') || (magic[0] == 'M' && magic[1] == 'Z'))) {
        const uint64_t left = s.limits.max_members - std::min(s.members, s.limits.max_members);
        if (zip_directory_entries(source, left + (left < UINT64_MAX)) > left) {
            report(s, level, ArchiveProblem::MEMBERS_OVER_LIMIT,
                   std::to_string(s.limits.max_members).c_str());
            s.stopped = true;
            return;
        }
    }
    struct archive* a = open_reader(source);
    if (!a) {
        report(s, level, ArchiveProblem::DAMAGED_ARCHIVE, "out of memory");
        return;
    }
    if (open_locked(a) != ARCHIVE_OK) {
        report(s, level, ArchiveProblem::DAMAGED_ARCHIVE,
               archive_error_string(a) ? archive_error_string(a) : "");
        archive_read_free(a);
        return;
    }
    // Through a decompressor, headers and long names are decompressed bytes too: what the
    // format layer has taken from it, beyond the member data counted as read, counts.
    const bool streamed = archive_filter_count(a) > 1;
    int64_t counted = 0;  // the decompressor's output accounted for so far
    for (bool first = true;; first = false) {
        struct archive_entry* e = nullptr;
        const int r = next_header_locked(a, &e);
        if (streamed) {
            const int64_t out = archive_filter_bytes(a, 0);
            if (out > counted) s.bytes += static_cast<uint64_t>(out - counted);
            counted = std::max(counted, out);
            if (s.bytes > s.limits.max_archive_bytes) {
                report(s, level, ArchiveProblem::DATA_OVER_LIMIT,
                       size_text(s.limits.max_archive_bytes).c_str());
                s.stopped = true;
                break;
            }
        }
        if (r == ARCHIVE_EOF) {
            // No bytes at all is no archive; no bytes out of a compressor is an empty file.
            const bool nothing =
                archive_format(a) == ARCHIVE_FORMAT_EMPTY && archive_filter_count(a) <= 1;
            if (first)
                report(s, level,
                       nothing ? ArchiveProblem::DAMAGED_ARCHIVE : ArchiveProblem::NO_MEMBERS,
                       nothing ? "Unrecognized archive format" : "");
            break;
        }
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            // A failed header is not retried: a damaged archive could offer the same one again.
            // Zip takes its encryption flag from the very header that failed, which may be
            // garbage; 7z and RAR set it for an encrypted directory.
            const bool encrypted =
                archive_read_has_encrypted_entries(a) > 0 &&
                (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ZIP;
            report(s, level,
                   encrypted ? ArchiveProblem::MEMBER_ENCRYPTED : ArchiveProblem::DAMAGED_ARCHIVE,
                   archive_error_string(a) ? archive_error_string(a) : "");
            break;
        }
        // Raw reads anything; it stands for a single compressed file, never for no format.
        if (first && archive_format(a) == ARCHIVE_FORMAT_RAW && archive_filter_count(a) <= 1) {
            report(s, level, ArchiveProblem::DAMAGED_ARCHIVE, "Unrecognized archive format");
            break;
        }
        if (++s.members > s.limits.max_members) {
            report(s, level, ArchiveProblem::MEMBERS_OVER_LIMIT,
                   std::to_string(s.limits.max_members).c_str());
            s.stopped = true;
            break;
        }
        s.skipped = false;
        s.names[level] = entry_name(e);
        s.name_ptrs[level] = s.names[level].c_str();
        const int64_t stated = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
        int status;
        if (archive_entry_filetype(e) != AE_IFREG) {
            status = skip_rest(s, a, stated, 0, level + 1);
        } else if (archive_entry_is_encrypted(e)) {
            report(s, level + 1, ArchiveProblem::MEMBER_ENCRYPTED, "");
            status = skip_data(s, a);
        } else {
            status = scan_member(s, a, e, level);
        }
        if (status == ARCHIVE_FATAL || s.stopped) break;
        if (streamed) {
            // A member read to its end leaves its last block and padding to the next header;
            // taken now, they are not counted twice.
            if (!s.skipped && (status == ARCHIVE_OK || status == ARCHIVE_WARN)) skip_data(s, a);
            counted = std::max(counted, archive_filter_bytes(a, 0));
        }
    }
    archive_read_free(a);
}

int scan(Source& source, const ArchiveLimits& limits, const ArchiveVisitor& visitor) {
    Scan s(limits, visitor);
    const size_t levels = static_cast<size_t>(std::max(limits.max_depth, 1));
    s.names.resize(levels);
    s.name_ptrs.assign(levels, "");
    s.buffers.resize(levels);
    s.scratch.reserve(READ_BLOCK);
    scan_level(s, source, 0);
    return s.result;
}

}  // namespace

int archive_scan_fd(int fd, const ArchiveLimits& limits, const ArchiveVisitor& visitor,
                    int64_t offset) {
    Source source;
    int64_t size = 0;
    if (!file_size(fd, &size)) {
        visitor.problem(visitor.context, nullptr, 0, ArchiveProblem::DAMAGED_ARCHIVE,
                        std::strerror(errno));
        return 0;
    }
    source.fd = fd;
    source.base = std::clamp<int64_t>(offset, 0, size);
    source.size = size - source.base;
    source.block.resize(READ_BLOCK);
    return scan(source, limits, visitor);
}

int archive_scan_memory(const uint8_t* data, size_t size, const ArchiveLimits& limits,
                        const ArchiveVisitor& visitor) {
    static const uint8_t empty = 0;
    Source source;
    source.data = data ? data : &empty;
    source.size = data ? static_cast<int64_t>(size) : 0;
    return scan(source, limits, visitor);
}
