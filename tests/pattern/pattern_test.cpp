// Worked cases of the wildcard patterns, in both path syntaxes. Every match row is also
// run through the plain reference matcher, so the reference is held to the same table.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "select/pattern.h"
#include "tests/pattern/plain_matcher.h"

namespace {

using std::string;

constexpr PathSyntax WIN = PathSyntax::WINDOWS;
constexpr PathSyntax LIN = PathSyntax::LINUX;

struct MatchRow {
    const char* pattern;
    const char* path;
    int expected;
};

void check_rows(const std::vector<MatchRow>& rows, PathSyntax syntax, int exact_case = 0) {
    for (const MatchRow& row : rows) {
        SCOPED_TRACE(string("pattern \"") + row.pattern + "\" path \"" + row.path + "\"");
        EXPECT_EQ(match_path(row.pattern, row.path, exact_case, syntax), row.expected);
        EXPECT_EQ(plain::match_path(row.pattern, row.path, exact_case, syntax), row.expected);
    }
}

TEST(MatchPath, WindowsWorkedRows) {
    check_rows(
        {
            {"*.exe", "foo.exe", 0x01},  // both sides folded to capitals
            {"*.EXE", "SUB", 0},
            {"*.EXE", "SUB\\FOO.EXE", 0},  // '*' stops at the backslash
            {"*.EXE", "A.EXE.EXE", 0x01},  // '*' tries every run
            {"*.*", "A", 0},
            {"DIR", "DIRX", 0},
            {"DIR", "DIR\\SUB\\Y.EXE", 0x04},
            {"DIR\\", "DIR\\A.EXE", 0x04},
            {"DI?", "DIR\\X", 0x04},
            {"DIR\\*.EXE", "DIR", 0x02},  // the next code is a literal backslash
            {"DIR\\*.EXE", "DIR\\", 0x02},
            {"DIR\\*.EXE", "DI", 0},
            {"DIR\\*.EXE", "DIR\\A.EXE", 0x01},
            {"DIR\\*.EXE", "DIR\\SUB\\A.EXE", 0},  // one level only
            {"D*\\*.EXE", "DIR", 0x02},
            {"A?C", "ABC", 0x01},
            {"A?C", "A\\C", 0},
            {"A?C", "A:C", 0},
            {"A?", "A", 0},
            {"*", "A", 0x05},
            {"*", "A\\B", 0x04},
            {".\\*", ".", 0x02},
            {".\\*", ".\\SUB", 0x05},
            {".\\*", ".\\SUB\\Y.EXE", 0x04},
            {".\\*.exe", ".", 0x02},
            {".\\*.exe", ".\\FOO.EXE", 0x01},
            {".\\*.exe", ".\\SUB", 0},
            {"***.EXE", "C.EXE", 0x01},  // the double star takes zero levels
            {"***.EXE", "A\\B\\C.EXE", 0x01},
            {"***.EXE", "A\\B", 0x02},
            {"DIR\\**X", "DIR\\X", 0x01},
            {"DIR\\**X", "DIR\\A\\X", 0x01},
            {"DIR\\**X", "DIR\\AX", 0x02},  // what follows a double star begins a level
            {"DIR**", "DIR", 0x03},
            {"DIR**", "DIR\\SUB\\X", 0x07},
            {"DIR**", "DIRX", 0},  // a double star starts only at a level boundary
            {"**", "FOO", 0x07},
            {"**", "C:\\A", 0},  // a path with a colon does not start at a boundary
            {"C:\\**", "C:\\A", 0x07},
            {"**\\*.EXE", "SUB\\FOO.EXE", 0x02},  // a backslash right after ** never matches
            {"C:\\*.EXE", "C:\\X.EXE", 0x01},
            {"C:\\*.EXE", "C:", 0x02},
            {"C:*", "C:A", 0x05},
            {"C:*", "C:\\A", 0x04},
            {"*X", "A:X", 0},  // '*' stops at a colon
            // '/' separates levels as the backslash does, each read as the other.
            {"DIR/*.EXE", "DIR\\A.EXE", 0x01},
            {"DIR\\*.EXE", "DIR/A.EXE", 0x01},
            {"Z:/X/DESKTOP/*.EXE", "Z:/X/DESKTOP\\A.EXE", 0x01},
            {"DIR/*.EXE", "DIR", 0x02},
            {"DIR/*.EXE", "DIR/SUB\\A.EXE", 0},  // one level only
            {"*.EXE", "SUB/FOO.EXE", 0},         // '*' stops at '/'
            {"A?C", "A/C", 0},
            {"DIR/", "DIR\\A.EXE", 0x04},
            {"***.EXE", "A/B\\C.EXE", 0x01},
            {"**/*.EXE", "SUB\\FOO.EXE", 0x02},  // a separator right after ** never matches
            {"C:/*.EXE", "C:\\X.EXE", 0x01},
            {"C:/*.EXE", "C:", 0x02},
            {"C:*", "C:/A", 0x04},
            // More edges.
            {"", "FOO", 0x04},
            {"", "", 0x01},
            {"", "C:X", 0},
            {"\xE9*",
             "\xE9"
             "A",
             0x01},  // bytes from 0x80 up are never folded
            {"\xE9*",
             "\xC9"
             "A",
             0},
            {"a\tb", "A", -1},
            {"*", "\tA", 0x05},  // a control byte in the path is just a byte
        },
        WIN);
}

TEST(MatchPath, ExactCaseComparesBytes) {
    check_rows(
        {{"*.exe", "FOO.EXE", 0}, {"*.exe", "foo.exe", 0x01}, {"A*", "ab", 0}, {"a*", "ab", 0x01}},
        WIN, 1);
    check_rows({{"*.exe", "FOO.EXE", 0}, {"*.exe", "foo.exe", 0x01}}, LIN, 7);
}

// The same behaviours with '/' between levels and no drive names. Rows whose result
// differs from the Windows one say why.
TEST(MatchPath, LinuxRows) {
    check_rows(
        {
            {"*.exe", "foo.exe", 0x01},
            {"*.EXE", "SUB", 0},
            {"*.EXE", "SUB/FOO.EXE", 0},
            {"*.EXE", "A.EXE.EXE", 0x01},
            {"*.*", "A", 0},
            {"DIR", "DIRX", 0},
            {"DIR", "DIR/SUB/Y.EXE", 0x04},
            {"DIR/", "DIR/A.EXE", 0x04},
            {"DI?", "DIR/X", 0x04},
            {"DIR/*.EXE", "DIR", 0x02},
            {"DIR/*.EXE", "DIR/", 0x02},
            {"DIR/*.EXE", "DI", 0},
            {"DIR/*.EXE", "DIR/A.EXE", 0x01},
            {"DIR/*.EXE", "DIR/SUB/A.EXE", 0},
            {"D*/*.EXE", "DIR", 0x02},
            {"A?C", "ABC", 0x01},
            {"A?C", "A/C", 0},
            {"*", "A", 0x05},
            {"*", "A/B", 0x04},
            {"./*", ".", 0x02},
            {"./*", "./SUB", 0x05},
            {"./*", "./SUB/Y.EXE", 0x04},
            {"./*.exe", ".", 0x02},
            {"./*.exe", "./FOO.EXE", 0x01},
            {"./*.exe", "./SUB", 0},
            {"***.EXE", "C.EXE", 0x01},
            {"***.EXE", "A/B/C.EXE", 0x01},
            {"***.EXE", "A/B", 0x02},
            {"DIR/**X", "DIR/X", 0x01},
            {"DIR/**X", "DIR/A/X", 0x01},
            {"DIR/**X", "DIR/AX", 0x02},
            {"DIR**", "DIR", 0x03},
            {"DIR**", "DIR/SUB/X", 0x07},
            {"DIR**", "DIRX", 0},
            {"**", "FOO", 0x07},
            {"**/*.EXE", "SUB/FOO.EXE", 0x02},
            {"/**", "/", 0x03},
            {"", "FOO", 0x04},
            {"", "", 0x01},
            {"\xE9*",
             "\xE9"
             "A",
             0x01},
            {"\xE9*",
             "\xC9"
             "A",
             0},
            {"a\tb", "A", -1},
            // ':' is an ordinary byte: '?' and '*' take it, and it starts no level.
            {"A?C", "A:C", 0x01},
            {"*X", "A:X", 0x01},
            {"*", "A:B", 0x05},
            {"**", "C:/A", 0x07},  // the start of a path always follows a separator
            {"", "C:X", 0x04},
            {"C:/**", "C:/A", 0x07},
            {"C:/*.EXE", "C:/X.EXE", 0x01},
            {"C:/*.EXE", "C:", 0x02},  // now because the next code is a literal '/'
            {"C:*", "C:A", 0x01},      // no boundary after ':', so no MATCH_INSIDE
            {"C:*", "C:/A", 0x04},
            {"C:**", "C:A", 0},  // a double star after ':' is not at a boundary
            // A backslash is an ordinary byte.
            {"A?C", "A\\C", 0x01},
            {"*", "A\\B", 0x05},
            {"DIR\\*", "DIR", 0},
        },
        LIN);
}

TEST(MatchCodes, UnknownCodeIsAnErrorThatEndsTheSearch) {
    EXPECT_EQ(match_codes("\x02", "A", '\\', WIN), MATCH_ERROR);
    EXPECT_EQ(match_codes("\x01\x02", "AB", '\\', WIN), MATCH_ERROR);
    // A separator in the path is refused before the code is looked at.
    EXPECT_EQ(match_codes("\x02", "\\", '\\', WIN), 0);
    // Bits found before the error stay with it; match_compiled reports the error alone.
    EXPECT_EQ(match_codes("\x04\x02", "", '/', LIN), MATCH_ERROR | MATCH_DESCEND);
    EXPECT_EQ(match_compiled("\x04\x02", "", 0, LIN), MATCH_ERROR);
    EXPECT_EQ(match_codes(string("A\0", 2), "A", '/', LIN), MATCH_ERROR);  // NUL is no end
}

TEST(MatchCodes, PrevCharCountsOnlyAsEndingALevelOrNot) {
    // Windows: backslash and colon end a level; Linux: only '/'.
    EXPECT_EQ(match_codes("", "A", '\\', WIN), MATCH_INSIDE);
    EXPECT_EQ(match_codes("", "A", ':', WIN), MATCH_INSIDE);
    EXPECT_EQ(match_codes("", "A", '/', WIN), MATCH_INSIDE);
    EXPECT_EQ(match_codes("", "A", 0, WIN), 0);
    EXPECT_EQ(match_codes("", "A", '/', LIN), MATCH_INSIDE);
    EXPECT_EQ(match_codes("", "A", ':', LIN), 0);
    EXPECT_EQ(match_codes("\x04X", "X", ':', WIN), MATCH_FULL);
    EXPECT_EQ(match_codes("\x04X", "X", 'Q', WIN), 0);
}

TEST(MatchCompiled, WindowsPathWithAColonStartsAfterNothing) {
    const string codes = *compile_pattern("*", 0);
    EXPECT_EQ(match_compiled(codes, "A", 0, WIN), 0x05);
    EXPECT_EQ(match_compiled(codes, "A:", 0, WIN), 0);
    EXPECT_EQ(match_compiled(codes, "A:", 0, LIN), 0x05);
    EXPECT_EQ(match_compiled(*compile_pattern("*.exe", 0), "x.exe", 0, WIN), 0x01);
    EXPECT_EQ(match_compiled(*compile_pattern("*.exe", 1), "X.EXE", 1, WIN), 0);
}

struct SplitRow {
    string spec;
    std::optional<string> prefix;
};

void check_split(const std::vector<SplitRow>& rows, PathSyntax syntax) {
    for (const SplitRow& row : rows) {
        SCOPED_TRACE("spec \"" + row.spec + "\"");
        EXPECT_EQ(split_fixed_prefix(row.spec, syntax), row.prefix);
    }
}

TEST(SplitFixedPrefix, Windows) {
    check_split(
        {
            {"*.exe", ""},
            {"\\*.exe", "\\"},
            {"C:\\dir\\*.exe", "C:\\dir"},
            {"C:*.exe", "C:"},
            {"dir\\sub\\file.exe", "dir\\sub\\file.exe"},
            {"dir\\", "dir\\"},
            {"dir\\\\*.exe", "dir\\\\"},
            {"\\\\A\\B\\*.EXE", "\\\\A\\B"},
            {"a\\b?\\c\\*.exe", "a"},
            {"C:\\", "C:\\"},
            {"C:\\\\\\x\\*", "C:\\\\\\x"},  // the backslashes after the drive are skipped
            {"dir\\a\tb\\*.exe", std::nullopt},
            {"C:\\a\tb\\*.exe", std::nullopt},
            {"dir\\a\tb", std::nullopt},
            {"a\tb:dir\\*.exe", "a\tb:dir"},  // ahead of the last colon: not looked at
            {"dir\\*\t.exe", "dir"},          // behind the first wildcard: not looked at
            // '/' separates levels as the backslash does.
            {"C:x/y\\*", "C:x/y"},
            {"C:x\\y/*", "C:x\\y"},
            {"Z:/x/Desktop/*.exe", "Z:/x/Desktop"},
            {"/*.exe", "/"},
            {"C:/*.exe", "C:/"},
            {"C:/\\/x/*", "C:/\\/x"},   // every separator after the drive is skipped
            {"dir/\\*.exe", "dir/\\"},  // a doubled one, mixed
            {"//A/B/*.EXE", "//A/B"},
            {"a/b?/c/*.exe", "a"},
            {"dir/", "dir/"},
        },
        WIN);
}

TEST(SplitFixedPrefix, Linux) {
    check_split(
        {
            {"*.exe", ""},
            {"/*.exe", "/"},
            {"/dir/*.exe", "/dir"},
            {"dir/sub/file.exe", "dir/sub/file.exe"},
            {"dir/", "dir/"},
            {"dir//*.exe", "dir//"},
            {"//A/B/*.EXE", "//A/B"},
            {"a/b?/c/*.exe", "a"},
            {"/", "/"},
            {"dir/a\tb/*.exe", std::nullopt},
            {"dir/*\t.exe", "dir"},
            // No drive names: the whole stretch up to the first wildcard is scanned.
            {"C:*.exe", ""},
            {"C:/dir/*.exe", "C:/dir"},
            {"a:b/*.x", "a:b"},
            {"a\tb:dir/*.exe", std::nullopt},
            {"a\\b/c\\*", "a\\b"},  // a backslash is an ordinary byte
        },
        LIN);
}

TEST(CompilePattern, Codes) {
    const struct {
        string pattern;
        int exact_case;
        string codes;
    } rows[] = {
        {"a?*b", 0,
         "A\x11\x01"
         "B"},
        {"a?*b", 1,
         "a\x11\x01"
         "b"},
        {"*", 0, "\x01"},
        {"**", 0, "\x04"},
        {"***", 0, "\x04\x01"},
        {"****", 0, "\x01\x04"},
        {"*****", 0, "\x01\x04\x01"},
        {"******", 0, "\x01\x04"},
        {"*******", 0, "\x01\x04\x01"},
        {"********", 0, "\x01\x04\x01\x04"},
        {"***.EXE", 0, "\x04\x01.EXE"},
        {"x**\\**y", 0, "X\x04\\\x04Y"},
        {"\xE9z{`~", 0, "\xE9Z{`~"},
        {"", 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("pattern \"" + row.pattern + "\"");
        EXPECT_EQ(compile_pattern(row.pattern, row.exact_case), row.codes);
    }
}

TEST(CompilePattern, ControlBytesAreRefused) {
    for (const string& pattern :
         {string("\t"), string("a\tb"), string("ab\x1F"), string("*\x01"), string("a\0b", 3)}) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(compile_pattern(pattern, 0), std::nullopt);
        EXPECT_EQ(match_path(pattern, "A", 0, WIN), -1);
        EXPECT_EQ(match_path(pattern, "", 0, LIN), -1);
    }
    EXPECT_EQ(compile_pattern(" \x7F\x80\xFF", 0), " \x7F\x80\xFF");
}

// The limit is tested before each element, so the last element can pass it.
TEST(CompilePattern, CodeLimit) {
    const struct {
        string pattern;
        std::optional<size_t> codes;
    } rows[] = {
        {string(513, 'a'), 513},           {string(514, 'a'), std::nullopt},
        {string(512, 'a') + "****", 514},  {string(513, 'a') + "****", std::nullopt},
        {string(511, 'a') + "**b", 513},   {string(512, 'a') + "**b", std::nullopt},
        {string(2000, '*'), std::nullopt},  // 500 elements of four stars write 1000 codes
        {string(1024, '*'), 512},           // 0x01 0x04 over and over: nothing to merge
        {string(1026, '*'), 512},           // the last double star merges with the one before
        {string(1028, '*'), 514},          {string(1030, '*'), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pattern.size());
        const std::optional<string> codes = compile_pattern(row.pattern, 0);
        EXPECT_EQ(codes.has_value(), row.codes.has_value());
        if (codes && row.codes) {
            EXPECT_EQ(codes->size(), *row.codes);
        }
        EXPECT_EQ(match_path(row.pattern, "A", 0, WIN) == -1, !row.codes.has_value());
    }
}

TEST(StringHelpers, CopyPrefixAndUpperCopy) {
    EXPECT_EQ(copy_prefix("abc", -1), "abc");
    EXPECT_EQ(copy_prefix("abc", 2), "ab");
    EXPECT_EQ(copy_prefix("abc", 0), "");  // an empty string, not none
    EXPECT_EQ(copy_prefix("abc", 9), "abc");
    EXPECT_EQ(upper_copy("az AZ`{@[\x80\xE9\xFF"), "AZ AZ`{@[\x80\xE9\xFF");
    EXPECT_EQ(upper_copy(""), "");
}

// The longest compiled pattern against the longest path: no recursion to run out of, and
// the answer comes from the table in codes times path length.
TEST(MatchPath, LongestPatternAgainstLongestPath) {
    string stars;  // 255 "*a", then "*b" and four stars: 514 codes
    for (int i = 0; i < 255; ++i) stars += "*a";
    stars += "*b****";
    ASSERT_EQ(compile_pattern(stars, 0)->size(), 514u);
    EXPECT_EQ(match_path(stars, string(4096, 'a'), 0, WIN), 0);
    EXPECT_EQ(match_path(stars, string(4095, 'a') + "b", 0, WIN) & MATCH_FULL, MATCH_FULL);

    // Double stars against 2048 levels that cannot match: paths below could.
    string levels;
    for (int i = 0; i < 170; ++i) levels += "**a/";
    levels += "**b";
    string deep;
    for (int i = 0; i < 2048; ++i) deep += i == 0 ? "a" : "/a";
    EXPECT_EQ(match_path(levels, deep, 0, LIN), MATCH_DESCEND);
    EXPECT_EQ(match_path(levels, deep + "/b", 0, LIN) & MATCH_FULL, MATCH_FULL);
    // The same in Windows syntax, '/' read as the backslash past any buffer of ordinary size,
    // in the path and in codes of 4096 bytes alike.
    EXPECT_EQ(match_path(levels, deep, 0, WIN), MATCH_DESCEND);
    EXPECT_EQ(match_path(levels, deep + "\\b", 0, WIN) & MATCH_FULL, MATCH_FULL);
    EXPECT_EQ(match_codes(deep, deep, 0, WIN), MATCH_FULL);
    EXPECT_EQ(match_codes(deep + "/", deep + "\\", 0, WIN), MATCH_FULL);

    // Raw codes are not limited: 4096 of them against 4096 bytes.
    string codes;
    for (int i = 0; i < 2048; ++i)
        codes +=
            "\x01"
            "A";
    EXPECT_EQ(match_codes(codes, string(4096, 'A'), '/', LIN), MATCH_FULL);
    EXPECT_EQ(match_codes(codes + "B", string(4096, 'A'), '/', LIN), 0);
}

}  // namespace
