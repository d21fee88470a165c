#include "select/pattern.h"

#include <array>
#include <new>
#include <utility>
#include <vector>

namespace {

using Byte = unsigned char;

constexpr Byte ANY_RUN = PAT_ANY_RUN;
constexpr Byte ANY_LEVELS = PAT_ANY_LEVELS;
constexpr Byte ANY_CHAR = PAT_ANY_CHAR;

// Results are kept in one byte: the three match bits, and ERR standing for MATCH_ERROR.
// ORing bytes then mirrors ORing the ints, since MATCH_ERROR sets no bit below 0x100.
constexpr uint8_t ERR = 0x80;
constexpr uint8_t STOP = MATCH_FULL | ERR;  // a search ends as soon as one of these is found
// Not a result: run() stopped at a star code and left the lookup to its caller.
constexpr uint8_t AT_STAR = 0x40;

// Enough for any compiled pattern: at most MAX_PATTERN_CODES + 2 codes.
constexpr size_t CODE_BUFFER = MAX_PATTERN_CODES + 8;

inline Byte fold(Byte b) {
    return (b >= 'a' && b <= 'z') ? Byte(b - 0x20) : b;
}

inline bool is_star(Byte c) {
    return c == ANY_RUN || c == ANY_LEVELS;
}

int to_int(uint8_t v) {
    return (v & ERR) ? (MATCH_ERROR | (v & 0x07)) : v;
}

struct Subject {
    const Byte* codes;
    size_t m;
    const Byte* path;
    size_t n;
    bool fold_path;  // compare the path's letters as capitals
    Byte sep;
    bool windows;  // the colon ends a drive name

