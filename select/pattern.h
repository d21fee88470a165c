// Wildcard patterns: the fixed start prefix of a file specification, the pattern compiler
// and the matcher that tells how a path stands to a pattern.
//
// '*' matches within one level, '?' one byte, and a double star any number of whole levels.
// Two path syntaxes: Windows (backslash separates levels, a colon ends a drive name) and
// Linux ('/' separates levels; ':' is an ordinary byte).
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

// Codes of a compiled pattern; every byte from 0x20 up is a literal.
inline constexpr char PAT_ANY_RUN = 0x01;     // '*'
inline constexpr char PAT_ANY_LEVELS = 0x04;  // two '*' in a row
inline constexpr char PAT_ANY_CHAR = 0x11;    // '?'

inline constexpr int MAX_PATTERN_CODES = 512;

// Result of match_path: the bits below, -1 for a pattern that does not compile, or
// MATCH_ERROR.
using MatchResult = int;
inline constexpr MatchResult MATCH_FULL = 0x01;     // the whole path matches the whole pattern
inline constexpr MatchResult MATCH_DESCEND = 0x02;  // paths below this one can match
inline constexpr MatchResult MATCH_INSIDE = 0x04;   // the path lies inside what the pattern names
inline constexpr MatchResult MATCH_ERROR = -256;

// Strings come back as owned values; std::nullopt is "none".

// The wildcard-free leading part of `spec` that a walk starts from; none when the scanned
// stretch holds a byte below 0x20.
std::optional<std::string> split_fixed_prefix(std::string_view spec,
                                              PathSyntax syntax = HOST_SYNTAX);

// Pattern text to codes; none for a byte below 0x20 or more than MAX_PATTERN_CODES codes.
// `exact_case` 0 folds a-z to capitals.
std::optional<std::string> compile_pattern(std::string_view pattern, int exact_case);

// Compiles `pattern` and matches `path` against it.
MatchResult match_path(std::string_view pattern, std::string_view path, int exact_case,
                       PathSyntax syntax = HOST_SYNTAX);

// Matches `path` against compiled codes.
MatchResult match_compiled(std::string_view codes, std::string_view path, int exact_case,
                           PathSyntax syntax = HOST_SYNTAX);

// The matching step over codes and an already folded path, starting after `prev_char`
// (0 for nothing). Remembers results by position so that its cost is bounded by the codes
// times the path length.
int match_codes(std::string_view codes, std::string_view path, char prev_char,
                PathSyntax syntax = HOST_SYNTAX);

// The first n bytes of s, or all of s when n is negative.
std::optional<std::string> copy_prefix(std::string_view s, ptrdiff_t n);

// A copy of s with a-z turned into capitals; other bytes, 0x80 up included, unchanged.
std::optional<std::string> upper_copy(std::string_view s);
