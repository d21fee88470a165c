// The host layer: the few file and directory calls the scanner needs, in the shape the
// analysis and the walker expect of them. One implementation per host (file_posix.cpp and
// find_posix.cpp on Linux, the *_win32.cpp files on Windows).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Files (the _lopen/_llseek/_lread/_lclose family) ----

using FileHandle = int32_t;

// Why an open failed or was refused; lets the check tell a special file from a real failure.
enum OpenStatus : int {
    OPEN_OK = 0,
    OPEN_NOT_REGULAR = 1,  // exists but is no regular file: a directory (or a link to one)
    OPEN_FAILED = 2,       // anything else: missing, dangling link, no permission
    OPEN_SPECIAL = 3,      // a FIFO, socket or device (Linux; Windows says OPEN_NOT_REGULAR)
};

// What a listing saw at an entry: enough to open nothing but regular files.
enum ListedKind : int {
    LISTED_REGULAR,  // a regular file
    LISTED_LINK,     // a symbolic link, or an entry whose type the listing could not tell
    LISTED_SPECIAL,  // a directory, FIFO, socket or device: never opened as a file
    LISTED_HELD,     // no listing's: a file the caller holds open, `dir_fd` its descriptor
};

// An entry as the directory search delivered it, for file_open: the listed directory and the
// entry's name in it (Linux only; the Windows search delivers none). Valid until its listing
// delivers the next entry or closes. A copy for another thread holds a directory descriptor
// of its own and a name of its own.
struct ListedEntry {
    int dir_fd;        // the listed directory; -1 once the listing gave it up
    const char* name;  // the entry's name in it
    ListedKind kind;
    bool* noatime_refused;  // set once the kernel refused O_NOATIME in this directory
    uint64_t listing;       // which listing delivered it: never the same for two listings
    void* search;           // the directory search's own record of that listing
    // Set by file_open when the entry is a symbolic link that names nothing (the open found
    // nothing, and the entry itself is a link); null: nobody asks. The listing leaves it null.
    bool* dangling_link = nullptr;
    // Set by a worker that opened the entry ahead through its ring (platform/ring_posix.h):
    // which of the ring's files it is, for file_open to take. The listing leaves it -1.
    int ahead = -1;
};

// Opens `path` read-only without ever blocking (O_NONBLOCK on Linux). Returns a handle
// (non-negative) only for a regular file; otherwise a negative value and *status says why.
// On Linux nothing but a regular file is opened: a FIFO, socket, device or directory is
// refused without an open, and a link is resolved without opening what it names. Access
// times are kept where the kernel lets us (O_NOATIME).
FileHandle file_open(const char* path, OpenStatus* status);

// As file_open for the entry `listed` that a listing delivered as `path`: opened by its name
// in the listed directory, never by the path and never through a link swapped in since; when
// the listing saw a regular file there, its word is taken for it: should the entry have
// changed since, the handle may be of something else, which file_is_regular tells. Null, or
// an entry whose listing gave its directory up, opens `path` as file_open does. A link the
// listing saw (or an entry whose type it could not tell) that names nothing sets
// *listed->dangling_link, looked at only once the open failed; errno stays ENOENT. A
// LISTED_HELD entry gives a descriptor of its own of the file held (Linux only).
FileHandle file_open(const char* path, const ListedEntry* listed, OpenStatus* status);

// Whether the open file is a regular file; asked before anything is reported of a file.
bool file_is_regular(FileHandle h);

// Whether the open file or directory lives on a kernel pseudo file system (proc, sysfs and
// their kin, not tmpfs), whose files report sizes they do not hold.
#ifdef _WIN32
inline bool file_on_pseudo_fs(FileHandle) {
    return false;
}
#else
bool file_on_pseudo_fs(FileHandle h);
#endif

inline constexpr int FILE_BEGIN_ORIGIN = 0;
inline constexpr int FILE_END_ORIGIN = 2;

// Moves the file position; returns the new position, saturated at 0xFFFFFFFF for files of
// 4 GiB or more, or -1 on failure.
int64_t file_seek(FileHandle h, uint32_t offset, int origin);

// Reads up to `count` bytes at the current position; returns the count read (short at the end
// of the file) or -1 on error.
int32_t file_read(FileHandle h, void* buffer, uint32_t count);

// Reads as file_seek to `offset` and file_read would, in one call where the host has one;
// the file position afterwards is unspecified.
int32_t file_read_at(FileHandle h, uint32_t offset, void* buffer, uint32_t count);