    bool ends_level(Byte b) const { return b == sep || (windows && b == ':'); }
    Byte at(size_t j) const { return fold_path ? fold(path[j]) : path[j]; }
};

// A row holds the result of matching from one star code, for every path position from j0
// on and both values of "the previous byte ends a level".
struct Row {
    uint8_t* v;
    size_t j0;
    uint8_t& at(size_t j, bool f) const { return v[(j - j0) * 2 + f]; }
};

// Follows literals and '?' from code i and path position j, with f telling whether the
// previous byte ends a level. Returns the result, or AT_STAR with *sj and *sf set when it
// reaches a star code, whose result depends on the rest of the path.
uint8_t run(const Subject& s, size_t i, size_t j, bool f, size_t* sj, bool* sf) {
    for (;;) {
        if (i == s.m) {
            if (j == s.n) return MATCH_FULL;
            return (s.path[j] == s.sep || f) ? MATCH_INSIDE : 0;
        }
        const Byte code = s.codes[i];
        if (j == s.n) {
            if (is_star(code)) break;
            if (code >= 0x20 || code == ANY_CHAR) {
                return (f || code == s.sep) ? MATCH_DESCEND : 0;
            }
            return ERR;
        }
        const Byte b = s.at(j);
        if (code >= 0x20) {
            if (code != b) return 0;
            f = s.ends_level(code);
        } else if (is_star(code)) {
            break;
        } else if (b == s.sep) {
            return 0;
        } else if (code == ANY_CHAR) {
            if (s.windows && b == ':') return 0;
            f = false;
        } else {
            return ERR;
        }
        ++i;
        ++j;
    }
    *sj = j;
    *sf = f;
    return AT_STAR;
}

uint8_t run_to(const Subject& s, size_t i, size_t j, bool f, const Row& next) {
    size_t sj;
    bool sf;
    const uint8_t v = run(s, i, j, f, &sj, &sf);
    return v == AT_STAR ? next.at(sj, sf) : v;
}

// Fills the row of the star code at k, using the row of the next star code (unused when
// there is none). Positions are taken from the end, so that every result a position needs
// from its own row is already there.
void fill_row(const Subject& s, size_t k, const Row& cur, const Row& next) {
    const size_t i = k + 1;
    // Whether the previous byte ends a level matters to the rest only before its first step.
    const bool first_step_ignores_f = i < s.m && !is_star(s.codes[i]);
    // Most positions fail on the literal that follows the star: settle those here.
    const int literal = (i < s.m && s.codes[i] >= 0x20) ? s.codes[i] : -1;
    auto rest = [&](size_t j, bool f) -> uint8_t {
        if (literal >= 0 && s.at(j) != literal) return 0;
        return run_to(s, i, j, f, next);
    };
    const uint8_t tail = run_to(s, i, s.n, true, next);

    if (s.codes[k] == ANY_RUN) {
        cur.at(s.n, false) = run_to(s, i, s.n, false, next);
        cur.at(s.n, true) = MATCH_DESCEND | tail;
        for (size_t j = s.n; j-- > cur.j0;) {
            const uint8_t r1 = rest(j, true);
            const uint8_t r0 = first_step_ignores_f ? r1 : rest(j, false);
            // The run grows by the byte at j unless that byte ends the level.
            const uint8_t longer = s.ends_level(s.path[j]) ? 0 : cur.at(j + 1, false);
            cur.at(j, false) = (r0 & STOP) ? r0 : r0 | longer;
            cur.at(j, true) = (r1 & STOP) ? r1 : r1 | longer;
        }
        return;
    }

    // A double star: tries the rest at the start of this level and of every deeper one.
    cur.at(s.n, false) = cur.at(s.n, true) = MATCH_DESCEND | tail;
    size_t next_sep = s.n;  // the first separator after j, or the end
    for (size_t j = s.n; j-- > cur.j0;) {
        if (s.path[j] == s.sep) {
            // A separator is a boundary whatever precedes it; runs of them are skipped.
            cur.at(j, false) = cur.at(j, true) = cur.at(j + 1, true);
            next_sep = j;
            continue;
        }
        cur.at(j, false) = 0;  // not at a level boundary
        const uint8_t r = rest(j, true);
        uint8_t deeper = next_sep == s.n ? (MATCH_DESCEND | tail) : cur.at(next_sep, true);
        cur.at(j, true) = (r & STOP) ? r : r | deeper;
    }
}

// The matcher proper. Only at a star code can one path position be reached in more than one
// way, so only star codes get rows, and only from the path position where the first is met.
int match_subject(const Subject& s, bool f0) {
    size_t j0;
    bool f_at;
    const uint8_t first = run(s, 0, 0, f0, &j0, &f_at);
    if (first != AT_STAR) return to_int(first);

    size_t k0 = 0;
    while (!is_star(s.codes[k0])) ++k0;

    const size_t width = (s.n - j0 + 1) * 2;
    std::array<uint8_t, 1024> local;
    std::vector<uint8_t> heap;
    uint8_t* store = local.data();
    if (width * 2 > local.size()) {
        try {
            heap.resize(width * 2);
        } catch (const std::bad_alloc&) {
            return MATCH_ERROR;
        }
        store = heap.data();
    }
    Row cur{store, j0};
    Row next{store + width, j0};
    for (size_t k = s.m; k-- > k0;) {
        if (!is_star(s.codes[k])) continue;
        std::swap(cur, next);
        fill_row(s, k, cur, next);
    }
    return to_int(cur.at(j0, f_at));
}

Subject make_subject(std::string_view codes, std::string_view path, bool fold_path,
                     PathSyntax syntax) {
    const bool windows = syntax == PathSyntax::WINDOWS;
    return Subject{reinterpret_cast<const Byte*>(codes.data()),
                   codes.size(),
                   reinterpret_cast<const Byte*>(path.data()),
                   path.size(),
                   fold_path,
                   Byte(windows ? '\\' : '/'),
                   windows};
}

MatchResult match_folding(std::string_view codes, std::string_view path, int exact_case,
                          PathSyntax syntax) {
    bool f0 = true;
    // A Windows path naming a drive does not start at a level boundary.
    if (syntax == PathSyntax::WINDOWS && path.find(':') != std::string_view::npos) f0 = false;
    // Folding as we compare gives the same result as matching an upper_copy of the path.
    const int r = match_subject(make_subject(codes, path, exact_case == 0, syntax), f0);
    return r < 0 ? MATCH_ERROR : r;
}

// Writes the codes of `pattern` into out (CODE_BUFFER bytes); their number, or -1.
int compile_into(std::string_view pattern, int exact_case, Byte* out) {
    size_t written = 0;  // codes written, counting the double stars merged away
    size_t len = 0;
    auto emit = [&](Byte code) {
        ++written;
        // Adjacent double stars mean no more than one.
        if (code == ANY_LEVELS && len > 0 && out[len - 1] == ANY_LEVELS) return;
        out[len++] = code;
    };
    const size_t size = pattern.size();
    for (size_t i = 0; i < size;) {
        if (written > size_t(MAX_PATTERN_CODES)) return -1;
        const Byte b = Byte(pattern[i]);
        if (b < 0x20) return -1;
        if (b == '*') {
            if (i + 1 < size && pattern[i + 1] == '*') {
                if (i + 3 < size && pattern[i + 2] == '*' && pattern[i + 3] == '*') {
                    emit(ANY_RUN);
                    emit(ANY_LEVELS);
                    i += 4;
                } else {
                    emit(ANY_LEVELS);
                    i += 2;
                }
            } else {
                emit(ANY_RUN);
                ++i;
            }
        } else if (b == '?') {
            emit(ANY_CHAR);
            ++i;
        } else {
            emit(exact_case == 0 ? fold(b) : b);
            ++i;
        }
    }
    return int(len);
}

}  // namespace

