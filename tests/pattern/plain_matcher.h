// The plain backtracking matcher, kept as the reference for the remembered one in
// select/pattern.cpp. It follows the matching rules step by step and remembers nothing, so
// its time grows exponentially with the stars in one level: tests and benchmarks only.
#pragma once

#include <string>
#include <string_view>

#include "select/pattern.h"

namespace plain {

// The matching step over codes and a path in which Windows' '/' already reads as '\\'.
inline int match_read(std::string_view codes, std::string_view path, char prev_char,
                      PathSyntax syntax, long* budget) {
    if (budget && --*budget < 0) return MATCH_ERROR;
    const bool windows = syntax == PathSyntax::WINDOWS;
    const char sep = windows ? '\\' : '/';
    auto ends_level = [&](char c) { return c == sep || (windows && c == ':'); };
    size_t c = 0;
    size_t p = 0;
    int res = 0;
    for (;;) {
        const bool path_end = p == path.size();
        if (c == codes.size()) {
            if (path_end) return MATCH_FULL;
            return (path[p] == sep || ends_level(prev_char)) ? MATCH_INSIDE : 0;
        }
        const unsigned char code = static_cast<unsigned char>(codes[c]);
        if (path_end && (ends_level(prev_char) || code == static_cast<unsigned char>(sep) ||
                         code == PAT_ANY_LEVELS)) {
            res = MATCH_DESCEND;
        }
        if (code >= 0x20) {
            if (path_end || code != static_cast<unsigned char>(path[p])) return res;
            prev_char = path[p];
            ++c;
            ++p;
            continue;
        }
        if (!path_end && path[p] == sep && code != PAT_ANY_RUN && code != PAT_ANY_LEVELS) {
            return 0;
        }
        if (code == PAT_ANY_CHAR) {
            if (path_end || (windows && path[p] == ':')) return res;
            prev_char = path[p];
            ++c;
            ++p;
            continue;
        }
        const std::string_view rest = codes.substr(c + 1);
        if (code == PAT_ANY_RUN) {
            int acc = res;
            for (;;) {
                acc |= match_read(rest, path.substr(p), prev_char, syntax, budget);
                if (acc & (MATCH_FULL | 0x100)) return acc;
                if (p == path.size()) return acc;
                prev_char = path[p];
                if (ends_level(prev_char)) return acc;
                ++p;
            }
        }
        if (code == PAT_ANY_LEVELS) {
            if (path_end) return match_read(rest, "", sep, syntax, budget) | MATCH_DESCEND;
            if (!ends_level(prev_char) && path[p] != sep) return res;
            int acc = res;
            for (;;) {
                while (p < path.size() && path[p] == sep) ++p;
                if (p == path.size()) break;
                acc |= match_read(rest, path.substr(p), sep, syntax, budget);
                if (acc & (MATCH_FULL | 0x100)) return acc;
                ++p;
                while (p < path.size() && path[p] != sep) ++p;
                if (p == path.size()) break;
            }
            return acc | MATCH_DESCEND | match_read(rest, "", sep, syntax, budget);
        }
        return MATCH_ERROR;
    }
}

// `budget`, when given, counts calls down; once it runs out every call gives MATCH_ERROR,
// which ends the search (benchmarks use it to stop hopeless runs). In Windows syntax each
// '/' of the codes, the path and `prev_char` is taken for a backslash first.
inline int match_codes(std::string_view codes, std::string_view path, char prev_char,
                       PathSyntax syntax, long* budget = nullptr) {
    if (syntax != PathSyntax::WINDOWS) return match_read(codes, path, prev_char, syntax, budget);
    std::string c(codes), p(path);
    for (std::string* s : {&c, &p})
        for (char& b : *s)
            if (b == '/') b = '\\';
    return match_read(c, p, prev_char == '/' ? '\\' : prev_char, syntax, budget);
}

// match_path over the plain matcher: the product's compiler and case folding, then the
// reference matching step.
inline int match_path(std::string_view pattern, std::string_view path, int exact_case,
                      PathSyntax syntax, long* budget = nullptr) {
    const std::optional<std::string> codes = compile_pattern(pattern, exact_case);
    if (!codes) return -1;
    const std::string text = exact_case == 0 ? *upper_copy(path) : std::string(path);
    char prev = syntax == PathSyntax::WINDOWS ? '\\' : '/';
    if (syntax == PathSyntax::WINDOWS && text.find(':') != std::string::npos) prev = 0;
    const int r = match_codes(*codes, text, prev, syntax, budget);
    return r < 0 ? MATCH_ERROR : r;
}

}  // namespace plain
