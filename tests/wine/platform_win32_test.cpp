// The Windows host layer against real files. Under Wine CMake sets TZ=IST-5:30, so that
// local time differs from UTC, by the same amount all year.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/names_win32.h"
#include "platform/platform.h"
#include "tests/support/temp_tree.h"

namespace {

constexpr int64_t EPOCH_TICKS = 116444736000000000;
constexpr int32_t UTC_TIME = 1700000000;

// Seconds local time is ahead of UTC, or none where daylight saving makes it vary.
std::optional<int32_t> fixed_local_offset() {
    TIME_ZONE_INFORMATION tz;
    if (GetTimeZoneInformation(&tz) != TIME_ZONE_ID_UNKNOWN) return std::nullopt;
    return static_cast<int32_t>(-tz.Bias * 60);
}

std::string win(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

void set_times(const std::string& path, int32_t utc_seconds) {
    HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int64_t ticks = EPOCH_TICKS + int64_t{utc_seconds} * 10000000;
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    ASSERT_TRUE(SetFileTime(h, &ft, &ft, &ft));
    CloseHandle(h);
}

// Writes `bytes` at each offset of a file that is then cut to `size`; the rest stays sparse.
void write_at(const std::string& path, uint64_t size,
              const std::vector<std::pair<uint64_t, std::string>>& pieces) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD unused;
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr);
    for (const auto& [offset, bytes] : pieces) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
        DWORD n;
        ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    }
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    ASSERT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));
    CloseHandle(h);
}

std::string read_at(FileHandle h, uint32_t offset, uint32_t count) {
    EXPECT_EQ(file_seek(h, offset, FILE_BEGIN_ORIGIN), offset);
    std::string buf(count, '\0');
    int32_t n = file_read(h, buf.data(), count);
    buf.resize(n < 0 ? 0 : n);
    return buf;
}

struct Listed {
    std::vector<FindRecord> records;
    int end_errno = 0;
};

Listed list(const std::string& pattern) {
    Listed out;
    FindRecord r;
    FindHandle h = find_first(pattern.c_str(), &r);
    if (h < 0) {
        out.end_errno = errno;
        return out;
    }
    do out.records.push_back(r);
    while (find_next(h, &r) == 0);
    out.end_errno = errno;
    EXPECT_EQ(find_close(h), 0);
    return out;
}

