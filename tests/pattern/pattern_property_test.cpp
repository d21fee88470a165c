// Random patterns and paths: the remembered matcher against the plain reference, and the
// wildcard subset that the C library's fnmatch shares with us.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#ifndef _WIN32
#include <fnmatch.h>
#endif

#include "select/pattern.h"
#include "tests/pattern/plain_matcher.h"

namespace {

using std::string;

string random_text(std::mt19937& rng, const string& alphabet, size_t max_len) {
    const size_t len = std::uniform_int_distribution<size_t>(0, max_len)(rng);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    string s;
    for (size_t i = 0; i < len; ++i) s += alphabet[pick(rng)];
    return s;
}

string describe(const string& s) {
    string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// A path made to resemble the pattern, so that matches are common: stars become short
// runs, '?' one byte, and literals mostly stay.
string path_like(std::mt19937& rng, const string& pattern, const string& alphabet) {
    string path;
    for (char c : pattern) {
        if (c == '*') {
            path += random_text(rng, alphabet, 3);
        } else if (c == '?' || rng() % 8 == 0) {
            path += alphabet[rng() % alphabet.size()];
        } else {
            path += c;
        }
    }
    return path;
}

// Small alphabets rich in separators, colons and stars, so that every rule is met often;
// 'a' and 'A' exercise folding, 0xE9 a byte that never folds.
const string WIN_PATTERN = "aAb\\\\:.**?\xE9";
const string LIN_PATTERN = "aAb//:.**?\\\xE9";
const string WIN_PATH = "aAbB\\\\:.\xE9";
const string LIN_PATH = "aAbB//:.\\\xE9";

TEST(PatternProperty, MatchPathEqualsPlainMatcher) {
    std::mt19937 rng(20261222);
    for (int round = 0; round < 60000; ++round) {
        const bool windows = round % 2 == 0;
        const PathSyntax syntax = windows ? PathSyntax::WINDOWS : PathSyntax::LINUX;
        const string pattern = random_text(rng, windows ? WIN_PATTERN : LIN_PATTERN, 10);
        const string& path_alphabet = windows ? WIN_PATH : LIN_PATH;
        const string path = round % 3 == 0 ? random_text(rng, path_alphabet, 14)
                                           : path_like(rng, pattern, path_alphabet);
        const int exact_case = round % 7 == 0 ? 1 : 0;
        const int expected = plain::match_path(pattern, path, exact_case, syntax);
        const int got = match_path(pattern, path, exact_case, syntax);
        if (got != expected) {
            ADD_FAILURE() << (windows ? "windows" : "linux") << " exact_case " << exact_case
                          << " pattern \"" << describe(pattern) << "\" path \"" << describe(path)
                          << "\": " << got << ", plain " << expected;
            return;
        }
    }
}

// Raw codes reach what the compiler never writes: unknown codes, adjacent double stars,
// any prev_char.
TEST(PatternProperty, MatchCodesEqualsPlainMatcher) {
    std::mt19937 rng(7);
    const string codes_alphabet = string("A\\/:") + "\x01\x01\x01\x04\x04\x11" + "\x02";
    const string path_alphabet = "A\\\\//:B";
    const char prevs[] = {0, '\\', '/', ':', 'A'};
    for (int round = 0; round < 60000; ++round) {
        const PathSyntax syntax = round % 2 ? PathSyntax::WINDOWS : PathSyntax::LINUX;
        string codes = random_text(rng, codes_alphabet, 9);
        // Keep errors rare enough that most cases say something about the bits.
        if (round % 4 != 0) std::erase(codes, '\x02');
        const string path = random_text(rng, path_alphabet, 12);
        const char prev = prevs[round % 5];
        const int expected = plain::match_codes(codes, path, prev, syntax);
        const int got = match_codes(codes, path, prev, syntax);
        if (got != expected) {
            ADD_FAILURE() << "codes \"" << describe(codes) << "\" path \"" << describe(path)
                          << "\" prev " << int(prev) << ": " << got << ", plain " << expected;
            return;
        }
    }
}

// Longer names with many stars per level, where backtracking really branches; the plain
// matcher still finishes because the names are short.
TEST(PatternProperty, ManyStarsPerLevelEqualPlainMatcher) {
    std::mt19937 rng(99);
    for (int round = 0; round < 3000; ++round) {
        string pattern;
        const int stars = std::uniform_int_distribution<int>(1, 6)(rng);
        for (int i = 0; i < stars; ++i) pattern += random_text(rng, "ab", 2) + "*";
        pattern += random_text(rng, "ab/", 2);
        const string path = random_text(rng, "aab/", 24);
        for (PathSyntax syntax : {PathSyntax::WINDOWS, PathSyntax::LINUX}) {
            ASSERT_EQ(match_path(pattern, path, 0, syntax),
                      plain::match_path(pattern, path, 0, syntax))
                << pattern << " / " << path;
        }
    }
}

#ifndef _WIN32
// fnmatch with FNM_PATHNAME | FNM_CASEFOLD agrees with MATCH_FULL in Linux syntax for
// patterns of literals, '*', '?' and '/'. Left out on purpose, because the two differ:
// - a double star (ours spans levels, fnmatch's is two plain stars);
// - '[' (a bracket set to fnmatch, a literal to us) and the backslash (an escape to
//   fnmatch, a literal to us);
// - bytes from 0x80 up, whose folding in fnmatch depends on the locale.
// A leading period needs no exclusion: without FNM_PERIOD fnmatch treats it as an ordinary
// byte, as we do, so '.' is in both alphabets.
TEST(PatternProperty, FullMatchAgreesWithFnmatch) {
    std::mt19937 rng(2026);
    const string pattern_alphabet = "aAbB.:-/*?";
    const string path_alphabet = "aAbB.:-/";
    int matches = 0;
    for (int round = 0; round < 40000; ++round) {
        string pattern = random_text(rng, pattern_alphabet, 9);
        while (pattern.find("**") != string::npos) pattern.erase(pattern.find("**"), 1);
        string path = path_like(rng, pattern, path_alphabet);
        if (rng() % 4 == 0) path = random_text(rng, path_alphabet, 10);
        const bool ours = (match_path(pattern, path, 0, PathSyntax::LINUX) & MATCH_FULL) != 0;
        const bool theirs =
            fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME | FNM_CASEFOLD) == 0;
        matches += theirs;
        ASSERT_EQ(ours, theirs) << "pattern \"" << pattern << "\" path \"" << path << "\"";
    }
    EXPECT_GT(matches, 5000);  // the comparison is only worth something if both sides occur
}
#endif

}  // namespace
