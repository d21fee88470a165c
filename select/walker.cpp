#include "select/walker.h"

#include <atomic>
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

// A MatchResult, or WALK_BAD_FORMAT for a pattern that cannot be used.
int match_entry(const char* pattern, const char* path) {
    if (pattern == nullptr) return LITERAL_MATCH;
    MatchResult r = match_path(pattern, path, 0);
    return r < 0 ? WALK_BAD_FORMAT : r;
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
    WalkVisitor visit;
    const char* base;
    WalkFlags flags;
    int32_t threshold;
    WalkUser user;
    const char* pattern;  // null: a name taken literally
    // Nothing reads the records' times or sizes, so listings may leave them out. Only
    // walk_spec sets it: its visitor looks at a record only to see whether it came, and it
    // passes no time filter on.
    bool records_unread;
};

// `listed`: the entry that a listing delivered as `dir`, null for a start path.
int walk_level(const Walk& w, const char* dir, const ListedEntry* listed, int depth);

// The visitor's result for a selected entry, or the stand-in for one that is not.
int visit_or_skip(const Walk& w, const char* path, const FindRecord* record, int match, int post,
                  int depth) {
    if (!selected(match)) return match == 0 ? 1 : 0;
    const FindRecord* lent = filter_entry(w.flags, w.threshold, record) ? record : nullptr;
    return w.visit(w.base, reported_path(w.base, path, w.flags), lent, w.user, post, depth);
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
// it when selected and walks it when it is a directory to enter. Returns a negative result
// that ends the walk, else 0; sets *failed when a path at or below the entry could not be
// looked into.
int walk_entry(const Walk& w, char* path, size_t name_at, FindRecord* entry, int depth,
               bool* failed) {
    size_t len = std::strlen(entry->name);
    if (name_at + len >= static_cast<size_t>(WALK_PATH_MAX)) {
        report_too_long(path, name_at, entry->name);
        *failed = true;
        return 0;
    }
    std::memcpy(path + name_at, entry->name, len + 1);
    if (!walk_settings.excludes.empty() &&
        walk_excluded(entry->name, path, (entry->attributes & ATTR_DIRECTORY) != 0))
        return 0;
    int r = match_entry(w.pattern, path);
    if (r < 0) return r;
    bool is_dir = (entry->attributes & ATTR_DIRECTORY) != 0;
    if ((w.flags & WALK_ALL_DIRS) && is_dir) r = MATCH_FULL | MATCH_INSIDE;
    if (selected(r) && !w.records_unread) entry->modified = stat_mtime_at(entry->listed, path);
    int result = visit_or_skip(w, path, entry, r, 0, depth);
    if (result < 0) return result;
    if (!is_dir || result != 0 || (w.flags & WALK_NO_RECURSE)) return 0;
    int sub = walk_level(w, path, entry->listed, depth + 1);
    if (sub == WALK_LIST_FAILED) {
        *failed = true;
        return 0;
    }
    return sub < 0 ? sub : 0;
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

int walk_level(const Walk& w, const char* dir, const ListedEntry* listed, int depth) {
    size_t n = std::strlen(dir);
    if (n >= static_cast<size_t>(WALK_PATH_MAX)) {  // only a start path can be this long
        report_cannot_open(dir, TOO_LONG);
        return WALK_LIST_FAILED;
    }

    FindRecord own;
    int dmatch = 0;
    bool found = lookup_at(listed, dir, &own) >= 0;
    if (found) {
        dmatch = match_entry(w.pattern, dir);
        if (dmatch < 0) return dmatch;
        bool is_dir = (own.attributes & ATTR_DIRECTORY) != 0;
        if ((w.flags & WALK_ALL_DIRS) && is_dir) dmatch = MATCH_FULL | MATCH_INSIDE;
        int result = 0;
        // A subdirectory was reported by its parent's listing already.
        if (depth == 0 || !is_dir) result = visit_or_skip(w, dir, &own, dmatch, 0, depth);
        if (result != 0 || !is_dir) return result < 0 ? result : 0;
    } else if (errno != ENOENT && errno != EINVAL) {
        // EINVAL goes on to the listing: a root has no entry of its own on some hosts.
        report_cannot_open(dir, find_error_text(errno));
        return WALK_LIST_FAILED;
    }

    // Heap, not stack: a deep tree would otherwise need a path buffer per level on the stack.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[LEVEL_BUFFER]);
    if (!buf) {
        report_cannot_open(dir, std::strerror(ENOMEM));
        return WALK_LIST_FAILED;
    }
    bool at_level = ends_level(dir, n);
    std::memcpy(buf.get(), dir, n);
    std::strcpy(buf.get() + n, at_level ? LIST_SUFFIX + 1 : LIST_SUFFIX);
    size_t name_at = at_level ? n : n + 1;

    FindRecord entry;
    // A subdirectory is listed through its entry in the listing above, never by its path.
    FindHandle h = find_first_at(listed, buf.get(), &entry, w.records_unread);
    if (h < 0) {
        if (errno == ENOENT) return 0;
        report_cannot_open(dir, find_error_text(errno));
        return WALK_LIST_FAILED;
    }
    note_directory_listed(dir);

    bool failed = false;  // some path below could not be looked into; the walk went on
    for (;;) {
        if (!is_dot_name(entry.name)) {
            int result = walk_entry(w, buf.get(), name_at, &entry, depth, &failed);
            if (result < 0) {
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
        return WALK_LIST_FAILED;
    }

    if (found && (w.flags & WALK_POST_ORDER)) {
        int result = visit_or_skip(w, dir, &own, dmatch, 1, depth);
        if (result < 0) return result;
    }
    return failed ? WALK_LIST_FAILED : 0;
}

// The reported path of a walk from "." begins "./", which no one types in a pattern.
static std::string_view without_dot(std::string_view path) {
    if (path.size() > 2 && path[0] == '.' && path[1] == SEP) path.remove_prefix(2);
    return path;
}

// Whether the exclude `p` holds for an entry: by its name, or by its path with or without
// the leading "./" (`bare`).
static bool exclude_holds(const ExcludePattern& p, std::string_view name, std::string_view path,
                          std::string_view bare) {
    if (p.by_path)
        return (match_compiled(p.codes, path, 0) & MATCH_FULL) ||
               (bare.size() != path.size() && (match_compiled(p.codes, bare, 0) & MATCH_FULL));
    return !name.empty() && (match_compiled(p.codes, name, 0) & MATCH_FULL);
}

#ifndef _WIN32
// Whether an exclude holds for the directory `path`, without counting the hit.
bool excluded_directory(std::string_view name, std::string_view path) {
    const std::string_view bare = without_dot(path);
    for (const ExcludePattern& p : walk_settings.excludes) {
        if (exclude_holds(p, name, path, bare)) return true;
    }
    return false;
}

// The listers' guess whether walk_entry enters the listed directory `path`: what it decides
// before it asks the visitor, which most walks' visitors leave to it.
bool would_enter(const void* context, const char* path, const char* name) {
    const Walk& w = *static_cast<const Walk*>(context);
    if ((w.flags & WALK_NO_RECURSE) || std::strlen(path) >= static_cast<size_t>(WALK_PATH_MAX))
        return false;
    if (!walk_settings.excludes.empty() && excluded_directory(name, path)) return false;
    if (w.flags & WALK_ALL_DIRS) return true;
    int r = match_entry(w.pattern, path);
    return r > 0;  // a level on the way to what the pattern names is entered too
}
#endif

// Whether a start path is a directory, for the excludes written for directories only.
bool start_is_directory(const char* path) {
    bool wanted = false;
    for (const ExcludePattern& p : walk_settings.excludes) wanted = wanted || p.directories_only;
    if (!wanted) return false;
    FindRecord record;
    return find_entry(path, &record) >= 0 && (record.attributes & ATTR_DIRECTORY) != 0;
}

// The walk from its start path, unless an exclusion names the start.
int walk_start(const Walk& w) {
    // "." and ".." are no names of their own: --exclude '.*' must not end every walk from ".".
    std::string_view name = own_name(w.base);
    if (name == "." || name == "..") name = {};
    if (!walk_settings.excludes.empty() && walk_excluded(name, w.base, start_is_directory(w.base)))
        return 0;
#ifndef _WIN32
    find_read_ahead_rule = ReadAheadRule{would_enter, &w};
    int result = walk_level(w, w.base, nullptr, 0);
    find_read_ahead_rule = ReadAheadRule{};
    return result;
#else
    return walk_level(w, w.base, nullptr, 0);
#endif
}

// walk_tree with the choice of lean listings, which walk_spec alone may make.
int walk_from(WalkVisitor visit, const char* spec, WalkFlags flags, int32_t threshold,
              WalkUser user, bool records_unread) {
    std::optional<std::string> prefix = split_fixed_prefix(spec);
    int result;
    if (!prefix) {
        result = WALK_BAD_FORMAT;
    } else if (!prefix->empty()) {
        const char* start = prefix->c_str();
        result = walk_start(Walk{visit, start, flags, threshold, user, spec, records_unread});
    } else {
        // A pattern is not a path: the composed one may be longer than any path it can match.
        std::string pattern = std::string(".") + SEP + spec;
        result =
            walk_start(Walk{visit, ".", flags, threshold, user, pattern.c_str(), records_unread});
    }
    if (result == WALK_BAD_FORMAT) report_bad_format(spec);
    return result;
}

}  // namespace

std::optional<ExcludePattern> compile_exclude(std::string_view pattern) {
    const std::string written(pattern);
    bool directories_only = false;
    while (pattern.size() > 1 && is_separator(pattern.back())) {
        pattern.remove_suffix(1);
        directories_only = true;
    }
    std::optional<std::string> codes = compile_pattern(pattern, 0);
    if (!codes) return std::nullopt;
    const bool by_path = pattern.find_first_of(WINDOWS_PATHS ? "\\/" : "/") != pattern.npos;
    return ExcludePattern{std::move(*codes), by_path, directories_only, 0, written};
}

bool walk_excluded(std::string_view name, std::string_view path, bool is_dir) {
    const std::string_view bare = without_dot(path);
    bool excluded = false;
    for (ExcludePattern& p : walk_settings.excludes) {
        // Once passed over, only the patterns that never matched still need a look.
        if (excluded && p.hits != 0) continue;
        if (p.directories_only && !is_dir) continue;
        const bool match = exclude_holds(p, name, path, bare);
        if (match) {
            ++p.hits;
            excluded = true;
        }
    }
    return excluded;
}

namespace {
std::unique_ptr<std::atomic<uint64_t>[]> elsewhere_hits;
}  // namespace

void walk_excluded_elsewhere_start() {
    elsewhere_hits.reset(new std::atomic<uint64_t>[walk_settings.excludes.size()]());
}

uint64_t walk_excluded_elsewhere(size_t i) {
    return elsewhere_hits ? elsewhere_hits[i].load(std::memory_order_relaxed) : 0;
}

void walk_excluded_elsewhere_add(size_t i, uint64_t n) {
    if (elsewhere_hits && i < walk_settings.excludes.size())
        elsewhere_hits[i].fetch_add(n, std::memory_order_relaxed);
}

bool walk_excluded_uncounted(std::string_view name, std::string_view path, bool is_dir) {
    bool excluded = false;
    for (size_t i = 0; i < walk_settings.excludes.size(); ++i) {
        const ExcludePattern& p = walk_settings.excludes[i];
        if (p.directories_only && !is_dir) continue;
        if (p.by_path ? (match_compiled(p.codes, path, 0) & MATCH_FULL) != 0
                      : !name.empty() && (match_compiled(p.codes, name, 0) & MATCH_FULL) != 0) {
            if (elsewhere_hits) elsewhere_hits[i].fetch_add(1, std::memory_order_relaxed);
            excluded = true;
        }
    }
    return excluded;
}

uint64_t walk_excluded_count() {
    uint64_t n = 0;
    for (const ExcludePattern& p : walk_settings.excludes) n += p.hits;
    return n;
}

int walk_spec(const char* spec, WalkFlags options, WalkUser user) {
    return walk_from(walk_spec_visitor, spec, (options & WALK_SPEC_MASK) | WALK_FULL_PATH, 0, user,
                     true);
}

int walk_name(const char* path, WalkFlags options, WalkUser user) {
    WalkFlags flags = (options & WALK_SPEC_MASK) | WALK_FULL_PATH;
    return walk_start(Walk{walk_spec_visitor, path, flags, 0, user, nullptr, true});
}

int walk_spec_visitor(const char*, const char* path, const FindRecord* entry, WalkUser user, int,
                      int) {
    return entry ? user(path, entry->listed) : 0;
}

int walk_tree(WalkVisitor visit, const char* spec, WalkFlags flags, int32_t threshold,
              WalkUser user) {
    return walk_from(visit, spec, flags, threshold, user, false);
}

int walk_dir(WalkVisitor visit, const char* base, const char* dir, WalkFlags flags,
             int32_t threshold, WalkUser user, int depth, const char* pattern) {
    return walk_level(Walk{visit, base, flags, threshold, user, pattern, false}, dir, nullptr,
                      depth);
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
