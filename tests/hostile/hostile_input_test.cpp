// Hostile inputs: broken and truncated images, a file past 4 GiB, special files, hostile
// names and a tree deeper than any path the walker builds. Each gives its report line or
// silence, and the scan finishes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/check_file.h"
#include "output/report.h"
#include "select/walker.h"
#include "tests/support/capture.h"
#include "tests/support/pe_builder.h"
#include "tests/support/scan_flags.h"
#include "tests/support/temp_tree.h"
#include "tests/support/walk_user.h"

namespace {

using pe::Bytes;

constexpr Verdict SILENT = NO_VERDICT;  // no report line

void put32(Bytes& b, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put16(Bytes& b, uint32_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Output lines in sorted order, for walks whose order is the listing's.
std::vector<std::string> sorted_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string walk_output(const std::string& spec, ScanFlags flags = 0) {
    ScanFlagsScope scope(flags);
    return capture_stdout([&] {
        FunctionUser checks([](const char* path, const ListedEntry* e) { check_file(path, e); });
        walk_spec(spec.c_str(), WALK_SKIP_DIRS, checks);
    });
}

// Offset of the first `pattern` in `b` at or after `from`.
uint32_t find_bytes(const Bytes& b, const Bytes& pattern, uint32_t from = 0) {
    auto it = std::search(b.begin() + from, b.end(), pattern.begin(), pattern.end());
    return static_cast<uint32_t>(it - b.begin());
}

// ---- Broken images ----

struct ImageCase {
    const char* name;
    std::function<Bytes()> build;
    Verdict expected;
};

uint32_t e_lfanew_of(const Bytes& b) {
    return b[0x3C] | b[0x3D] << 8 | b[0x3E] << 16 | uint32_t(b[0x3F]) << 24;
}

Bytes with_e_lfanew(pe::PeImage img, std::function<uint32_t(uint32_t size)> value) {
    Bytes b = img.build();
    put32(b, 0x3C, value(static_cast<uint32_t>(b.size())));
    return b;
}

Bytes with_section_count(pe::PeImage img, uint32_t count) {
    Bytes b = img.build();
    put16(b, e_lfanew_of(b) + 6, count);
    return b;
}

// A clean marked image whose code at .text + 0x100 is the anchor and then a jump to `to`;
// `last` is the file's last byte.
Bytes anchor_jumping_to(std::function<uint32_t(uint32_t size)> to, uint8_t last = 0) {
    pe::PeImage img = pe::make_clean();
    Bytes b = img.build();
    const uint32_t at = pe::TEXT_RAW + 0x100;
    const Bytes code = pe::cat({pe::LEA_EBX_ESP10, pe::jmp_to(at + 4, to(uint32_t(b.size())))});
    std::copy(code.begin(), code.end(), b.begin() + at);
    b.back() = last;
    return b;
}

// make_infected whose entry call goes to file offset `to`.
Bytes entry_calling(uint32_t to) {
    pe::PeImage img = pe::make_infected();
    img.put(pe::TEXT_RAW, pe::call_to(pe::TEXT_RAW, to));
    return img.build();
}

pe::PeImage infected_with(std::function<void(pe::PeImage&)> change) {
    pe::PeImage img = pe::make_infected();
    change(img);
    return img;
}

const ImageCase IMAGE_CASES[] = {
    // The header fields the check reads.
    {"e_lfanew 0 (the DOS header is no PE header)",
     [] { return with_e_lfanew(pe::make_infected(), [](uint32_t) { return 0u; }); },
     UNRECOGNIZED_FORMAT},
    {"e_lfanew on the last byte",
     [] { return with_e_lfanew(pe::make_infected(), [](uint32_t n) { return n - 1; }); },
     UNRECOGNIZED_FORMAT},
    {"e_lfanew at the end",
     [] { return with_e_lfanew(pe::make_infected(), [](uint32_t n) { return n; }); }, READ_ERROR},
    {"e_lfanew far past the end",
     [] { return with_e_lfanew(pe::make_infected(), [](uint32_t n) { return n + 0x10000; }); },
     READ_ERROR},
    {"e_lfanew 0x7FFFFFFF",
     [] { return with_e_lfanew(pe::make_infected(), [](uint32_t) { return 0x7FFFFFFFu; }); },
     READ_ERROR},
    {"e_lfanew 0x80000000",
     [] { return with_e_lfanew(pe::make_infected(), [](uint32_t) { return 0x80000000u; }); },
     READ_ERROR},
    {"e_lfanew 0xFFFFFFFF",
     [] { return with_e_lfanew(pe::make_infected(), [](uint32_t) { return 0xFFFFFFFFu; }); },
     READ_ERROR},

    // NumberOfSections. Without a map the entry point is unmapped and the ebx form traces
    // from offset 0, past state 5: the entry no longer leads into the viral code.
    {"0 sections", [] { return with_section_count(pe::make_infected(), 0); }, ALREADY_DISINFECTED},
    {"1 section", [] { return with_section_count(pe::make_infected(), 1); }, INFECTED},
    {"256 sections", [] { return with_section_count(pe::make_infected(), 256); }, INFECTED},
    {"257 sections: the first 256 are used",
     [] { return with_section_count(pe::make_infected(), 257); }, INFECTED},
    {"0x7FFF sections", [] { return with_section_count(pe::make_infected(), 0x7FFF); }, INFECTED},
    {"0x8000 sections read as negative: no map",
     [] { return with_section_count(pe::make_infected(), 0x8000); }, ALREADY_DISINFECTED},
    {"0xFFFF sections", [] { return with_section_count(pe::make_infected(), 0xFFFF); },
     ALREADY_DISINFECTED},
    // The slot form needs frame_va mapped, and the map must not be an earlier file's.
    {"slot form, 0 sections", [] { return with_section_count(pe::make_infected_slot(), 0); },
     NOT_IDENTIFIED},
    {"slot form, 0x8000 sections",
     [] { return with_section_count(pe::make_infected_slot(), 0x8000); }, NOT_IDENTIFIED},
    {"slot form, 257 sections", [] { return with_section_count(pe::make_infected_slot(), 257); },
     INFECTED},

    // Sections whose raw data lie past the end of the file or whose sums wrap 2^32.
    {"entry section's raw data past the end of the file",
     [] {
         return infected_with([](pe::PeImage& i) {
                    i.sections[0].raw_offset = 0x100000;
                    i.file_size = pe::ZK_RAW + pe::SECTION_LEN;
                })
             .build();
     },
     READ_ERROR},
    {"raw offset wrapping 2^32 onto the entry code",
     [] {
         return infected_with([](pe::PeImage& i) {
                    i.sections[0].raw_offset = pe::TEXT_RAW - 0x800;  // wraps
                    i.sections[0].virtual_size = 0x1000;
                    i.entry_rva = pe::TEXT_RVA + 0x800;
                })
             .build();
     },
     INFECTED},
    {"raw size wrapping 2^32 (raw_end below raw_start)",
     [] {
         return infected_with([](pe::PeImage& i) { i.sections[0].raw_size = 0xFFFFFFFF; }).build();
     },
     INFECTED},
    {"virtual addresses wrapping 2^32",
     [] { return infected_with([](pe::PeImage& i) { i.image_base = 0xFFFFF000; }).build(); },
     INFECTED},
    {"virtual size wrapping 2^32: the section holds no address",
     [] {
         return infected_with([](pe::PeImage& i) { i.sections[0].virtual_size = 0xFFFFFFFF; })
             .build();
     },
     ALREADY_DISINFECTED},

    // Transfers to the last byte, to offset 0 and to 0xFFFFFFFF.
    {"jump to a last byte that jumps past the end",
     [] { return anchor_jumping_to([](uint32_t n) { return n - 1; }, 0xE9); }, READ_ERROR},
    {"jump to a last byte that returns",
     [] { return anchor_jumping_to([](uint32_t n) { return n - 1; }, 0xC3); }, NOT_IDENTIFIED},
    {"jump to a last byte followed by nothing",
     [] { return anchor_jumping_to([](uint32_t n) { return n - 1; }, 0x90); }, NOT_IDENTIFIED},
    {"jump to offset 0", [] { return anchor_jumping_to([](uint32_t) { return 0u; }); },
     NOT_IDENTIFIED},
    {"jump to 0xFFFFFFFF", [] { return anchor_jumping_to([](uint32_t) { return 0xFFFFFFFFu; }); },
     READ_ERROR},
    {"entry call to offset 0", [] { return entry_calling(0); }, ALREADY_DISINFECTED},
    {"entry call to the last byte", [] { return entry_calling(pe::ZK_RAW + pe::SECTION_LEN - 1); },
     ALREADY_DISINFECTED},
    {"entry call to 0xFFFFFFFF", [] { return entry_calling(0xFFFFFFFF); }, READ_ERROR},

    // The shortest files.
    {"63 marked bytes",
     [] {
         Bytes b(63, 0);
         put32(b, 0x1C, pe::MARKER);
         return b;
     },
     SILENT},
    {"64 marked bytes, e_lfanew at the end",
     [] {
         Bytes b(64, 0);
         put32(b, 0x1C, pe::MARKER);
         put32(b, 0x3C, 64);
         return b;
     },
     READ_ERROR},
};

TEST(HostileImages, EachGivesItsReportLine) {
    TempTree tree;
    const std::string primer = tree.path("primer.exe");
    ASSERT_TRUE(pe::write_file(primer, pe::make_infected_slot().build()));
    for (const ImageCase& c : IMAGE_CASES) {
        SCOPED_TRACE(c.name);
        const std::string path = tree.path("case.exe");
        ASSERT_TRUE(pe::write_file(path, c.build()));
        EXPECT_EQ(check(path), expected_line(c.expected, path));
        // Again after a file that leaves a full window and section map behind.
        check(primer);
        EXPECT_EQ(check(path), expected_line(c.expected, path));
    }
}

// Every prefix of an infected image: silent below 64 bytes, a read error up to the PE header,
// unrecognised while its signature is cut below "PE" (the rest of the window reads as zero),
// not identified until the viral code's opening is complete, infected from there on.
TEST(HostileImages, TruncatedAtEveryLength) {
    const std::pair<const char*, pe::PeImage> images[] = {
        {"ebx form", pe::make_infected()},
        {"slot form", pe::make_infected_slot()},
    };
    TempTree tree;
    const std::string path = tree.path("cut.exe");
    for (const auto& [name, image] : images) {
        SCOPED_TRACE(name);
        const Bytes full = image.build();
        const uint32_t pe_at = e_lfanew_of(full);
        const uint32_t anchor = find_bytes(full, pe::LEA_EBX_ESP10, 1);
        const uint32_t opened = find_bytes(full, {0x87, 0x6B}, anchor) + 2;
        ASSERT_LT(opened, full.size());
        ASSERT_TRUE(pe::write_file(path, full));
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        for (uint32_t n = static_cast<uint32_t>(full.size());; --n) {
            ASSERT_EQ(ftruncate(fd, n), 0);
            Verdict expected = n < 64           ? SILENT
                               : n <= pe_at     ? READ_ERROR
                               : n == pe_at + 1 ? UNRECOGNIZED_FORMAT
                               : n < opened     ? NOT_IDENTIFIED
                                                : INFECTED;
            ASSERT_EQ(check(path), expected_line(expected, path)) << "cut at " << n;
            if (n == 0) break;
        }
        close(fd);
    }
}

// A sparse file of 4 GiB + 100 bytes (only its first pages and two bytes near 4 GiB hold
// data). Its size counts as 0xFFFFFFFF: code at 0xFFFFFFF0 can be reached, the byte at
// 0xFFFFFFFF cannot. Each trace decides at the first hit, so the anchor search reads only
// the first chunk, never the 4 GiB.
TEST(HostileImages, SparseFileOver4GiB) {
    TempTree tree;
    const std::string path = tree.path("huge.exe");
    const uint64_t huge = (uint64_t(1) << 32) + 100;
    const uint32_t near_end = 0xFFFFFFF0;
    struct Case {
        const char* name;
        Bytes entry_code;  // at the entry point
        uint32_t far_offset;
        Bytes far_code;
        Verdict expected;
    } cases[] = {
        {"entry jumps to 0xFFFFFFF0, which calls the viral code",
         pe::jmp_to(pe::TEXT_RAW, near_end), near_end, pe::call_to(near_end, pe::ZK_RAW), INFECTED},
        {"entry jumps to 0xFFFFFFFF, past the counted size",
         pe::jmp_to(pe::TEXT_RAW, 0xFFFFFFFF),
         0xFFFFFFFF,
         {0xE8},
         READ_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pe::PeImage img = pe::make_infected();
        img.put(pe::TEXT_RAW, c.entry_code);
        ASSERT_TRUE(pe::write_file(path, img.build()));
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(huge)), 0);
        ASSERT_EQ(pwrite(fd, c.far_code.data(), c.far_code.size(), c.far_offset),
                  static_cast<ssize_t>(c.far_code.size()));
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        close(fd);
        if (uint64_t(st.st_blocks) * 512 > (uint64_t(1) << 24))
            GTEST_SKIP() << "the file system stores no sparse files";
        EXPECT_EQ(check(path), expected_line(c.expected, path));
    }
}

// ---- Special files and hostile names, through the walker ----

TEST(HostileEntries, SpecialFilesArePassedOverOrFailAsReads) {
    TempTree tree;
    tree.mkdir("t");
    ASSERT_TRUE(pe::write_file(tree.path("t/infected.exe"), pe::make_infected().build()));
    ASSERT_EQ(mkfifo(tree.path("t/fifo").c_str(), 0644), 0);
    // A FIFO with a writer that never writes must not make the scan wait either.
    ASSERT_EQ(mkfifo(tree.path("t/held").c_str(), 0644), 0);
    int reader = open(tree.path("t/held").c_str(), O_RDONLY | O_NONBLOCK);
    int writer = open(tree.path("t/held").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    for (const char* dev : {"/dev/zero", "/dev/urandom", "/dev/full", "/dev/null", "/dev"}) {
        const std::string name = std::string("t/link-") + (std::strrchr(dev, '/') + 1);
        ASSERT_EQ(symlink(dev, tree.path(name).c_str()), 0);
    }
    // A kernel's pseudo file whose size cannot be had by seeking to its end: the Read Error
    // it gives is none of the scan's.
    ASSERT_EQ(symlink("/proc/self/status", tree.path("t/status").c_str()), 0);

    const std::string out = walk_output(tree.path("t"));
    close(writer);
    close(reader);
    EXPECT_EQ(out, expected_line(INFECTED, tree.path("t/infected.exe")));
    for (const char* dev : {"/dev/zero", "/dev/urandom", "/dev/null"}) EXPECT_EQ(check(dev), "");
}

TEST(HostileEntries, NamesShowControlBytesAsQuestionMarks) {
    const std::string names[] = {
        "\xC3\x28.exe",  // not valid UTF-8
        "\xFF\xFE\xFD",  // not UTF-8 at all
        "\xE2\x82.exe",  // a cut sequence
        "bell\x07.exe",         "esc\x1B[2J\x1B[H.exe", "cr\rover.exe",
        "nl\nfake\"  Infected", "del\x7F.exe",          "tab\t.exe",
        "\x01\x02\x03",         "quote\".exe",
    };
    TempTree tree;
    tree.mkdir("n");
    std::string expected;
    for (const std::string& n : names) {
        ASSERT_TRUE(pe::write_file(tree.path("n/" + n), pe::make_infected().build()));
        expected += expected_line(INFECTED, tree.path("n/" + n));
    }
    EXPECT_EQ(sorted_lines(walk_output(tree.path("n"))), sorted_lines(expected));
}

// Removes a directory tree by descriptors, however deep.
void remove_at(int dirfd, const char* name) {
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        std::vector<std::string> entries;
        if (DIR* d = fdopendir(dup(fd))) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    entries.push_back(e->d_name);
            closedir(d);
        }
        for (const std::string& e : entries) remove_at(fd, e.c_str());
        close(fd);
        unlinkat(dirfd, name, AT_REMOVEDIR);
    } else {
        unlinkat(dirfd, name, 0);
    }
}

// Levels of one-byte names until the path is longer than WALK_PATH_MAX: the walk goes some
// two thousand levels down, reports the first path that does not fit and goes no deeper.
TEST(HostileEntries, TreeDeeperThanThePathLimit) {
    TempTree tree;
    ASSERT_TRUE(pe::write_file(tree.path("top.exe"), pe::make_infected().build()));
    int fd = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
    std::string dir = tree.root();
    std::string first_too_long;
    while (first_too_long.empty()) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
        dir += "/d";
        if (dir.size() + 1 > size_t(WALK_PATH_MAX)) first_too_long = dir;
    }
    // Below the limit, so never examined.
    int f = openat(fd, "bottom.exe", O_WRONLY | O_CREAT, 0644);
    const Bytes image = pe::make_infected().build();
    ASSERT_EQ(write(f, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    close(f);
    close(fd);

    const std::string out = walk_output(tree.root());
    const std::string hidden = walk_output(tree.root(), HIDE_CANNOT_OPEN);
    int root = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
    remove_at(root, "d");
    close(root);

    const std::string infected = expected_line(INFECTED, tree.path("top.exe"));
    EXPECT_EQ(sorted_lines(out),
              sorted_lines(infected + expected_line(CANNOT_OPEN, first_too_long)));
    EXPECT_EQ(hidden, infected);
}

}  // namespace