// The same at a 64-bit offset, and the file's whole size (-1 on failure), for reads of a whole
// raw dump past 4 GiB (--carve). The Windows build reads the first 4 GiB only.
int32_t file_read_at64(FileHandle h, uint64_t offset, void* buffer, uint32_t count);
int64_t file_size64(FileHandle h);

void file_close(FileHandle h);

// Reads `count` bytes at `offset` as pread until they are read or the file ends, retried when
// interrupted: the count read, or -1 on a read error. The container probes read through it.
int64_t file_read_all_at(FileHandle h, uint64_t offset, void* buffer, size_t count);

#ifndef _WIN32

// A descriptor of the process's own table for the open file `h`, for what reads it past these
// calls (a reader child, a library): `h` itself, but for a file a worker's ring opened, which
// gets one now, closed with `h`; -1 with errno when none can be had.
int file_descriptor(FileHandle h);
#else
// Windows opens no file through a ring: the handle is the descriptor.
inline int file_descriptor(FileHandle h) {
    return h;
}
#endif

// A time the file system keeps: seconds and nanoseconds since 1970-01-01 UTC.
struct FileTime {
    bool kept = false;
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
};

// What the file system says of an open file, for the JSON report.
struct FileStat {
    uint64_t size = 0;
    bool has_inode = false;
    uint64_t inode = 0;   // the inode (Linux) or the file index (Windows)
    uint64_t device = 0;  // with the inode, which file it is: the device or volume serial
    FileTime modified, accessed, changed, created;
};

// False when the host could not say.
bool file_stat(FileHandle h, FileStat* st);

// Creates `path` for the report (--output): a new file of mode 0600 (as the umask narrows it;
// on Windows the default ACL), never one that exists, unless `replace`, where a regular file
// there is removed first (never a link, a device or a directory). The descriptor on
// success, with *st of the new file, or -1 with errno set.
int output_create(const char* path, bool replace, FileStat* st);

// Makes `fd` (of output_create) standard output; false with errno set.
bool output_as_stdout(int fd);

// ---- Directory search (the find-first family: FindFirstFileW on Windows, readdir on Linux) ----

inline constexpr uint32_t ATTR_VOLUME_LABEL = 0x08;
inline constexpr uint32_t ATTR_DIRECTORY = 0x10;
inline constexpr uint32_t ATTR_NORMAL = 0x80;

// One directory entry as the directory search delivers it.
struct FindRecord {
    uint32_t attributes;  // 0x10 directory, 0x08 volume label; exactly 0x80 is stored as 0
    int32_t created;      // seconds since 1970, local time; -1 when the platform gives none
    int32_t accessed;
    int32_t modified;
    uint32_t size;   // low 32 bits
    char name[260];  // own name, no directory part, NUL-terminated
    // Where a listing delivered it, for file_open and the *_at calls below; null on Windows,
    // and from find_entry_at unless given an entry.
    const ListedEntry* listed = nullptr;
};

using FindHandle = intptr_t;

// Starts listing: `pattern` is a directory path followed by the listing pattern "*.*" (after
// a separator, or directly after a drive colon on Windows). Fills `record` with the first
// entry and returns a non-negative handle, or -1 with errno ENOENT, ENOMEM or EINVAL.
// Every entry is listed, "." and ".." included. On Linux a record describes the entry itself,
// never a link's target: only a real directory has ATTR_DIRECTORY; `created` is -1.
//
// The path is looked up following links, and the listing starts a nesting (find_first_at).
FindHandle find_first(const char* pattern, FindRecord* record);

// As find_first (`lean`: find_first_lean) for the directory `entry` that the innermost open
// listing has just delivered (its record's `listed`), `pattern` being that entry's path and
// "*.*". On Linux the listing nests below the one that delivered it: the directory is opened
// by its name in that listing's directory and never through a link (one swapped in since is
// not listed: ENOENT), and neither is a directory on a kernel pseudo file system met below a
// start that is not on one, nor, with find_settings.same_device, one on another device than
// the start. However deep the nesting, only a few directories stay open (a share of
// RLIMIT_NOFILE): a deeper level reads the rest of its listing into memory and closes its
// directory before the next level opens, and is opened again through that level's ".." when
// it closes; should that not be the directory it was, its next find_next fails with EINVAL.
// A null `entry`, or one whose listing gave its directory up, is find_first on the path.
// A listing that starts a nesting lists ahead by the rule `ahead` (see find_read_ahead_start;
// null: nothing is entered ahead), whose context must hold until the nesting closes.
struct ReadAheadRule;
FindHandle find_first_at(const ListedEntry* entry, const char* pattern, FindRecord* record,
                         bool lean, const ReadAheadRule* ahead = nullptr);

