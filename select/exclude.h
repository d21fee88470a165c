// --exclude: the entries a scan passes over, by their name or their path as reported, and
// how often each pattern held, for the walk and inside disk images alike.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An entry that a walk passes over: a file is not handed on, a directory not entered.
struct ExcludePattern {
    std::string codes;      // compiled, folding case as the walk's own matching does
    bool by_path;           // held a separator: matched against the whole path, else the name
    bool directories_only;  // written with a trailing separator, as ignore files do
    std::string pattern;    // as written
};
// `pattern` compiled for the excludes; none when the compiler refuses it. A trailing
// separator is taken off and makes it hold for directories only; a pattern with a separator
// left is held against the path as reported and against it without a leading "./", so that
// 'cache/*' passes over ./cache/x when the scan starts at ".".
std::optional<ExcludePattern> compile_exclude(std::string_view pattern);

// The scan's excludes and their hits. Patterns are added before the scan starts; from then on
// the walk's calls come from the walking thread alone, the others from any thread.
class ExcludeMatcher {
  public:
    ExcludeMatcher() = default;
    ExcludeMatcher(ExcludeMatcher&&) = default;
    ExcludeMatcher& operator=(ExcludeMatcher&&) = default;

    void add(ExcludePattern p);
    bool empty() const { return patterns_.empty(); }
    size_t size() const { return patterns_.size(); }
    const ExcludePattern& pattern(size_t i) const { return patterns_[i]; }

    // Whether `path`, whose own name is `name`, is passed over; an empty name is held against
    // the path patterns only. For the walk: counts the hit of every pattern that matches, but
    // once passed over only those that never matched still need a look.
    bool walk_excluded(std::string_view name, std::string_view path, bool is_dir);
    // The same without counting (the listers' guess; a disk image's directories that another
    // reader child counts).
    bool holds(std::string_view name, std::string_view path, bool is_dir) const;
    // The same on any thread, for paths inside disk images: every pattern's hit counted apart,
    // atomically (elsewhere_hits).
    bool excluded_elsewhere(std::string_view name, std::string_view path, bool is_dir);

    // The walk's hits of all patterns together.
    uint64_t walk_hits() const;
    // Pattern i's hits counted by excluded_elsewhere, and `n` more of them counted in another
    // process (a reader child's).
    uint64_t elsewhere_hits(size_t i) const;
    void add_elsewhere(size_t i, uint64_t n);
    // Pattern i's hits of every kind: 0 when it matched nothing.
    uint64_t hits(size_t i) const { return walk_hits_[i] + elsewhere_hits(i); }

  private:
    std::vector<ExcludePattern> patterns_;
    std::vector<uint64_t> walk_hits_;
    std::unique_ptr<std::atomic<uint64_t>[]> elsewhere_;
};
