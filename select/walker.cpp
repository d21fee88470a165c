#include "select/walker.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "output/report.h"  // the walker's own report lines
#include "output/tally.h"
#include "select/pattern.h"

WalkSettings walk_settings;

namespace {

constexpr bool WINDOWS_PATHS = HOST_SYNTAX == PathSyntax::WINDOWS;
constexpr char SEP = WINDOWS_PATHS ? '\\' : '/';
constexpr const char* LIST_SUFFIX = WINDOWS_PATHS ? "\\*.*" : "/*.*";
constexpr size_t LIST_SUFFIX_LEN = 4;

// Room for a directory path that fits WALK_PATH_MAX plus its listing suffix.
constexpr size_t LEVEL_BUFFER = WALK_PATH_MAX + LIST_SUFFIX_LEN;

// A path ending in a separator (or a drive colon) takes names without another separator.
bool ends_level(const char* path, size_t n) {
    if (n == 0) return false;
    char c = path[n - 1];
    return is_separator(c) || (WINDOWS_PATHS && c == ':');
}

bool selected(int match) {
    return (match & (MATCH_FULL | MATCH_INSIDE)) != 0;
}

const char* reported_path(const char* base, const char* path, WalkFlags flags) {
    if (flags & WALK_FULL_PATH) return path;
    const char* rest = path + std::strlen(base);
    return *rest == SEP ? rest + 1 : rest;
}

// Everything at and below a name taken literally is selected.
constexpr MatchResult LITERAL_MATCH = MATCH_FULL | MATCH_INSIDE;

// A MatchResult, or negative for a pattern that cannot be used.
int match_entry(const char* pattern, const char* path) {
    if (pattern == nullptr) return LITERAL_MATCH;
    return match_path(pattern, path, 0);
}

// The own name of `path`: after its last separator (or a drive colon).
std::string_view own_name(std::string_view path) {
    size_t n = path.size();
    while (n > 1 && is_separator(path[n - 1])) --n;  // "dir/" is named "dir"
    path = path.substr(0, n);
    size_t at = path.find_last_of(WINDOWS_PATHS ? "\\/:" : "/");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

// What stays the same through one walk.
struct Walk {
    WalkVisitor& visit;
    const char* base;
    WalkFlags flags;
    int32_t threshold;
    const char* pattern;  // null: a name taken literally
    // Nothing reads the records' times or sizes, so listings may leave them out. Only
    // walk_spec sets it: its visitor looks at a record only to see whether it came, and it
    // passes no time filter on.
    bool records_unread;
    // Which directories the listers list ahead of the walk; null: none.
    const ReadAheadRule* ahead = nullptr;
};

// `listed`: the entry that a listing delivered as `dir`, null for a start path.
WalkResult walk_level(const Walk& w, const char* dir, const ListedEntry* listed, int depth);

// The visitor's answer for a selected entry, or the stand-in for one that is not.
WalkStep visit_or_skip(const Walk& w, const char* path, const FindRecord* record, int match,
                       bool post, int depth) {
    if (!selected(match)) return match == 0 ? WalkStep::PASS_OVER : WalkStep::ENTER;
    const FindRecord* lent = filter_entry(w.flags, w.threshold, record) ? record : nullptr;
    return w.visit.visit(w.base, reported_path(w.base, path, w.flags), lent, post, depth);
}

// The path is reported as it would have been built: the level's directory part of `path`
// (`name_at` characters, separator included) and the name.
// Why a path past WALK_PATH_MAX is not opened: the system would refuse it so (ENAMETOOLONG).
constexpr const char* TOO_LONG = "File name too long";

void report_too_long(const char* path, size_t name_at, const char* name) {
    std::string full(path, name_at);
    full += name;
    report_cannot_open(full.c_str(), TOO_LONG);
}

// One listed entry: builds its path in `path` after the level's `name_at` characters, reports
// it when selected and walks it when it is a directory to enter. Returns STOPPED or
// BAD_FORMAT, which end the walk, else DONE; sets *failed when a path at or below the entry
// could not be looked into.
WalkResult walk_entry(const Walk& w, char* path, size_t name_at, FindRecord* entry, int depth,
                      bool* failed) {
    size_t len = std::strlen(entry->name);
    if (name_at + len >= static_cast<size_t>(WALK_PATH_MAX)) {
        report_too_long(path, name_at, entry->name);
        *failed = true;
        return WalkResult::DONE;
    }
    std::memcpy(path + name_at, entry->name, len + 1);
    if (!walk_settings.excludes.empty() &&
        walk_settings.excludes.walk_excluded(entry->name, path,
                                             (entry->attributes & ATTR_DIRECTORY) != 0))
        return WalkResult::DONE;
    int r = match_entry(w.pattern, path);
    if (r < 0) return WalkResult::BAD_FORMAT;
    bool is_dir = (entry->attributes & ATTR_DIRECTORY) != 0;
    if ((w.flags & WALK_ALL_DIRS) && is_dir) r = MATCH_FULL | MATCH_INSIDE;
    if (selected(r) && !w.records_unread) entry->modified = stat_mtime_at(entry->listed, path);
    const WalkStep step = visit_or_skip(w, path, entry, r, false, depth);
    if (step == WalkStep::STOP) return WalkResult::STOPPED;
    if (!is_dir || step != WalkStep::ENTER || (w.flags & WALK_NO_RECURSE)) return WalkResult::DONE;
    const WalkResult sub = walk_level(w, path, entry->listed, depth + 1);
    if (sub == WalkResult::LIST_FAILED) {
        *failed = true;
        return WalkResult::DONE;
    }
    return sub;
}

// The entry `path` names with its modification time, as lookup_entry; by its name in the
// listed directory when a listing delivered it.
int lookup_at(const ListedEntry* listed, const char* path, FindRecord* record) {
    int h = find_entry_at(listed, path, record);
    if (h < 0) return -1;
    int32_t t = stat_mtime_at(listed, path);
    if (t != -1) record->modified = t;
    return h;
}

WalkResult walk_level(const Walk& w, const char* dir, const ListedEntry* listed, int depth) {
    size_t n = std::strlen(dir);
    if (n >= static_cast<size_t>(WALK_PATH_MAX)) {  // only a start path can be this long
        report_cannot_open(dir, TOO_LONG);
        return WalkResult::LIST_FAILED;
    }

    FindRecord own;
    int dmatch = 0;
    bool found = lookup_at(listed, dir, &own) >= 0;
    if (found) {
        dmatch = match_entry(w.pattern, dir);
        if (dmatch < 0) return WalkResult::BAD_FORMAT;
        bool is_dir = (own.attributes & ATTR_DIRECTORY) != 0;
        if ((w.flags & WALK_ALL_DIRS) && is_dir) dmatch = MATCH_FULL | MATCH_INSIDE;
        WalkStep step = WalkStep::ENTER;
        // A subdirectory was reported by its parent's listing already.
        if (depth == 0 || !is_dir) step = visit_or_skip(w, dir, &own, dmatch, false, depth);
        if (step == WalkStep::STOP) return WalkResult::STOPPED;
        if (step != WalkStep::ENTER || !is_dir) return WalkResult::DONE;
    } else if (errno != ENOENT && errno != EINVAL) {
        // EINVAL goes on to the listing: a root has no entry of its own on some hosts.
        report_cannot_open(dir, find_error_text(errno));
        return WalkResult::LIST_FAILED;
    }

    // Heap, not stack: a deep tree would otherwise need a path buffer per level on the stack.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[LEVEL_BUFFER]);
    if (!buf) {
        report_cannot_open(dir, std::strerror(ENOMEM));
        return WalkResult::LIST_FAILED;
    }
    bool at_level = ends_level(dir, n);
    std::memcpy(buf.get(), dir, n);
    std::strcpy(buf.get() + n, at_level ? LIST_SUFFIX + 1 : LIST_SUFFIX);
    size_t name_at = at_level ? n : n + 1;

    FindRecord entry;
    // A subdirectory is listed through its entry in the listing above, never by its path.
    FindHandle h = find_first_at(listed, buf.get(), &entry, w.records_unread, w.ahead);
    if (h < 0) {
        if (errno == ENOENT) return WalkResult::DONE;
        report_cannot_open(dir, find_error_text(errno));
        return WalkResult::LIST_FAILED;
    }
    note_directory_listed(dir);

    bool failed = false;  // some path below could not be looked into; the walk went on
    for (;;) {
        if (!is_dot_name(entry.name)) {
            const WalkResult result = walk_entry(w, buf.get(), name_at, &entry, depth, &failed);
            if (result != WalkResult::DONE) {
                find_close(h);
                return result;
            }
        }
        if (find_next(h, &entry) < 0) break;
    }
    int err = errno;
    find_close(h);
    if (err != ENOENT) {
        report_cannot_open(dir, find_error_text(err));
        return WalkResult::LIST_FAILED;
    }

    if (found && (w.flags & WALK_POST_ORDER) &&
        visit_or_skip(w, dir, &own, dmatch, true, depth) == WalkStep::STOP)
        return WalkResult::STOPPED;
    return failed ? WalkResult::LIST_FAILED : WalkResult::DONE;
}

#ifndef _WIN32
// The listers' guess whether walk_entry enters the listed directory `path`: what it decides
// before it asks the visitor, which most walks' visitors leave to it.
bool would_enter(const void* context, const char* path, const char* name) {
    const Walk& w = *static_cast<const Walk*>(context);
    if ((w.flags & WALK_NO_RECURSE) || std::strlen(path) >= static_cast<size_t>(WALK_PATH_MAX))
        return false;
    if (!walk_settings.excludes.empty() && walk_settings.excludes.holds(name, path, true))
        return false;
    if (w.flags & WALK_ALL_DIRS) return true;
    int r = match_entry(w.pattern, path);
    return r > 0;  // a level on the way to what the pattern names is entered too
}
#endif

// Whether a start path is a directory, for the excludes written for directories only.
bool start_is_directory(const char* path) {
    bool wanted = false;
    for (size_t i = 0; i < walk_settings.excludes.size(); ++i)
        wanted = wanted || walk_settings.excludes.pattern(i).directories_only;
    if (!wanted) return false;
    FindRecord record;
    return find_entry(path, &record) >= 0 && (record.attributes & ATTR_DIRECTORY) != 0;
}

// The walk from its start path, unless an exclusion names the start.
WalkResult walk_start(Walk w) {
    // "." and ".." are no names of their own: --exclude '.*' must not end every walk from ".".
    std::string_view name = own_name(w.base);
    if (name == "." || name == "..") name = {};
    if (!walk_settings.excludes.empty() &&
        walk_settings.excludes.walk_excluded(name, w.base, start_is_directory(w.base)))
        return WalkResult::DONE;
#ifndef _WIN32
    const ReadAheadRule rule{would_enter, &w};
    w.ahead = &rule;
#endif
    return walk_level(w, w.base, nullptr, 0);
}

// walk_tree with the choice of lean listings, which walk_spec alone may make.
WalkResult walk_from(WalkVisitor& visit, const char* spec, WalkFlags flags, int32_t threshold,
                     bool records_unread) {
    std::optional<std::string> prefix = split_fixed_prefix(spec);
    WalkResult result;
    if (!prefix) {
        result = WalkResult::BAD_FORMAT;
    } else if (!prefix->empty()) {
        const char* start = prefix->c_str();
        result = walk_start(Walk{visit, start, flags, threshold, spec, records_unread});
    } else {
        // A pattern is not a path: the composed one may be longer than any path it can match.
        std::string pattern = std::string(".") + SEP + spec;
        result = walk_start(Walk{visit, ".", flags, threshold, pattern.c_str(), records_unread});
    }
    if (result == WalkResult::BAD_FORMAT) report_bad_format(spec);
    return result;
}

// walk_spec's visitor: the user gets what comes with its record.
class SpecVisitor final : public WalkVisitor {
  public:
    explicit SpecVisitor(WalkUser& user) : user_(user) {}
    WalkStep visit(const char*, const char* path, const FindRecord* entry, bool, int) override {
        return entry ? user_.file(path, entry->listed) : WalkStep::ENTER;
    }

  private:
    WalkUser& user_;
};

}  // namespace

WalkResult walk_spec(const char* spec, WalkFlags options, WalkUser& user) {
    SpecVisitor visit(user);
    return walk_from(visit, spec, (options & WALK_SPEC_MASK) | WALK_FULL_PATH, 0, true);
}

WalkResult walk_name(const char* path, WalkFlags options, WalkUser& user) {
    SpecVisitor visit(user);
    WalkFlags flags = (options & WALK_SPEC_MASK) | WALK_FULL_PATH;
    return walk_start(Walk{visit, path, flags, 0, nullptr, true});
}

WalkResult walk_tree(WalkVisitor& visit, const char* spec, WalkFlags flags, int32_t threshold) {
    return walk_from(visit, spec, flags, threshold, false);
}

WalkResult walk_dir(WalkVisitor& visit, const char* base, const char* dir, WalkFlags flags,
                    int32_t threshold, int depth, const char* pattern) {
    return walk_level(Walk{visit, base, flags, threshold, pattern, false}, dir, nullptr, depth);
}

int filter_entry(WalkFlags flags, int32_t threshold, const FindRecord* entry) {
    uint32_t a = entry->attributes;
    if ((a & ATTR_VOLUME_LABEL) && !(flags & WALK_WITH_LABELS)) return 0;
    if (a & (ATTR_DIRECTORY | ATTR_VOLUME_LABEL)) {
        if (flags & WALK_SKIP_DIRS) return 0;
    } else if (flags & WALK_SKIP_FILES) {
        return 0;
    }
    if (entry->modified < threshold) {
        if (flags & WALK_SKIP_OLDER) return 0;
    } else if (flags & WALK_SKIP_NEWER) {
        return 0;
    }
    return 1;
}

int lookup_entry(const char* path, FindRecord* record) {
    return lookup_at(nullptr, path, record);
}

int32_t modification_time(const char* path) {
    return stat_mtime(path);
}
