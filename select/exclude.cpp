/*
 * Compiles exclude patterns and tests entries against them, counting hits in two separate sets.
 * compile_exclude settles once whether a pattern is held against names or paths, and the three
 * tests of ExcludeMatcher share that choice through exclude_holds. The walk's counts are plain
 * integers for one thread, while those from elsewhere are atomics. Both run parallel to the
 * patterns, index for index.
 */
#include "select/exclude.h"

#include "select/pattern.h"

namespace {

// The reported path of a walk from "." begins "./", which no one types in a pattern.
std::string_view without_dot(std::string_view path) {
    // A path of just "./" stays whole, so the result is never empty unless the path was.
    if (path.size() > 2 && path[0] == '.' && is_separator(path[1])) path.remove_prefix(2);
    return path;
}

// Whether the exclude `p` holds for an entry: by its name, or by its path with or without
// the leading "./" (`bare`).
bool exclude_holds(const ExcludePattern& p, std::string_view name, std::string_view path,
                   std::string_view bare) {
    if (p.by_path)
        return (match_compiled(p.codes, path, 0) & MATCH_FULL) ||
               (bare.size() != path.size() && (match_compiled(p.codes, bare, 0) & MATCH_FULL));
    return !name.empty() && (match_compiled(p.codes, name, 0) & MATCH_FULL);
}

}  // namespace

std::optional<ExcludePattern> compile_exclude(std::string_view pattern) {
    const std::string written(pattern);
    bool directories_only = false;
    // The size test keeps a lone "/" as a path pattern; "build//" becomes "build", matched by name
    // and for directories only.
    while (pattern.size() > 1 && is_separator(pattern.back())) {
        pattern.remove_suffix(1);
        directories_only = true;
    }
    std::optional<std::string> codes = compile_pattern(pattern, 0);
    if (!codes) return std::nullopt;
    const bool by_path =
        pattern.find_first_of(HOST_SYNTAX == PathSyntax::WINDOWS ? "\\/" : "/") != pattern.npos;
    return ExcludePattern{std::move(*codes), by_path, directories_only, written};
}

void ExcludeMatcher::add(ExcludePattern p) {
    patterns_.push_back(std::move(p));
    walk_hits_.push_back(0);
    // Atomics cannot be moved, so a new zeroed array replaces the old one: adding a pattern drops
    // the counts made elsewhere so far.
    elsewhere_.reset(new std::atomic<uint64_t>[patterns_.size()]());
}

bool ExcludeMatcher::walk_excluded(std::string_view name, std::string_view path, bool is_dir) {
    const std::string_view bare = without_dot(path);
    bool excluded = false;
    for (size_t i = 0; i < patterns_.size(); ++i) {
        const ExcludePattern& p = patterns_[i];
        // Keeps zero against nonzero exact, not the totals: if "*.o" and "a*" both match a.o, the
        // first a.o counts for both, the second only for "*.o".
        if (excluded && walk_hits_[i] != 0) continue;
        if (p.directories_only && !is_dir) continue;
        if (exclude_holds(p, name, path, bare)) {
            ++walk_hits_[i];
            excluded = true;
        }
    }
    return excluded;
}

bool ExcludeMatcher::holds(std::string_view name, std::string_view path, bool is_dir) const {
    const std::string_view bare = without_dot(path);
    // Nothing is counted, so the first match settles it.
    for (const ExcludePattern& p : patterns_)
        if ((is_dir || !p.directories_only) && exclude_holds(p, name, path, bare)) return true;
    return false;
}

bool ExcludeMatcher::excluded_elsewhere(std::string_view name, std::string_view path, bool is_dir) {
    const std::string_view bare = without_dot(path);
    bool excluded = false;
    for (size_t i = 0; i < patterns_.size(); ++i) {
        const ExcludePattern& p = patterns_[i];
        if (p.directories_only && !is_dir) continue;
        if (exclude_holds(p, name, path, bare)) {
            // Relaxed order is enough for a bare count that publishes no other data.
            elsewhere_[i].fetch_add(1, std::memory_order_relaxed);
            excluded = true;
        }
    }
    return excluded;
}

uint64_t ExcludeMatcher::walk_hits() const {
    uint64_t n = 0;
    // A sum over patterns, so an entry that two of them matched can count twice.
    for (uint64_t h : walk_hits_) n += h;
    return n;
}

uint64_t ExcludeMatcher::elsewhere_hits(size_t i) const {
    return elsewhere_[i].load(std::memory_order_relaxed);
}

void ExcludeMatcher::add_elsewhere(size_t i, uint64_t n) {
    if (i < patterns_.size()) elsewhere_[i].fetch_add(n, std::memory_order_relaxed);
}