std::optional<std::string> split_fixed_prefix(std::string_view spec, PathSyntax syntax) {
    const bool windows = syntax == PathSyntax::WINDOWS;
    const char sep = windows ? '\\' : '/';
    size_t start = 0;
    if (windows) {
        const size_t colon = spec.rfind(':');
        if (colon != std::string_view::npos) start = colon + 1;
    }
    size_t cut = start;
    while (cut < spec.size() && spec[cut] == sep) ++cut;
    size_t i = cut;
    for (; i < spec.size(); ++i) {
        const Byte b = Byte(spec[i]);
        if (b < 0x20) return std::nullopt;
        if (b == '*' || b == '?') break;
        // A doubled separator stays whole: the cut goes after it.
        if (b == Byte(sep)) cut = spec[i - 1] == sep ? i + 1 : i;
    }
    if (i == spec.size()) cut = spec.size();
    return copy_prefix(spec, ptrdiff_t(cut));
}

std::optional<std::string> compile_pattern(std::string_view pattern, int exact_case) {
    Byte codes[CODE_BUFFER];
    const int len = compile_into(pattern, exact_case, codes);
    if (len < 0) return std::nullopt;
    return copy_prefix(std::string_view(reinterpret_cast<const char*>(codes), size_t(len)), -1);
}

MatchResult match_path(std::string_view pattern, std::string_view path, int exact_case,
                       PathSyntax syntax) {
    Byte codes[CODE_BUFFER];
    const int len = compile_into(pattern, exact_case, codes);
    if (len < 0) return -1;
    return match_folding(std::string_view(reinterpret_cast<const char*>(codes), size_t(len)), path,
                         exact_case, syntax);
}

MatchResult match_compiled(std::string_view codes, std::string_view path, int exact_case,
                           PathSyntax syntax) {
    return match_folding(codes, path, exact_case, syntax);
}

int match_codes(std::string_view codes, std::string_view path, char prev_char, PathSyntax syntax) {
    const Subject s = make_subject(codes, path, false, syntax);
    return match_subject(s, s.ends_level(Byte(prev_char)));
}

std::optional<std::string> copy_prefix(std::string_view s, ptrdiff_t n) {
    if (n >= 0 && size_t(n) < s.size()) s = s.substr(0, size_t(n));
    try {
        return std::string(s);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<std::string> upper_copy(std::string_view s) {
    std::optional<std::string> copy = copy_prefix(s, -1);
    if (copy) {
        for (char& c : *copy) c = char(fold(Byte(c)));
    }
    return copy;
}
