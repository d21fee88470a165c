// Between the two halves of the Linux host layer: the directory search tells the file calls
// which entry it delivered last, so that file_open can open it by name in its directory, and
// both open with the same care for access times.
#pragma once

// What the listing saw at an entry: enough to open nothing but regular files.
enum ListedKind : int {
    LISTED_REGULAR,  // a regular file
    LISTED_LINK,     // a symbolic link, or an entry whose type the listing could not tell
    LISTED_SPECIAL,  // a directory, FIFO, socket or device: never opened as a file
};

struct ListedEntry {
    int dir_fd;        // the listed directory
    const char* name;  // the entry's name in it
    ListedKind kind;
    bool* noatime_refused;  // set once the kernel refused O_NOATIME in this directory
};

// True when `path` names the entry that the directory search delivered last, as the listing's
// directory followed by the entry's name; *entry is then valid until the next call of the
// directory search.
bool listed_entry(const char* path, ListedEntry* entry);

// openat with O_NOATIME unless *noatime_refused says the kernel refused it here before; on
// its EPERM (not our file, no CAP_FOWNER) the open is made again without and *noatime_refused
// is set, so a directory of other people's files pays for the failed try only once.
int openat_keeping_atime(int dir_fd, const char* name, int flags, bool* noatime_refused);