TEST(FindWin32, RecordsOfAListing) {
    TempTree t;
    t.write("dir/file.bin", std::string(300, 'x'));
    t.write("dir/ro.txt", "r");
    t.mkdir("dir/sub");
    for (const char* rel : {"dir/file.bin", "dir/ro.txt", "dir/sub"})
        set_times(t.path(rel), UTC_TIME);
    ASSERT_TRUE(SetFileAttributesA(t.path("dir/ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));

    Listed l = list(win(t.path("dir/*.*")));
    EXPECT_EQ(l.end_errno, ENOENT);
    std::vector<std::string> names;
    for (const FindRecord& r : l.records) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "file.bin", "ro.txt", "sub"}));

    const FindRecord& file = l.records[2];
    EXPECT_EQ(file.size, 300u);
    EXPECT_EQ(file.attributes & (ATTR_DIRECTORY | ATTR_VOLUME_LABEL), 0u);
    if (std::optional<int32_t> offset = fixed_local_offset()) {
        for (const FindRecord* r : {&file, static_cast<const FindRecord*>(&l.records[4])}) {
            EXPECT_EQ(r->created, UTC_TIME + *offset);
            EXPECT_EQ(r->accessed, UTC_TIME + *offset);
            EXPECT_EQ(r->modified, UTC_TIME + *offset);
        }
    }
    EXPECT_NE(l.records[3].attributes & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(l.records[4].attributes & ATTR_DIRECTORY, ATTR_DIRECTORY);
    SetFileAttributesA(t.path("dir/ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);

    // stat's time is the run-time's own: seconds since 1970 in UTC.
    EXPECT_EQ(stat_mtime(t.path("dir/file.bin").c_str()), UTC_TIME);
    EXPECT_EQ(stat_mtime(t.path("dir/missing").c_str()), -1);
}

TEST(FindWin32, ErrorsMapToTheWalkersErrno) {
    TempTree t;
    t.mkdir("empty");
    std::string too_long = win(t.path(std::string(300, 'n') + "/*.*"));
    struct Case {
        std::string pattern;
        int errno_value;
    } cases[] = {
        {win(t.path("nodir/*.*")), ENOENT},    // ERROR_PATH_NOT_FOUND
        {win(t.path("missing.exe")), ENOENT},  // ERROR_FILE_NOT_FOUND
        {win(t.path("empty/*.exe")), ENOENT},  // nothing matches
        {too_long, EINVAL},                    // ERROR_FILENAME_EXCED_RANGE
    };
    for (const Case& c : cases) {
        FindRecord r;
        errno = 0;
        EXPECT_EQ(find_first(c.pattern.c_str(), &r), -1) << c.pattern;
        EXPECT_EQ(errno, c.errno_value) << c.pattern;
    }
    // The end of a listing is ENOENT too.
    EXPECT_EQ(list(win(t.path("empty/*.*"))).end_errno, ENOENT);
}

TEST(FindWin32, EntryOfAPathItself) {
    TempTree t;
    t.write("d/f.exe", "x");
    FindRecord r;
    EXPECT_GE(find_entry(win(t.path("d")).c_str(), &r), 0);
    EXPECT_STREQ(r.name, "d");
    EXPECT_EQ(r.attributes & ATTR_DIRECTORY, ATTR_DIRECTORY);
    EXPECT_GE(find_entry(win(t.path("d/f.exe")).c_str(), &r), 0);
    EXPECT_STREQ(r.name, "f.exe");
    // A drive root and a path ending in a backslash have no entry of their own: the walker
    // lists them after a not-found lookup.
    for (std::string path : {std::string("Z:\\"), win(t.path("d/"))}) {
        errno = 0;
        EXPECT_EQ(find_entry(path.c_str(), &r), -1) << path;
        EXPECT_EQ(errno, ENOENT) << path;
    }
}

TEST(FileWin32, OpenRefusals) {
    TempTree t;
    t.mkdir("dir");
    struct Case {
        std::string path;
        OpenStatus status;
    } cases[] = {
        {win(t.path("missing.exe")), OPEN_FAILED},
        {win(t.path("dir")), OPEN_FAILED},  // _lopen cannot open a directory
        {"NUL", OPEN_NOT_REGULAR},          // a device: a read would mean nothing
    };
    for (const Case& c : cases) {
        OpenStatus status = OPEN_OK;
        EXPECT_LT(file_open(c.path.c_str(), &status), 0) << c.path;
        EXPECT_EQ(status, c.status) << c.path;
    }
}

TEST(FileWin32, ReadsAcrossTheWholeRangeOfOffsets) {
    TempTree t;
    std::string path = win(t.path("small.bin"));
    write_at(path, 100, {{0, "head"}, {96, "tail"}});
    OpenStatus status;
    FileHandle h = file_open(path.c_str(), &status);
    ASSERT_GE(h, 0);
    EXPECT_EQ(status, OPEN_OK);
    EXPECT_EQ(file_seek(h, 0, FILE_END_ORIGIN), 100);
    EXPECT_EQ(read_at(h, 0, 4), "head");
    EXPECT_EQ(read_at(h, 96, 16), "tail");  // short at the end
    EXPECT_EQ(read_at(h, 100, 16), "");
    file_close(h);
}

TEST(FileWin32, LargeFilesSaturateAndStayReadable) {
    TempTree t;
    struct Case {
        uint64_t size;
        int64_t seen_size;
    } cases[] = {
        {0xC0000010, 0xC0000010},   // past 2 GiB: _llseek's result is negative
        {0x140000000, 0xFFFFFFFF},  // 5 GiB: saturates
    };
    for (const Case& c : cases) {
        std::string path = win(t.path("big.bin"));
        write_at(path, c.size, {{0x7FFFFFFE, "mid!"}, {0xC0000000, "high"}});
        OpenStatus status;
        FileHandle h = file_open(path.c_str(), &status);
        ASSERT_GE(h, 0);
        EXPECT_EQ(file_seek(h, 0, FILE_END_ORIGIN), c.seen_size);
        EXPECT_EQ(read_at(h, 0x7FFFFFFE, 4), "mid!");
        EXPECT_EQ(read_at(h, 0xC0000000, 4), "high");
        file_close(h);
        DeleteFileA(path.c_str());
    }
}

// The narrow form of a wide name, as the directory search gives it.
std::string narrow(const std::wstring& name) {
    char out[260];
    narrow_name(name.c_str(), out, sizeof out);
    return out;
}

TEST(NamesWin32, NarrowFormOfNames) {
    // Under Wine's default locale the ANSI code page is 1252.
    ASSERT_EQ(GetACP(), 1252u);
    struct Case {
        std::wstring name;
        std::string narrow;
    } cases[] = {
        {L"plain.exe", "plain.exe"},
        {L"caf\u00E9.exe", "caf\xE9.exe"},  // held by the code page: its own byte
        {L"\u20AC\u0178", "\x80\x9F"},      // so are the code page's own letters past Latin-1
        {L"\u75C5\u6BD2.exe", "<U+75C5><U+6BD2>.exe"},
        {L"\u03B9\u03CC\u03C2.exe", "<U+03B9><U+03CC><U+03C2>.exe"},  // no best fit to "io?"
        {L"\U0001F600.exe", "<U+1F600>.exe"},  // a surrogate pair is one character
        {L"x\xD83Dy", "x<U+D83D>y"},           // a lone surrogate stays itself
        {L"a\nb\x1B\x7F", "a<U+000A>b<U+001B><U+007F>"},
        {L"q\"*?<>|:/\\",
         "q<U+0022><U+002A><U+003F><U+003C><U+003E><U+007C><U+003A><U+002F>"
         "<U+005C>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(narrow(c.name), c.narrow);
        std::wstring back;
        ASSERT_TRUE(wide_path(c.narrow.c_str(), &back)) << c.narrow;
        EXPECT_TRUE(back == c.name) << c.narrow;
    }
}

TEST(NamesWin32, NarrowFormCutAfterAWholeCharacter) {
    // 40 characters of 8 bytes each do not fit 259: 31 of them, the mark and the extension do.
    std::string cut = narrow(std::wstring(40, L'\u4E2D') + L".exe");
    std::string want;
    for (int i = 0; i < 31; ++i) want += "<U+4E2D>";
    EXPECT_EQ(cut, want + "<...>.exe");
    std::wstring unused;
    EXPECT_FALSE(wide_path(cut.c_str(), &unused));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    // A name the code page holds but that is too long for the record is cut the same way.
    EXPECT_EQ(narrow(std::wstring(300, L'\u00E9')), std::string(254, '\xE9') + "<...>");
    // An extension too long to keep goes with the rest.
    EXPECT_EQ(narrow(L"a." + std::wstring(300, L'b')), "a." + std::string(252, 'b') + "<...>");
}

TEST(NamesWin32, WideFormOfTypedPaths) {
    struct Case {
        std::string path;
        std::optional<std::wstring> wide;
    } cases[] = {
        {"Z:\\t\\<u+75c5>*.exe", L"Z:\\t\\\u75C5*.exe"},  // either case, as the matcher
        {"<U+0041>", L"A"},
        {"<U+10FFFF>", L"\U0010FFFF"},
        {"<U+D83D><U+DE00>", L"\U0001F600"},
        {"caf\xE9", L"caf\u00E9"},
        {"a<b", std::nullopt},
        {"<U+123>", std::nullopt},
        {"<U+1234567>", std::nullopt},
        {"<U+1234", std::nullopt},
        {"<V+1234>", std::nullopt},
        {"<U+110000>", std::nullopt},
        {"<...>", std::nullopt},
    };
    for (const Case& c : cases) {
        std::wstring wide;
        EXPECT_EQ(wide_path(c.path.c_str(), &wide), c.wide.has_value()) << c.path;
        if (c.wide) {
            EXPECT_TRUE(wide == *c.wide) << c.path;
        }
    }
    // The A calls' path limit holds for the wide form: 259 units, not 259 narrow bytes.
    std::wstring wide;
    std::string escaped;
    for (int i = 0; i < 259; ++i) escaped += "<U+4E2D>";
    EXPECT_TRUE(wide_path(escaped.c_str(), &wide));
    EXPECT_FALSE(wide_path((escaped + "x").c_str(), &wide));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

// Files and folders whose names lie outside the ANSI code page, listed, looked up, stat'ed
// and opened under their narrow form.
TEST(NamesWin32, NamesOutsideTheCodePageListAndOpen) {
    TempTree t;
    std::string root = win(t.root());
    std::wstring wroot;
    ASSERT_TRUE(wide_path(root.c_str(), &wroot));
    std::wstring dir = wroot + L"\\\u76EE\u5F55";
    std::wstring file = dir + L"\\\U0001F600.exe";
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(h, "zanku", 5, &n, nullptr));
    CloseHandle(h);

    std::string ndir = root + "\\<U+76EE><U+5F55>";
    Listed top = list(root + "\\*.*");
    ASSERT_EQ(top.records.size(), 3u);
    EXPECT_STREQ(top.records[2].name, "<U+76EE><U+5F55>");
    Listed inner = list(ndir + "\\*.exe");
    ASSERT_EQ(inner.records.size(), 1u);
    EXPECT_STREQ(inner.records[0].name, "<U+1F600>.exe");
    EXPECT_EQ(inner.records[0].size, 5u);

    std::string nfile = ndir + "\\<U+1F600>.exe";
    FindRecord r;
    EXPECT_GE(find_entry(nfile.c_str(), &r), 0);
    EXPECT_NE(stat_mtime(nfile.c_str()), -1);
    OpenStatus status;
    FileHandle fh = file_open(nfile.c_str(), &status);
    ASSERT_GE(fh, 0);
    EXPECT_EQ(read_at(fh, 0, 16), "zanku");
    file_close(fh);
    // The tree's own clean-up goes by ANSI names.
    EXPECT_TRUE(DeleteFileW(file.c_str()));
    EXPECT_TRUE(RemoveDirectoryW(dir.c_str()));
}

}  // namespace
