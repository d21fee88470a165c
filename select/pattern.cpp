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
constexpr Byte FIRST_LITERAL = PAT_FIRST_LITERAL;

// Results are kept in one byte: the three match bits, and ERR standing for MATCH_ERROR.
// ORing bytes then mirrors ORing the ints, since MATCH_ERROR sets no bit below 0x100.
constexpr uint8_t ERR = 0x80;
constexpr uint8_t MATCH_BITS = MATCH_FULL | MATCH_DESCEND | MATCH_INSIDE;
constexpr uint8_t STOP = MATCH_FULL | ERR;  // a search ends as soon as one of these is found
// Not a result: match_to_star() stopped at a star code and left the lookup to its caller.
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
    return (v & ERR) ? (MATCH_ERROR | (v & MATCH_BITS)) : v;
}

// One match: the codes and the path, and how the path's syntax reads them.
struct Subject {
    const Byte* codes;
    size_t code_count;
    const Byte* path;
    size_t path_len;
    bool fold_path;  // compare the path's letters as capitals
    Byte sep;
    bool windows;  // the colon ends a drive name

    bool ends_level(Byte b) const { return b == sep || (windows && b == ':'); }
    Byte at(size_t pos) const { return fold_path ? fold(path[pos]) : path[pos]; }
};

// Every match state below carries `prev_ends_level`: whether the byte before the path
// position is a separator (or a drive colon), which is what decides whether a level starts
// there. A path starts after a separator, unless it is a Windows path naming a drive.

// A row holds the result of matching from one star code, for every path position from
// `first` on and both values of prev_ends_level.
struct Row {
    uint8_t* v;
    size_t first;
    uint8_t& at(size_t pos, bool prev_ends_level) const {
        return v[(pos - first) * 2 + prev_ends_level];
    }
};

// Follows literals and '?' from code_pos and path_pos. Returns the result, or AT_STAR with
// *star_pos and *star_prev_ends_level set when it reaches a star code, whose result depends
// on the rest of the path.
uint8_t match_to_star(const Subject& s, size_t code_pos, size_t path_pos, bool prev_ends_level,
                      size_t* star_pos, bool* star_prev_ends_level) {
    for (;;) {
        if (code_pos == s.code_count) {
            if (path_pos == s.path_len) return MATCH_FULL;
            return (s.path[path_pos] == s.sep || prev_ends_level) ? MATCH_INSIDE : 0;
        }
        const Byte code = s.codes[code_pos];
        if (path_pos == s.path_len) {
            if (is_star(code)) break;
            if (code >= FIRST_LITERAL || code == ANY_CHAR) {
                return (prev_ends_level || code == s.sep) ? MATCH_DESCEND : 0;
            }
            return ERR;
        }
        const Byte b = s.at(path_pos);
        if (code >= FIRST_LITERAL) {
            if (code != b) return 0;
            prev_ends_level = s.ends_level(code);
        } else if (is_star(code)) {
            break;
        } else if (b == s.sep) {
            return 0;
        } else if (code == ANY_CHAR) {
            if (s.windows && b == ':') return 0;
            prev_ends_level = false;
        } else {
            return ERR;
        }
        ++code_pos;
        ++path_pos;
    }
    *star_pos = path_pos;
    *star_prev_ends_level = prev_ends_level;
    return AT_STAR;
}

// match_to_star, taking the result at the next star code from its row.
uint8_t match_via(const Subject& s, size_t code_pos, size_t path_pos, bool prev_ends_level,
                  const Row& next) {
    size_t star_pos;
    bool star_prev_ends_level;
    const uint8_t v =
        match_to_star(s, code_pos, path_pos, prev_ends_level, &star_pos, &star_prev_ends_level);
    return v == AT_STAR ? next.at(star_pos, star_prev_ends_level) : v;
}

// Fills the row of the star code at star_code, using the row of the next star code (unused
// when there is none). Positions are taken from the end, so that every result a position
// needs from its own row is already there.
void fill_row(const Subject& s, size_t star_code, const Row& cur, const Row& next) {
    const size_t rest_pos = star_code + 1;  // the codes after the star
    // Short of the path's end, a literal or '?' reads a byte and replaces prev_ends_level
    // before anything looks at it; only an empty rest or another star reads it.
    const bool rest_ignores_prev = rest_pos < s.code_count && !is_star(s.codes[rest_pos]);
    // Most positions fail on the literal that follows the star: settle those here.
    const int literal =
        (rest_pos < s.code_count && s.codes[rest_pos] >= FIRST_LITERAL) ? s.codes[rest_pos] : -1;
    auto rest = [&](size_t pos, bool prev_ends_level) -> uint8_t {
        if (literal >= 0 && s.at(pos) != literal) return 0;
        return match_via(s, rest_pos, pos, prev_ends_level, next);
    };
    const uint8_t tail = match_via(s, rest_pos, s.path_len, true, next);

    if (s.codes[star_code] == ANY_RUN) {
        cur.at(s.path_len, false) = match_via(s, rest_pos, s.path_len, false, next);
        cur.at(s.path_len, true) = MATCH_DESCEND | tail;
        for (size_t pos = s.path_len; pos-- > cur.first;) {
            const uint8_t after_level = rest(pos, true);
            const uint8_t inside_level = rest_ignores_prev ? after_level : rest(pos, false);
            // The run grows by the byte at pos unless that byte ends the level.
            const uint8_t longer = s.ends_level(s.path[pos]) ? 0 : cur.at(pos + 1, false);
            cur.at(pos, false) = (inside_level & STOP) ? inside_level : inside_level | longer;
            cur.at(pos, true) = (after_level & STOP) ? after_level : after_level | longer;
        }
        return;
    }

    // A double star: tries the rest at the start of this level and of every deeper one.
    cur.at(s.path_len, false) = cur.at(s.path_len, true) = MATCH_DESCEND | tail;
    size_t next_sep = s.path_len;  // the first separator after pos, or the end
    for (size_t pos = s.path_len; pos-- > cur.first;) {
        if (s.path[pos] == s.sep) {
            // A separator is a boundary whatever precedes it; runs of them are skipped.
            cur.at(pos, false) = cur.at(pos, true) = cur.at(pos + 1, true);
            next_sep = pos;
            continue;
        }
        cur.at(pos, false) = 0;  // not at a level boundary
        const uint8_t r = rest(pos, true);
        uint8_t deeper = next_sep == s.path_len ? (MATCH_DESCEND | tail) : cur.at(next_sep, true);
        cur.at(pos, true) = (r & STOP) ? r : r | deeper;
    }
}

