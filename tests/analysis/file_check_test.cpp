// The file check end to end on real files: which line each outcome prints, under which bits.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "analysis/image_file.h"
#include "check/check_file.h"
#include "output/report.h"
#include "tests/support/capture.h"
#include "tests/support/pe_builder.h"
#include "tests/support/temp_tree.h"

namespace {

constexpr ScanFlags ALL_BITS =
    HIDE_CANNOT_OPEN | HIDE_READ_ERROR | HIDE_UNRECOGNIZED | HIDE_NOT_IDENTIFIED | IGNORE_SIG;

pe::Bytes unmarked(pe::PeImage img) {
    img.marked = false;
    return img.build();
}

pe::Bytes without_mz(pe::PeImage img) {
    img.mz = false;
    return img.build();
}

// Each outcome: its report and the one bit that hides it.
struct Outcome {
    const char* name;
    std::function<pe::Bytes()> file;  // null: the path does not exist
    Verdict verdict;
    ScanFlags hidden_by;  // 0: never hidden
};

const Outcome OUTCOMES[] = {
    {"missing", nullptr, CANNOT_OPEN, HIDE_CANNOT_OPEN},
    {"read_error", [] { return pe::make_header_only().build(); }, READ_ERROR, HIDE_READ_ERROR},
    {"unrecognized", [] { return pe::make_unrecognized().build(); }, UNRECOGNIZED_FORMAT,
     HIDE_UNRECOGNIZED},
    {"not_identified", [] { return pe::make_clean().build(); }, NOT_IDENTIFIED,
     HIDE_NOT_IDENTIFIED},
    // Hiding read errors must not hide an infection.
    {"infected", [] { return pe::make_infected().build(); }, INFECTED, 0},
    {"infected_no_mz", [] { return without_mz(pe::make_infected()); }, INFECTED, 0},
    {"disinfected", [] { return pe::make_disinfected().build(); }, ALREADY_DISINFECTED, 0},
};

TEST(CheckFile, EachReportLineUnderItsHideBit) {
    TempTree tree;
    for (const Outcome& o : OUTCOMES) {
        SCOPED_TRACE(o.name);
        std::string path = o.file ? tree.write(o.name, o.file()) : tree.path(o.name);
        std::string line = expected_line(o.verdict, path);
        EXPECT_EQ(check(path), line);
        EXPECT_EQ(check(path, ALL_BITS & ~o.hidden_by), line);
        if (o.hidden_by != 0) {
            EXPECT_EQ(check(path, o.hidden_by), "");
        }
        EXPECT_EQ(check(path, ALL_BITS), o.hidden_by ? "" : line);
    }
}

TEST(CheckFile, SilentOutcomes) {
    TempTree tree;
    pe::Bytes infected = pe::make_infected().build();
    const std::string short_file =
        tree.write("short", pe::Bytes(infected.begin(), infected.begin() + 63));
    const std::string no_marker = tree.write("unmarked", unmarked(pe::make_infected()));
    for (ScanFlags flags : {ScanFlags{0}, ALL_BITS & ~IGNORE_SIG})
        EXPECT_EQ(check(short_file, flags) + check(no_marker, flags), "");
    EXPECT_EQ(check(short_file, IGNORE_SIG), "");
    // Without the marker test an unmarked file is examined like any other.
    EXPECT_EQ(check(no_marker, IGNORE_SIG), "\"" + no_marker + "\"  Infected\n");
}

TEST(CheckFile, SpecialFilesPassedOverDanglingLinkCannotOpen) {
    TempTree tree;
    std::string dir = tree.mkdir("dir");
    std::string fifo = tree.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string sock = tree.path("sock");
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(symlink(dir.c_str(), tree.path("to_dir").c_str()), 0);
    ASSERT_EQ(symlink(fifo.c_str(), tree.path("to_fifo").c_str()), 0);
    ASSERT_EQ(symlink(tree.path("nowhere").c_str(), tree.path("dangling").c_str()), 0);

    // A FIFO without a writer must not hold the check up.
    for (const std::string& p :
         {dir, fifo, sock, tree.path("to_dir"), tree.path("to_fifo"), std::string("/dev/null")})
        EXPECT_EQ(check(p), "") << p;
    EXPECT_EQ(check(tree.path("dangling")), "Cannot Open \"" + tree.path("dangling") + "\"\n");
    EXPECT_EQ(check(tree.path("dangling"), HIDE_CANNOT_OPEN), "");
    close(s);
}

TEST(CheckFile, ControlBytesInPathsShowAsQuestionMarks) {
    TempTree tree;
    std::string name = std::string("a\nb\x1b[2K\x7f\tc\xe9");
    std::string path = tree.write(name, pe::make_infected().build());
    std::string shown = tree.path("a?b?[2K??c\xe9");
    EXPECT_EQ(check(path), "\"" + shown + "\"  Infected\n");

    std::string out = capture_stdout([&] { report_cannot_open(path.c_str()); });
    EXPECT_EQ(out, "Cannot Open \"" + shown + "\"\n");
    report_options.hide = HIDE_CANNOT_OPEN;
    EXPECT_EQ(capture_stdout([&] { report_cannot_open(path.c_str()); }), "");
    report_options.hide = 0;
}

TEST(CheckFile, LeavesTheFileAsItWas) {
    TempTree tree;
    pe::Bytes bytes = pe::make_infected().build();
    std::string path = tree.write("f", bytes);
    struct timespec old_times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    EXPECT_EQ(check(path), "\"" + path + "\"  Infected\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(read_all(path), bytes);
}

TEST(CheckFile, NoVerdictDependsOnAnEarlierFile) {
    TempTree tree;
    // Code below the headers, the header at 0x800 and two sections, the second one mapping
    // the entry point to a call into the viral code.
    pe::PeImage full;
    full.mz = false;
    full.put(0, pe::RET);
    full.e_lfanew = 0x800;
    full.entry_rva = 0x5000;
    full.sections = {{".a", 0x4000, 0x100, 0x100, 0x100}, {".b", 0x5000, 0x100, 0x200, 0x100}};
    full.put(0x200, pe::call_to(0x200, 0x300));
    full.put(0x300, pe::cat({pe::PUSHAD, pe::viral_opening_ebx(0x401000), pe::RET}));
    // Its check ends right after loading the section table into the window.
    pe::PeImage unrecognized = full;
    unrecognized.signature = 0x00014550;
    std::string a = tree.write("a", unrecognized.build());
    // The image cut just before the second section's SizeOfRawData and PointerToRawData:
    // read as zeros they map the entry point to file offset 0, where a ret gives up.
    pe::PeImage cut = full;
    cut.file_size = 0x800 + 0xF8 + 40 + 8;
    std::string b = tree.write("b", cut.build());

    EXPECT_EQ(check(a), "\"" + a + "\"  Unrecognized Format\n");
    EXPECT_EQ(check(b), "\"" + b + "\"  Already Disinfected\n");
}

TEST(CheckFile, SectionCounts) {
    TempTree tree;
    // Entry point in the section at table index `entry_index` of 300; the map keeps 256.
    auto many = [](int entry_index, int declared) {
        pe::PeImage img;
        for (int i = 0; i < 300; ++i)
            img.sections.push_back(
                {".s", 0x1000 * static_cast<uint32_t>(i + 1), 0x1000, 0x3000, 0x100});
        img.entry_rva = 0x1000 * static_cast<uint32_t>(entry_index + 1);
        img.declared_sections = declared;
        // An unmapped entry point traces from file offset 0; a ret there gives up at once.
        img.mz = false;
        img.put(0, pe::RET);
        img.put(0x3000, pe::call_to(0x3000, 0x3010));
        img.put(0x3010, pe::cat({pe::PUSHAD, pe::viral_opening_ebx(0x401000), pe::RET}));
        return img.build();
    };
    const struct {
        const char* name;
        int entry_index, declared;
        const char* report;
    } cases[] = {
        {"last_kept", 255, 300, "Infected"},
        {"first_dropped", 256, 300, "Already Disinfected"},
        {"declared_0", 0, 0, "Already Disinfected"},
        {"declared_0x8000", 0, 0x8000, "Already Disinfected"},
        {"declared_0xFFFF", 0, 0xFFFF, "Already Disinfected"},
        {"declared_1", 0, 1, "Infected"},
    };
    for (const auto& c : cases) {
        std::string path = tree.write(c.name, many(c.entry_index, c.declared));
        EXPECT_EQ(check(path), "\"" + path + "\"  " + c.report + "\n") << c.name;
    }
}

}  // namespace
