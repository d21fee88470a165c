// What the check found: a file's verdict, and what kept a member or an archive from being
// examined whole. Each has its report line (report.h) and its count (tally.h).
#pragma once

// The outcome of one file; each but NO_VERDICT has a report line.
enum Verdict : int {
    NO_VERDICT = 0,  // from trace_hit only: the hit decided nothing
    CANNOT_OPEN,
    READ_ERROR,
    UNRECOGNIZED_FORMAT,
    NOT_IDENTIFIED,
    INFECTED,
    ALREADY_DISINFECTED,
};
inline constexpr int VERDICT_COUNT = ALREADY_DISINFECTED + 1;

// What kept a member or an archive from being examined whole; each has its report line.
// Scoped: the archive reader's ArchiveProblem says much the same in its own terms.
enum class ArchiveLine : int {
    MEMBER_TOO_LARGE,   // a member the check wanted, over --max-member-size
    ARCHIVE_TOO_LARGE,  // a nested archive over --max-member-size: not opened
    NESTED_TOO_DEEP,    // a nested archive at --max-depth: not opened
    ENCRYPTED,          // an encrypted member or directory: not read
    SIZE_FALSE,         // a member whose stated size is not what it holds: checked as it is
    LIMITS_REACHED,     // --max-archive-bytes or --max-members: the rest of the file not read
    DAMAGED,            // a truncated or corrupt archive: read as far as it could be
    READER_FAILED,      // the child reading the file failed: its lines so far stand
};
inline constexpr int ARCHIVE_LINE_COUNT = static_cast<int>(ArchiveLine::READER_FAILED) + 1;

// What kept part of a disk image from being examined; each has its report line.
enum DiskImageLine : int {
    DISK_IMAGE_NOT_READ,   // a file that looks like a disk image that the library cannot open
    FILE_SYSTEM_NOT_READ,  // a partition whose file system the library cannot read
    VOLUME_NOT_READ,       // LVM, BitLocker, LUKS, APFS, shadow copies: not opened
    DIRECTORY_NOT_READ,    // a directory that cannot be listed, or a cycle: read around
    DISK_LIMITS_REACHED,   // --max-disk-image-entries: the rest of the disk image not read
    DIRECTORY_DEEP,        // a directory past --max-disk-image-depth: not entered
    DISK_IMAGE_DEEP,       // a disk image nested at --max-depth: not opened
    SEGMENT_NOT_READ,      // a set's segment missing or not opened: its data read as errors
    SEGMENT_ALONE,         // a later segment, extent or part met without its set: not read
    DIRECTORY_LISTED,      // a directory met again through a hard link: not listed again
};
inline constexpr int DISK_IMAGE_LINE_COUNT = DIRECTORY_LISTED + 1;
// The lines from here on are summed up only when there were some, so that the summary of a
// scan without any is as it was before they were told.
inline constexpr int DISK_IMAGE_LINE_SUMMED_WHEN_SEEN = SEGMENT_NOT_READ;