// The matcher proper. Only at a star code can one path position be reached in more than one
// way, so only star codes get rows, and only from the path position where the first is met.
int match_subject(const Subject& s, bool prev_ends_level) {
    size_t star_pos;
    bool star_prev_ends_level;
    const uint8_t first = match_to_star(s, 0, 0, prev_ends_level, &star_pos, &star_prev_ends_level);
    if (first != AT_STAR) return to_int(first);

    size_t first_star = 0;
    while (!is_star(s.codes[first_star])) ++first_star;

    const size_t width = (s.path_len - star_pos + 1) * 2;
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
    Row cur{store, star_pos};
    Row next{store + width, star_pos};
    for (size_t k = s.code_count; k-- > first_star;) {
        if (!is_star(s.codes[k])) continue;
        std::swap(cur, next);
        fill_row(s, k, cur, next);
    }
    return to_int(cur.at(star_pos, star_prev_ends_level));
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

// Windows reads '/' as the backslash, in the codes and in the path alike: `s` with each '/'
// turned into one, in `local` when it fits and in `heap` when not. *failed is set when memory
// runs out.
template <size_t N>
std::string_view backslashed(std::string_view s, std::array<char, N>& local, std::string& heap,
                             bool* failed) {
    if (s.find('/') == std::string_view::npos) return s;
    char* out = local.data();
    if (s.size() > N) {
        try {
            heap.resize(s.size());
        } catch (const std::bad_alloc&) {
            *failed = true;
            return {};
        }
        out = heap.data();
    }
    for (size_t i = 0; i < s.size(); ++i) out[i] = s[i] == '/' ? '\\' : s[i];
    return std::string_view(out, s.size());
}

// The matcher proper over Windows codes or a path that hold a '/'.
[[gnu::noinline]] int match_backslashed(std::string_view codes, std::string_view path,
                                        bool fold_path, bool prev_ends_level) {
    std::array<char, CODE_BUFFER> local_codes;
    std::array<char, 1024> local_path;
    std::string heap_codes, heap_path;
    bool failed = false;
    codes = backslashed(codes, local_codes, heap_codes, &failed);
    path = backslashed(path, local_path, heap_path, &failed);
    if (failed) return MATCH_ERROR;
    return match_subject(make_subject(codes, path, fold_path, PathSyntax::WINDOWS),
                         prev_ends_level);
}

// The matcher proper over `codes` and `path` as `syntax` reads them: the bytes compared as
// they are, once no '/' is left to read as a backslash.
int match_read(std::string_view codes, std::string_view path, bool fold_path, PathSyntax syntax,
               bool prev_ends_level) {
    if (syntax == PathSyntax::WINDOWS &&
        (codes.find('/') != std::string_view::npos || path.find('/') != std::string_view::npos))
        return match_backslashed(codes, path, fold_path, prev_ends_level);
    return match_subject(make_subject(codes, path, fold_path, syntax), prev_ends_level);
}

MatchResult match_folding(std::string_view codes, std::string_view path, int exact_case,
                          PathSyntax syntax) {
    bool prev_ends_level = true;
    // A Windows path naming a drive does not start at a level boundary.
    if (syntax == PathSyntax::WINDOWS && path.find(':') != std::string_view::npos)
        prev_ends_level = false;
    // Folding as we compare gives the same result as matching an upper_copy of the path.
    const int r = match_read(codes, path, exact_case == 0, syntax, prev_ends_level);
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
        if (b < FIRST_LITERAL) return -1;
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
    auto sep = [syntax](char c) { return is_separator(c, syntax); };
    size_t start = 0;
    if (windows) {
        const size_t colon = spec.rfind(':');
        if (colon != std::string_view::npos) start = colon + 1;
    }
    size_t cut = start;
    while (cut < spec.size() && sep(spec[cut])) ++cut;
    size_t i = cut;
    for (; i < spec.size(); ++i) {
        const Byte b = Byte(spec[i]);
        if (b < FIRST_LITERAL) return std::nullopt;
        if (b == '*' || b == '?') break;
        // A doubled separator stays whole: the cut goes after it.
        if (sep(char(b))) cut = sep(spec[i - 1]) ? i + 1 : i;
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
    const bool prev_ends_level =
        is_separator(prev_char, syntax) || (syntax == PathSyntax::WINDOWS && prev_char == ':');
    return match_read(codes, path, false, syntax, prev_ends_level);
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
