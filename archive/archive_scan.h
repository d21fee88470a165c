// Archives read member by member from a file or from memory, for a check that wants to see the
// programs packed inside them: ZIP, 7z, RAR, CAB, tar (plain or compressed with gzip, bzip2, xz
// or zstd), ISO 9660, and a single file compressed with one of those four.
//
// Nothing is written anywhere and member names are never used as paths, so `..` and absolute
// names are harmless: a member is delivered under the name the archive stores, whatever it is.
//
// A member is read in stages. First its head: at least ArchiveVisitor::head_size bytes (fewer
// only for a shorter member; up to 34816 where the bytes could still turn out a nested tar or ISO
// 9660 image), so that the visitor can test the infection marker; the rest is read only when the
// visitor asks for it, and only when it fits ArchiveLimits::max_member_size. A member that is
// itself an archive by magic is read whole into memory and scanned in turn, up to
// ArchiveLimits::max_depth levels. Everything that keeps a member or an archive from being read
// whole is told to the visitor as an ArchiveProblem, never dropped.
//
// Peak memory: one member buffer per nesting level, each at most max_member_size, so
// max_depth x max_member_size (192 MiB with the defaults) plus libarchive's own state for each
// open level (its decoders' windows and dictionaries as the archive declares them; libarchive
// caps an xz dictionary at 1 GiB, the others are a few MiB).
#pragma once

#include <cstddef>
#include <cstdint>

#include "probe/container_probe.h"

// Bounds that a hostile archive cannot pass. The byte and member counts hold per file the scan
// starts from, its nested archives included, so that nesting cannot multiply them.
struct ArchiveLimits {
    // Largest member read whole, for the check or as a nested archive. Far above any program
    // the scanner looks for, small enough that one buffer per level stays cheap.
    uint64_t max_member_size = uint64_t{64} << 20;
    // Decompressed bytes the scan may make the reader produce: what it reads, the headers and
    // names a decompressor gives (a compressed tar), and the stated size of each member it
    // passes over where passing over decompresses (compressed tar, 7z, RAR, CAB). A zip bomb
    // stops here after a second or two of work. Every value up to 2^64 - 1 works.
    uint64_t max_archive_bytes = uint64_t{1} << 30;
    // Archive levels opened: 1 is the file itself, 3 reaches an archive in an archive in it.
    int max_depth = 3;
    // Entries of every kind, directories included. A zip whose end record states more than
    // are left, or whose central directory holds more, is not opened: libarchive would read
    // the whole directory into memory first.
    uint64_t max_members = 100000;
    // Whether a member that is an archive is opened in turn; if not, it is a member like any
    // other.
    bool open_nested = true;
};

// Why a member or an archive was not read whole. `detail` (see ArchiveVisitor::problem) says
// more where noted.
enum class ArchiveProblem : int {
    // The visitor asked for a member that is over max_member_size, by its stated size or by
    // the bytes it turned out to have. detail: the size. The member is passed over.
    MEMBER_OVER_LIMIT = 1,
    // A nested archive over max_member_size: not opened. detail: the size.
    NESTED_OVER_LIMIT,
    // A nested archive at max_depth: not opened.
    NESTING_TOO_DEEP,
    // An encrypted member, or an archive whose directory is encrypted: not read.
    MEMBER_ENCRYPTED,
    // A member whose stated size is not the number of bytes it has. detail: both. The member is
    // still delivered, with the bytes it has.
    MEMBER_SIZE_FALSE,
    // max_archive_bytes reached: nothing more of the file is read. Told under the chain of the
    // archive being read when it happened, as is MEMBERS_OVER_LIMIT.
    DATA_OVER_LIMIT,
    // More than max_members entries: nothing more of the file is read.
    MEMBERS_OVER_LIMIT,
    // The archive gave no entry at all: an empty archive, a single compressed empty file, or a
    // damaged one that libarchive takes for empty (an ISO image whose volume descriptors are
    // broken reads so).
    NO_MEMBERS,
    // libarchive could not read on: a truncated or corrupt archive, an unknown format, a member
    // whose data are damaged. detail: libarchive's error text. A damaged member's archive is
    // read on where libarchive can.
    DAMAGED_ARCHIVE,
};

// What the visitor is shown of one member.
struct ArchiveMember {
    // The chain of member names, outermost archive's member first: {"inner.zip", "x.exe"} for
    // x.exe inside inner.zip inside the scanned file. Bytes as stored (no decoding).
    const char* const* names;
    int name_count;
    const uint8_t* data;
    size_t size;          // bytes in `data`: the head, or the whole member
    bool whole;           // `data` holds the whole member
    int64_t stated_size;  // the size the archive states, or -1 when it states none
};

// The visitor's answer to a member's head.
inline constexpr int ARCHIVE_PASS = 0;   // do not read the rest for the check
inline constexpr int ARCHIVE_WHOLE = 1;  // read it whole and call member() once more

struct ArchiveVisitor {
    // Called for every regular member with its head (whole is false, or true when the head is
    // the whole member), and once more with the whole member when it answered ARCHIVE_WHOLE to
    // a head that was not whole. For that second call the result is 0 or negative. A negative
    // result stops the scan and becomes archive_scan's result.
    int (*member)(void* context, const ArchiveMember& m);
    // Called for each problem: `names` as for a member (name_count 0 for the scanned file
    // itself), `detail` a short text or "".
    void (*problem)(void* context, const char* const* names, int name_count, ArchiveProblem p,
                    const char* detail);
    void* context;
    // The bytes of each member the visitor must see before it answers.
    size_t head_size;
};

// Recognising an archive: probe/container_probe.h.

// ---- Reading ----

// Reads the archive in the open file `fd` (read with pread from `offset`, where it starts, as
// in a self-extracting program; the file position is not used) member by member, calling
// `visitor` as described there. Returns 0 when the scan ended, however it ended (problems go
// to the visitor), or the visitor's negative result.
int archive_scan_fd(int fd, const ArchiveLimits& limits, const ArchiveVisitor& visitor,
                    int64_t offset = 0);

// As archive_scan_fd, for an archive held in memory.
int archive_scan_memory(const uint8_t* data, size_t size, const ArchiveLimits& limits,
                        const ArchiveVisitor& visitor);
