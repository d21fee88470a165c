// Between the two halves of the Linux host layer: the directory search tells the file calls
// which entry it delivered last, so that file_open can open it by name in its directory, and
// both open with the same care for access times.
#pragma once

#include <cstdint>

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
    uint64_t listing;       // which listing delivered it: never the same for two listings
};

// True when `path` names the entry that the directory search delivered last, as the listing's
// directory followed by the entry's name; *entry is then valid until the next call of the
// directory search. On a thread that carries an entry (carry_listed_entry), the answer comes
// from that entry alone.
bool listed_entry(const char* path, ListedEntry* entry);

// An entry taken from the directory search for a file checked on another thread: `path` as
// it was listed, and whether the listing delivered it (`entry` is meaningless otherwise).
struct CarriedEntry {
    const char* path;
    bool listed;
    ListedEntry entry;
};

// From now on listed_entry on the calling thread answers from *e alone, never from the
// directory search, whose state belongs to the walking thread; null returns to the search.
void carry_listed_entry(const CarriedEntry* e);

// openat with O_NOATIME unless *noatime_refused says the kernel refused it here before; on
// its EPERM (not our file, no CAP_FOWNER) the open is made again without and *noatime_refused
// is set, so a directory of other people's files pays for the failed try only once.
int openat_keeping_atime(int dir_fd, const char* name, int flags, bool* noatime_refused);

// How many directories the directory search keeps open at most: a share of RLIMIT_NOFILE.
int listing_descriptor_budget();
