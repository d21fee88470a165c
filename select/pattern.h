// Wildcard patterns: the fixed start prefix of a file specification, the pattern compiler
// and the matcher that tells how a path stands to a pattern.
//
// '*' matches within one level, '?' one byte, and a double star any number of whole levels.
// Two path syntaxes: Windows (backslash and '/' separate levels, each read as the other, as
// the system reads them; a colon ends a drive name) and Linux ('/' separates levels; ':' is
// an ordinary byte and the start of a path always follows a separator). Letters fold to
// capitals in both unless `exact_case` is non-zero; bytes from 0x80 up never fold.
//
// Strings are byte strings of explicit length; a NUL inside is just a byte below 0x20.
// Every function is reentrant and keeps no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class PathSyntax : uint8_t { WINDOWS, LINUX };

#ifdef _WIN32
inline constexpr PathSyntax HOST_SYNTAX = PathSyntax::WINDOWS;
#else
inline constexpr PathSyntax HOST_SYNTAX = PathSyntax::LINUX;
#endif

// Whether `c` separates levels of a path: '/' in both syntaxes, the backslash in Windows'.
inline constexpr bool is_separator(char c, PathSyntax syntax = HOST_SYNTAX) {
    return c == '/' || (syntax == PathSyntax::WINDOWS && c == '\\');
}

// Codes of a compiled pattern; every byte from PAT_FIRST_LITERAL up is a literal.
inline constexpr char PAT_FIRST_LITERAL = 0x20;
inline constexpr char PAT_ANY_RUN = 0x01;     // '*': bytes within one level
inline constexpr char PAT_ANY_LEVELS = 0x04;  // two '*' in a row: whole levels
inline constexpr char PAT_ANY_CHAR = 0x11;    // '?': one byte that ends no level

// compile_pattern gives up when more than this many codes stand before an element, so
// compiled patterns hold at most MAX_PATTERN_CODES + 2 codes.
inline constexpr int MAX_PATTERN_CODES = 512;

// Result of match_path: the bits below ORed over every way tried, -1 for a pattern that
// does not compile, or MATCH_ERROR.
using MatchResult = int;
inline constexpr MatchResult MATCH_FULL = 0x01;     // the whole path matches the whole pattern
inline constexpr MatchResult MATCH_DESCEND = 0x02;  // paths below this one can match
inline constexpr MatchResult MATCH_INSIDE = 0x04;   // the path lies inside what the pattern names
inline constexpr MatchResult MATCH_ERROR = -256;

// Strings come back as owned values; std::nullopt is "none".

// The wildcard-free leading part of `spec` that a walk starts from: it ends before the last
// single separator ahead of the first wildcard, keeps a drive name with its colon and the
// separators after it (Windows), and is all of `spec` when there is no wildcard. None when
// a byte below 0x20 stands between the last colon (Windows) and the first wildcard.
std::optional<std::string> split_fixed_prefix(std::string_view spec,
                                              PathSyntax syntax = HOST_SYNTAX);

// Pattern text to codes; none for a byte below 0x20 anywhere or more than MAX_PATTERN_CODES
// codes ahead of an element. `exact_case` 0 folds a-z to capitals.
std::optional<std::string> compile_pattern(std::string_view pattern, int exact_case);

// Compiles `pattern` and matches `path` against it: a MatchResult, -1 when the pattern does
// not compile. Makes no heap allocation for paths of ordinary length.
MatchResult match_path(std::string_view pattern, std::string_view path, int exact_case,
                       PathSyntax syntax = HOST_SYNTAX);

// Matches `path` against compiled codes; `exact_case` 0 folds the path's letters. A
// Windows path holding a colon anywhere does not start at a level boundary. MATCH_ERROR
// when the codes hold an unknown code.
MatchResult match_compiled(std::string_view codes, std::string_view path, int exact_case,
                           PathSyntax syntax = HOST_SYNTAX);

// The matching step over codes and an already folded path, starting after `prev_char`
// (0 for nothing): the result bits, or a negative value (MATCH_ERROR ORed with the bits
// found before) for an unknown code. Remembers results by code position, path position and
// whether `prev_char` ends a level, so its time is bounded by codes times path length and
// its stack use does not grow with either.
int match_codes(std::string_view codes, std::string_view path, char prev_char,
                PathSyntax syntax = HOST_SYNTAX);

// The first n bytes of s (all of s when n is negative or beyond its end).
std::optional<std::string> copy_prefix(std::string_view s, ptrdiff_t n);

// A copy of s with a-z turned into capitals; other bytes, 0x80 up included, unchanged.
std::optional<std::string> upper_copy(std::string_view s);