// True for the names "." and "..", which every listing holds besides its entries.
inline bool is_dot_name(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// As find_first, for a caller that reads of each record only `name` and whether
// `attributes` has ATTR_DIRECTORY: the times may be -1 and the size 0. Where the listing
// itself tells directories apart (d_type on Linux) this spares a stat per entry. The whole
// listing, find_next included, keeps to this.
FindHandle find_first_lean(const char* pattern, FindRecord* record);

// Next entry of the listing: 0 and `record` filled, or -1 with errno (ENOENT at the end).
int find_next(FindHandle handle, FindRecord* record);

// Ends a listing; 0, or -1 with errno EINVAL.
int find_close(FindHandle handle);

// Describes the entry that `path` itself names (following links on Linux) as a one-entry
// search would: non-negative on success, -1 with errno as find_first.
int find_entry(const char* path, FindRecord* record);

// As find_entry for `path`, the entry `entry` that a listing has just delivered: looked at by
// its name in the listed directory, and `record->listed` is `entry` (null: find_entry).
int find_entry_at(const ListedEntry* entry, const char* path, FindRecord* record);

// The system's own reason for the failure of the calls above that left `err` in errno: they
// map it to the three kinds the walker tells apart (ENOENT, ENOMEM, EINVAL), the user wants
// to read which it was ("Permission denied", a link loop). Falls back to `err`'s text.
const char* find_error_text(int err);

// The modification time `stat` reports for `path`, or -1 when it gives none.
int32_t stat_mtime(const char* path);

// As stat_mtime for `path`, the entry `entry` that a listing has just delivered, looked at by
// its name in the listed directory (null: stat_mtime).
int32_t stat_mtime_at(const ListedEntry* entry, const char* path);

// Whether nothing at all is at `path`, not even a dangling link: the path's last level, or
// one before it, does not exist, or a level before the last is no directory. errno then says
// which (ENOENT or ENOTDIR). A drive's root, "C:" and a folder typed with a trailing
// backslash name something on Windows, though no directory search finds them.
bool path_names_nothing(const char* path);

#ifndef _WIN32
// How many directories the directory search keeps open at most: a quarter of the host's
// descriptor_limit(), from 2 to 4096 (deeper than any path reaches).
int listing_descriptor_budget();
#endif

#ifndef _WIN32
// Directories listed ahead of the walk, on threads of their own. While it runs, a listing
// reads its directory ahead (up to READ_AHEAD_BYTES of names) and its subdirectories that
// the nesting's rule (find_first_at) says the walk enters are listed the same way by the
// listers, the smallest position in depth-first order first, at most `window` of them ahead
// of the walk, each with its descriptor kept. A listing the walk then opens takes the one
// listed ahead, opened as find_first would have opened it and delivering the same entries in
// the same order; one not listed ahead is listed as without. Descriptors: at most `window` +
// `listers` beside the walk's own. Only the walking thread calls the directory search.
inline constexpr size_t READ_AHEAD_BYTES = 32 * 1024;
// Whether the walk will enter the directory `path` (its own name `name`) once it lists it:
// a guess, never a promise; it runs on the listers and must only read what stays the same
// through the walk.
struct ReadAheadRule {
    bool (*enter)(const void* context, const char* path, const char* name) = nullptr;
    const void* context = nullptr;
};
// Lists ahead with `listers` threads, started once the walk has listed `after` directories
// below its starts itself (0: at once), so that a tree of a few directories costs no thread
// and no hand-over; false when `after` is 0 and none could be started (should none start
// later, the walk lists every directory itself). The threads never see SIGINT or SIGTERM.
bool find_read_ahead_start(int listers, int window, int after = 0);
// Ends the listers, once no nesting is open.
void find_read_ahead_stop();
#endif

// How the listings of the walks that follow nest; hosts without the notion ignore it.
struct FindSettings {
    // A directory on another device than the listing the nesting started from is not listed.
    bool same_device = false;
};
inline FindSettings find_settings;
