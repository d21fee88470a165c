// The directory search's listing ahead (find_ahead_posix.cpp) as the search itself
// (find_posix.cpp) uses it, and what the two share; private to them.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace posix_find {

// The walker knows only three kinds of failure (ENOENT, ENOMEM, EINVAL); the system's own
// error is kept for find_error_text.
int map_errno(int e);

// The rest of a listing, read ahead so that its directory could be closed: per entry the
// d_type byte, the name and its terminator.
struct Spill {
    char* bytes = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    size_t at = 0;           // the next entry to deliver
    int end_errno = ENOENT;  // what readdir said after the last entry
};

// Adds an entry to `s`; false when memory ran out.
bool spill_add(Spill* s, unsigned char type, const char* name);

// A directory listed ahead of the walk: a node of the tree rooted at the nesting's start
// (find_ahead_posix.cpp), and where it stands.
enum class AheadState : uint8_t {
    QUEUED,   // known, not yet listed
    LISTING,  // a lister lists it
    LISTED,   // listed, waiting for the walk
    TAKEN,    // a listing of the walk has it
};

struct Ahead {
    Ahead* parent = nullptr;  // null at the start
    const ReadAheadRule* rule = nullptr;
    std::string prefix;  // its listing's prefix: its path and a separator
    std::string name;    // its name in the parent
    std::vector<uint32_t> position;
    AheadState state = AheadState::QUEUED;
    bool dropped = false;  // given up while a lister had it, or while one opens through it
    // The listing: its descriptor and stream, or the errno of its failure; the first entries.
    int fd = -1;
    DIR* dir = nullptr;
    int err = 0;
    bool complete = false;  // every entry is in `spill`
    bool pseudo = false;
    dev_t start_dev = 0;
    Spill spill;
    int pins = 0;           // listers opening a subdirectory through `fd`
    bool released = false;  // its listing gave `fd` up: closed once no lister holds it
    std::vector<Ahead*> children;
    size_t next_child = 0;   // those before were taken by the walk or dropped
    size_t cost = 0;         // what it counts against AHEAD_QUEUED_MAX while queued
    ReadAheadRule own_rule;  // the start's, for the whole tree
};

// The listing ahead of the entry `e` of the listing whose own listing ahead is `parent`
// (`parent_pseudo`, `start_dev` as that listing's), taken by the walk: listed here when no
// lister has yet, awaited when one lists it now. Null when none is kept for it.
Ahead* take_ahead(Ahead* parent, const ListedEntry* e, bool parent_pseudo, dev_t start_dev);
// A listing ahead the walk took but cannot use.
void forget_ahead(Ahead* a);
// A start of a nesting, the listing of `prefix` open as `fd` and `dir`, read ahead on this
// thread so that its subdirectories can be, by `rule` (null: none); null when nothing is
// listed ahead.
Ahead* start_ahead(const char* prefix, int fd, DIR* dir, bool pseudo, dev_t start_dev,
                   const ReadAheadRule* rule);
// Its listing gives the descriptor of `a` up.
void release_ahead(Ahead* a);
// Its listing closes: what was listed ahead below `a` is dropped; at the start, once no
// lister works.
void end_ahead(Ahead* a);

}  // namespace posix_find
