// The file tree walker: turns one file specification into visitor calls for the entries it
// selects, depth-first in the platform's listing order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "select/exclude.h"

// The walker's general form (walk_tree, walk_dir, these flags, labels, the time threshold,
// post-order calls) is kept whole and tested as it is (tests/walker/), though the program
// itself reaches it only through walk_spec and walk_name, with WALK_SKIP_DIRS.

// How a walk runs; bits not listed here have no effect. The four filters and
// WALK_WITH_LABELS only decide whether a selected entry is reported with its record.
using WalkFlags = uint32_t;
inline constexpr WalkFlags WALK_SKIP_DIRS = 0x0001;    // no record for directories and labels
inline constexpr WalkFlags WALK_SKIP_FILES = 0x0002;   // no record for anything else
inline constexpr WalkFlags WALK_SKIP_OLDER = 0x0004;   // no record when modified < threshold
inline constexpr WalkFlags WALK_SKIP_NEWER = 0x0008;   // no record when modified >= threshold
inline constexpr WalkFlags WALK_WITH_LABELS = 0x0010;  // volume labels may come with a record
inline constexpr WalkFlags WALK_ALL_DIRS = 0x1000;     // every directory counts as selected
inline constexpr WalkFlags WALK_FULL_PATH = 0x2000;    // paths as built, not relative to the base
inline constexpr WalkFlags WALK_POST_ORDER = 0x4000;   // a listed directory again after its entries
inline constexpr WalkFlags WALK_NO_RECURSE = 0x8000;   // subdirectories are never entered
// The options walk_spec passes on; the time filters are not among them.
inline constexpr WalkFlags WALK_SPEC_MASK =
    WALK_SKIP_DIRS | WALK_SKIP_FILES | WALK_WITH_LABELS | WALK_POST_ORDER | WALK_NO_RECURSE;

// How a walk ended: it went to its end; a visitor stopped it; it went to its end but could
// not look into some path (a directory that could not be listed or looked up, or an entry
// whose path does not fit WALK_PATH_MAX), each such path with a "Cannot Open" report; or its
// pattern cannot be used, and "Bad Format" was reported for it.
enum class WalkResult : uint8_t { DONE, STOPPED, LIST_FAILED, BAD_FORMAT };

// Longest path the walker builds, terminator included.
#ifdef _WIN32
inline constexpr int WALK_PATH_MAX = 1024;
#else
inline constexpr int WALK_PATH_MAX = 4096;
#endif

// A visitor's answer for an entry: go on (into it, for a directory); go on without entering
// it (for the start entry: nothing is listed); or end the walk, which returns STOPPED.
enum class WalkStep : uint8_t { ENTER, PASS_OVER, STOP };

// Gets each selected file: its path and, when a listing delivered it, the entry to open it
// by (FindRecord::listed; null for a start path). The entry is valid during the call only.
class WalkUser {
  public:
    virtual WalkStep file(const char* path, const ListedEntry* listed) = 0;

  protected:
    ~WalkUser() = default;
};

// Gets each path the matcher selects, with its record when the flags let it have one, and
// once more after a listed directory's entries (`post`) with WALK_POST_ORDER.
class WalkVisitor {
  public:
    virtual WalkStep visit(const char* base, const char* path, const FindRecord* entry, bool post,
                           int depth) = 0;

  protected:
    ~WalkVisitor() = default;
};

// The walks' settings, set once by the driver before the first. (--one-file-system is the
// platform layer's: find_settings.)
struct WalkSettings {
    ExcludeMatcher excludes;  // --exclude; start paths are held against them too
};
extern WalkSettings walk_settings;

// walk_tree with a visitor that hands `user` the full path of every selected entry that comes
// with its record, (options & WALK_SPEC_MASK) | WALK_FULL_PATH, threshold 0.
WalkResult walk_spec(const char* spec, WalkFlags options, WalkUser& user);
// As walk_spec for a name taken literally, never as a pattern: a file is handed to `user`, a
// directory walked whole, each path under `path` as it is built from it.
WalkResult walk_name(const char* path, WalkFlags options, WalkUser& user);
// The general form, which the program reaches only through walk_spec (see above).
// Walks from the wildcard-free prefix of `spec` (from "." when there is none, with "./" put
// before the pattern), calling `visit` for every path the matcher selects.
WalkResult walk_tree(WalkVisitor& visit, const char* spec, WalkFlags flags, int32_t threshold);
// One level: looks `dir` up, reports it when it is the start or not a directory, then lists it
// and recurses into its subdirectories as the listing reaches them.
WalkResult walk_dir(WalkVisitor& visit, const char* base, const char* dir, WalkFlags flags,
                    int32_t threshold, int depth, const char* pattern);
// 1 when the visitor may be given the record, 0 when the flags keep it away.
int filter_entry(WalkFlags flags, int32_t threshold, const FindRecord* entry);
// Fills `record` with the entry `path` names, its modification time from stat; -1 on failure
// with errno as find_first.
int lookup_entry(const char* path, FindRecord* record);
// stat's modification time of `path`, or -1.
int32_t modification_time(const char* path);
