#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "analysis/examine.h"
#include "analysis/image_file.h"
#include "carve/carve.h"
#include "tests/support/pe_builder.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_tree.h"

namespace {

using pe::Bytes;

int32_t read_memory(void* context, uint64_t offset, void* buffer, uint32_t count) {
    const Bytes& b = *static_cast<const Bytes*>(context);
    if (offset >= b.size()) return 0;
    const uint64_t n = std::min<uint64_t>(count, b.size() - offset);
    std::memcpy(buffer, b.data() + offset, n);
    return static_cast<int32_t>(n);
}

CarveResult carve(const Bytes& region, CarveOptions o = {}) {
    CarveInput in{read_memory, const_cast<Bytes*>(&region), region.size()};
    return carve_region(in, o);
}

// The loose check's verdict of the program on its own, the oracle for its carved verdict.
Verdict loose_verdict(const Bytes& program, bool ignore_sig = false) {
    auto f = std::make_unique<ImageFile>();
    ByteSource s{};
    s.kind = SOURCE_MEMORY;
    s.data = program.data();
    s.size = static_cast<uint32_t>(program.size());
    ExamineOptions o;
    o.ignore_sig = ignore_sig;
    return examine_source(*f, s, o);
}

enum Filler { RANDOM, ZEROS, TEXT };

Bytes filler(Filler kind, size_t n, std::mt19937& rng) {
    Bytes b(n);
    if (kind == RANDOM) {
        for (uint8_t& c : b) c = static_cast<uint8_t>(rng());
    } else if (kind == TEXT) {
        // Prose that spells "MZ" often, never with the marker behind it.
        const std::string text = "MZ and PE headers, MZ again; the quick brown fox. ";
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(text[i % text.size()]);
    }
    return b;
}

struct Placed {
    uint64_t offset;
    Verdict verdict;
    uint64_t length;
};

// The programs of the fixture builder, each with what the loose check says of it.
std::vector<Bytes> programs() {
    return {pe::make_infected().build(),
            pe::make_disinfected().build(),
            pe::make_clean().build(),
            pe::make_infected_slot().build(),
            pe::make_disinfected_slot().build(),
            pe::make_not_identified_slot().build()};
}

// Places every program once, in order, at a random offset of its own stretch of the region.
std::vector<Placed> embed(Bytes& region, const std::vector<Bytes>& progs, uint64_t align,
                          std::mt19937& rng) {
    std::vector<Placed> placed;
    const uint64_t stretch = region.size() / progs.size();
    for (size_t i = 0; i < progs.size(); ++i) {
        const Bytes& p = progs[i];
        uint64_t at = i * stretch + rng() % (stretch - p.size() - align);
        at = at / align * align;
        if (at == 0) at = align;
        std::copy(p.begin(), p.end(), region.begin() + static_cast<ptrdiff_t>(at));
        placed.push_back({at, loose_verdict(p), p.size()});
    }
    return placed;
}

bool lined(Verdict v) {
    return v == INFECTED || v == ALREADY_DISINFECTED || v == NOT_IDENTIFIED;
}

TEST(CarveTest, FindsEachProgramAtItsOffsetWithItsLooseVerdict) {
    const std::vector<Bytes> progs = programs();
    for (Filler kind : {RANDOM, ZEROS, TEXT}) {
        for (uint64_t align : {uint64_t{1}, uint64_t{512}, uint64_t{4096}, uint64_t{7}}) {
            SCOPED_TRACE("filler " + std::to_string(kind) + " align " + std::to_string(align));
            std::mt19937 rng(static_cast<unsigned>(kind * 1000 + align));
            Bytes region = filler(kind, 3 << 20, rng);
            const std::vector<Placed> placed = embed(region, progs, align, rng);
            const CarveResult r = carve(region);
            std::vector<Placed> want;
            for (const Placed& p : placed)
                if (lined(p.verdict)) want.push_back(p);
            ASSERT_EQ(r.found.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(r.found[i].offset, want[i].offset);
                EXPECT_EQ(r.found[i].verdict, want[i].verdict);
                EXPECT_EQ(r.found[i].length, want[i].length);
            }
            EXPECT_EQ(r.candidates, placed.size());
            EXPECT_EQ(r.not_checked, 0u);
            // The search against a plain loop over the bytes.
            const std::vector<uint64_t> plain =
                carve_candidates_plain(region.data(), region.size(), false);
            ASSERT_EQ(plain.size(), placed.size());
            for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i], placed[i].offset);
            // -IgnoreSig finds the same marked programs (and whatever else has "PE\0\0").
            const std::vector<uint64_t> loose =
                carve_candidates_plain(region.data(), region.size(), true);
            CarveOptions o;
            o.ignore_sig = true;
            EXPECT_EQ(carve(region, o).candidates, loose.size());
        }
    }
}

TEST(CarveTest, RandomBytesAloneGiveNothing) {
    std::mt19937 rng(35);
    const Bytes region = filler(RANDOM, 8 << 20, rng);
    const CarveResult r = carve(region);
    EXPECT_TRUE(r.found.empty());
    EXPECT_EQ(r.candidates, 0u);
    CarveOptions o;
    o.ignore_sig = true;
    EXPECT_TRUE(carve(region, o).found.empty());
}

TEST(CarveTest, AProgramAtOffsetZeroIsTheFilesOwnCheck) {
    Bytes region = pe::make_infected().build();
    region.resize(1 << 16);
    const CarveResult r = carve(region);
    EXPECT_TRUE(r.found.empty());
    EXPECT_EQ(r.candidates, 0u);
}

// Its later sections lie elsewhere, random bytes in their place: the anchor is not where the
// header says, so the check cannot find the viral code.
TEST(CarveTest, AFragmentedProgramIsNotIdentifiedNeverInfected) {
    std::mt19937 rng(7);
    const Bytes program = pe::make_infected().build();
    ASSERT_EQ(loose_verdict(program), INFECTED);
    Bytes region = filler(RANDOM, 1 << 20, rng);
    const uint64_t first = 0x10000, second = 0x80000;
    std::copy(program.begin(), program.begin() + pe::ZK_RAW, region.begin() + first);
    std::copy(program.begin() + pe::ZK_RAW, program.end(), region.begin() + second);
    const CarveResult r = carve(region);
    ASSERT_EQ(r.found.size(), 1u);
    EXPECT_EQ(r.found[0].offset, first);
    EXPECT_EQ(r.found[0].verdict, NOT_IDENTIFIED);
}

// Each program both as a file and as loaded, in filler: the file layout gives its loose verdict
// once; the loaded copy gives it too where the check finds the viral code (mapped), and never
// Infected or Already Disinfected where the loose check does not.
TEST(CarveTest, AProgramAsLoadedGivesTheVerdictOfItsFile) {
    const std::vector<pe::PeImage> images = {
        pe::make_infected(),      pe::make_disinfected(),      pe::make_clean(),
        pe::make_infected_slot(), pe::make_disinfected_slot(), pe::make_not_identified_slot(),
        pe::make_unrecognized()};
    for (Filler kind : {RANDOM, ZEROS, TEXT}) {
        std::mt19937 rng(static_cast<unsigned>(kind) + 40);
        for (size_t i = 0; i < images.size(); ++i) {
            SCOPED_TRACE("filler " + std::to_string(kind) + " program " + std::to_string(i));
            const Bytes file = images[i].build();
            const Bytes mapped = images[i].build_loaded();
            ASSERT_NE(mapped, file);
            const Verdict loose = loose_verdict(file);
            Bytes region = filler(kind, 1 << 20, rng);
            const uint64_t at_file = 0x1000 + rng() % 0x1000, at_mapped = 0x40000 + rng() % 0x1000;
            std::copy(file.begin(), file.end(), region.begin() + static_cast<ptrdiff_t>(at_file));
            std::copy(mapped.begin(), mapped.end(),
                      region.begin() + static_cast<ptrdiff_t>(at_mapped));
            const CarveResult r = carve(region);
            std::vector<CarvedProgram> of_file, of_mapped;
            for (const CarvedProgram& c : r.found)
                (c.offset == at_file ? of_file : of_mapped).push_back(c);
            if (lined(loose)) {
                ASSERT_EQ(of_file.size(), 1u);
                EXPECT_EQ(of_file[0].verdict, loose);
                EXPECT_FALSE(of_file[0].mapped);
                EXPECT_EQ(of_file[0].length, file.size());
            } else {
                EXPECT_TRUE(of_file.empty());
            }
            const bool found = loose == INFECTED || loose == ALREADY_DISINFECTED;
            if (found) {
                ASSERT_EQ(of_mapped.size(), 1u);
                EXPECT_EQ(of_mapped[0].offset, at_mapped);
                EXPECT_EQ(of_mapped[0].verdict, loose);
                EXPECT_TRUE(of_mapped[0].mapped);
                EXPECT_EQ(of_mapped[0].length, mapped.size());
            }
            for (const CarvedProgram& c : of_mapped) {
                EXPECT_EQ(c.offset, at_mapped);
                if (!found) {
                    EXPECT_TRUE(!c.mapped && c.verdict != INFECTED &&
                                c.verdict != ALREADY_DISINFECTED);
                }
            }
            EXPECT_LE(r.bytes_read, carve_bytes_bound(region.size(), CarveOptions{}));
            // A loaded copy cut by the region's end is no program of its own.
            const Bytes cut(region.begin(),
                            region.begin() + static_cast<ptrdiff_t>(at_mapped + mapped.size() - 1));
            for (const CarvedProgram& c : carve(cut).found) {
                if (c.offset == at_mapped) {
                    EXPECT_FALSE(c.mapped);
                }
            }
        }
    }
}

// The overlay is not checked: the carved length ends with the last section. Its verdict is the
// loose one where the viral code sits in the sections, as it does in an infected program.
TEST(CarveTest, AnOverlayIsLeftOutOfTheLengthChecked) {
    std::mt19937 rng(9);
    const Bytes program = pe::make_infected().build();
    Bytes with_overlay = program;
    const Bytes overlay = filler(RANDOM, 0x10000, rng);
    with_overlay.insert(with_overlay.end(), overlay.begin(), overlay.end());
    Bytes region = filler(ZEROS, 1 << 20, rng);
    std::copy(with_overlay.begin(), with_overlay.end(), region.begin() + 0x3000);
    const CarveResult r = carve(region);
    ASSERT_EQ(r.found.size(), 1u);
    EXPECT_EQ(r.found[0].verdict, loose_verdict(with_overlay));
    EXPECT_EQ(r.found[0].length, program.size());
}

// Chunks smaller than the programs, so that many straddle a boundary: every thread count, and
// one chunk for the whole region, find the same.
TEST(CarveTest, ChunksAndThreadsChangeNothing) {
    std::mt19937 rng(11);
    Bytes region = filler(RANDOM, 4 << 20, rng);
    std::vector<Bytes> progs;
    for (int i = 0; i < 8; ++i)
        for (const Bytes& p : programs()) progs.push_back(p);
    embed(region, progs, 1, rng);
    CarveOptions whole;
    whole.chunk = region.size();
    const CarveResult one = carve(region, whole);
    ASSERT_EQ(one.candidates, progs.size());
    for (unsigned threads : {1u, 3u, 8u}) {
        CarveOptions o;
        o.chunk = 4096;
        o.max_size = 8192;  // chunks of 4096 bytes
        o.threads = threads;
        ASSERT_EQ(carve_chunk_size(o), 4096u);
        const CarveResult r = carve(region, o);
        ASSERT_EQ(r.found.size(), one.found.size()) << threads;
        for (size_t i = 0; i < r.found.size(); ++i) {
            EXPECT_EQ(r.found[i].offset, one.found[i].offset);
            EXPECT_EQ(r.found[i].verdict, one.found[i].verdict);
        }
        EXPECT_EQ(r.candidates, one.candidates);
    }
}

// A candidate every 64 bytes, all naming one PE header whose section reaches far past the
// region: without the budget each would be checked to the region's end.
Bytes packed_region(size_t n) {
    Bytes region(n, 0x90);
    const uint64_t header = n - 0x400;
    for (uint64_t p = 64; p + 64 <= header; p += 64) {
        region[p] = 'M';
        region[p + 1] = 'Z';
        const Bytes marker = pe::le32(pe::MARKER);
        std::copy(marker.begin(), marker.end(), region.begin() + p + 0x1C);
        const Bytes lfanew = pe::le32(static_cast<uint32_t>(header - p));
        std::copy(lfanew.begin(), lfanew.end(), region.begin() + p + 0x3C);
    }
    const Bytes sig = pe::le32(0x00004550);
    std::copy(sig.begin(), sig.end(), region.begin() + header);
    region[header + 6] = 1;  // one section
    const Bytes huge = pe::le32(0xFFFF0000);
    std::copy(huge.begin(), huge.end(), region.begin() + header + 0xF8 + 0x10);
    return region;
}

TEST(CarveTest, APackedRegionCostsAConstantTimesItsSize) {
    for (size_t n : {size_t{1} << 20, size_t{3} << 20}) {
        for (bool ignore_sig : {false, true}) {
            const Bytes region = packed_region(n);
            CarveOptions o;
            o.ignore_sig = ignore_sig;
            o.chunk = 1 << 20;
            o.max_size = 1 << 20;
            const CarveResult r = carve(region, o);
            EXPECT_GE(r.candidates, n / 64 - 20);
            EXPECT_LE(r.bytes_read, carve_bytes_bound(n, o)) << n << ' ' << ignore_sig;
            EXPECT_GT(r.not_checked, 0u);
            // One line a chunk past its budget.
            size_t unchecked = 0;
            for (const CarvedProgram& c : r.found) unchecked += c.verdict == NO_VERDICT;
            EXPECT_EQ(unchecked, n / (1 << 20));
        }
    }
}

Outcome scan(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ZANKUCHK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

// The report under the file's path: FILE@0xOFFSET, JSON with the offset and the length, the
// same at every --jobs; nothing of it without --carve.
TEST(CarveTest, TheScannerReportsCarvedProgramsUnderFileAtOffset) {
    TempTree tree;
    std::mt19937 rng(5);
    Bytes dump = filler(RANDOM, 1 << 20, rng);
    const Bytes infected = pe::make_infected().build();
    std::copy(infected.begin(), infected.end(), dump.begin() + 0x7f000);
    const std::string path = tree.write("mem.raw", dump);
    const std::string own = tree.write("own.exe", infected);

    const Outcome text = scan({"-Hide", "N", "--summary", "--carve", "--jobs", "1", path, own});
    EXPECT_NE(text.out.find("\"" + path + "@0x7f000\"  Infected\n"), std::string::npos) << text.out;
    // A program at offset 0 has its own line only.
    EXPECT_EQ(text.out.find(own + "@"), std::string::npos);
    EXPECT_NE(text.out.find("\"" + own + "\"  Infected\n"), std::string::npos);
    EXPECT_NE(text.out.find("Carving candidates: 1\n"), std::string::npos) << text.out;
    const std::string lines = text.out.substr(0, text.out.find("Seconds:"));
    EXPECT_EQ(scan({"-Hide", "N", "--summary", "--carve", "--jobs", "8", path, own})
                  .out.substr(0, lines.size()),
              lines);

    const Outcome json = scan({"--format", "json", "--carve", path});
    EXPECT_NE(json.out.find("{\"type\":\"report\",\"path\":\"" + path +
                            "@0x7f000\",\"carved\":true,\"file\":\"" + path +
                            "\",\"offset\":520192,\"length\":" + std::to_string(infected.size()) +
                            ",\"verdict\":\"infected\"}\n"),
              std::string::npos)
        << json.out;

    const Outcome plain = scan({"-Hide", "N", "--summary", path});
    EXPECT_EQ(plain.out.find("@0x"), std::string::npos);
    EXPECT_EQ(plain.out.find("Carving"), std::string::npos);
}

// A sparse file just past 4 GiB: a program that straddles the first 64 MiB chunk's end, one past 4
// GiB and a marked header with no PE image behind it. The same lines at every --jobs, by offset.
TEST(CarveTest, ALargeFileIsSplitWithoutLosingOrDoublingAProgram) {
    TempTree tree;
    const std::string path = tree.path("disk.raw");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const Bytes infected = pe::make_infected().build();
    const Bytes disinfected = pe::make_disinfected().build();
    pe::PeImage no_pe;
    no_pe.pe_header = false;
    const Bytes header_only = no_pe.build();
    const uint64_t straddling = (uint64_t{64} << 20) - 0x100;
    const uint64_t past_4g = (uint64_t{1} << 32) + 0x1234;
    const uint64_t lone = uint64_t{3} << 30;
    ASSERT_EQ(pwrite(fd, infected.data(), infected.size(), static_cast<off_t>(straddling)),
              static_cast<ssize_t>(infected.size()));
    ASSERT_EQ(pwrite(fd, disinfected.data(), disinfected.size(), static_cast<off_t>(past_4g)),
              static_cast<ssize_t>(disinfected.size()));
    ASSERT_EQ(pwrite(fd, header_only.data(), header_only.size(), static_cast<off_t>(lone)),
              static_cast<ssize_t>(header_only.size()));
    ASSERT_EQ(ftruncate(fd, (off_t{1} << 32) + (off_t{1} << 20)), 0);
    close(fd);

    const Outcome one = scan({"--quiet", "--summary", "--carve", "--jobs", "1", path});
    char want[256];
    std::snprintf(want, sizeof want,
                  "\"%s@0x%llx\"  Infected\n\"%s@0x%llx\"  Already Disinfected\n", path.c_str(),
                  static_cast<unsigned long long>(straddling), path.c_str(),
                  static_cast<unsigned long long>(past_4g));
    EXPECT_EQ(one.out.substr(0, std::strlen(want)), want) << one.out;
    EXPECT_NE(one.out.find("Carving candidates: 3\nCarving candidates not a program: 1\n"),
              std::string::npos)
        << one.out;
    const std::string lines = one.out.substr(0, one.out.find("Seconds:"));
    for (const char* jobs : {"8"})
        EXPECT_EQ(scan({"--quiet", "--summary", "--carve", "--jobs", jobs, path})
                      .out.substr(0, lines.size()),
                  lines)
            << jobs;
}

#ifdef ZANKU_IMAGES
std::string tool(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

// An infected program deleted from ext4 the way the kernel deletes: its blocks freed, its
// name unlinked, its inode (extent tree and all) cleared. No directory names it, so only
// --carve finds it, in the file system's unallocated blocks, at the byte of the disk image
// where the program's bytes are (searched for here, the oracle).
TEST(CarveTest, AProgramDeletedFromExt4IsFoundInUnallocatedSpace) {
    const std::string mke2fs = tool("mke2fs"), debugfs = tool("debugfs");
    if (mke2fs.empty() || debugfs.empty()) GTEST_SKIP() << "e2fsprogs missing";
    TempTree tree;
    const Bytes infected = pe::make_infected().build();
    tree.write("src/x.exe", infected);
    tree.write("src/keep.txt", std::string(10000, 'k'));
    const std::string img = tree.path("disk.img");
    ASSERT_EQ(run_program({mke2fs, "-q", "-F", "-t", "ext4", "-b", "4096", "-d", tree.path("src"),
                           img, "8M"})
                  .status,
              0);
    const Outcome stat = run_program({debugfs, "-R", "stat /x.exe", img});
    const size_t at = stat.out.find("Inode: ");
    ASSERT_NE(at, std::string::npos) << stat.out << stat.err;
    const std::string inode = std::to_string(std::atoi(stat.out.c_str() + at + 7));
    for (const std::string& cmd :
         {std::string("kill_file /x.exe"), std::string("unlink /x.exe"), "clri <" + inode + ">"})
        ASSERT_EQ(run_program({debugfs, "-w", "-R", cmd, img}).status, 0) << cmd;
    const Bytes image = read_all(img);
    const auto found = std::search(image.begin(), image.end(), infected.begin(), infected.end());
    ASSERT_NE(found, image.end());
    const uint64_t offset = static_cast<uint64_t>(found - image.begin());
    ASSERT_EQ(offset % 4096, 0u);

    EXPECT_EQ(scan({"--images", "--quiet", img}).out, "");
    char want[256];
    std::snprintf(want, sizeof want, "\"%s//p0(unallocated)@0x%llx\"  Infected\n", img.c_str(),
                  static_cast<unsigned long long>(offset));
    const Outcome carved = scan({"--images", "--carve", "--quiet", "--jobs", "1", img});
    EXPECT_EQ(carved.out, want) << carved.err;
    EXPECT_EQ(scan({"--images", "--carve", "--quiet", "--jobs", "8", img}).out, want);
    const Outcome json = scan({"--images", "--carve", "--format", "json", img});
    EXPECT_NE(json.out.find("\"carved\":true,\"offset\":" + std::to_string(offset) +
                            ",\"length\":" + std::to_string(infected.size()) + ",\"block\":" +
                            std::to_string(offset / 4096) + ",\"verdict\":\"infected\""),
              std::string::npos)
        << json.out;
}

// A DOS partition table whose one partition starts at 1 MiB, an ext4 file system in it, and a
// program in the gap before it: reported at its byte of the disk image, outside any partition.
TEST(CarveTest, AProgramOutsideEveryPartitionIsFound) {
    const std::string mke2fs = tool("mke2fs");
    if (mke2fs.empty()) GTEST_SKIP() << "e2fsprogs missing";
    TempTree tree;
    tree.write("src/keep.txt", std::string(100, 'k'));
    const std::string fs = tree.path("fs.img");
    ASSERT_EQ(
        run_program({mke2fs, "-q", "-F", "-t", "ext4", "-d", tree.path("src"), fs, "4M"}).status,
        0);
    Bytes disk(1 << 20, 0);
    const Bytes part = read_all(fs);
    disk.insert(disk.end(), part.begin(), part.end());
    uint8_t* entry = disk.data() + 0x1BE;
    entry[4] = 0x83;
    const Bytes start = pe::le32(2048),
                sectors = pe::le32(static_cast<uint32_t>(part.size() / 512));
    std::copy(start.begin(), start.end(), entry + 8);
    std::copy(sectors.begin(), sectors.end(), entry + 12);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    const Bytes infected = pe::make_infected().build();
    std::copy(infected.begin(), infected.end(), disk.begin() + 0x7e00);
    const Bytes loaded = pe::make_infected().build_loaded();
    std::copy(loaded.begin(), loaded.end(), disk.begin() + 0x20000);
    const std::string img = tree.write("disk.img", disk);
    EXPECT_EQ(scan({"--images", "--quiet", img}).out, "");
    const std::string want = "\"" + img + "//(unpartitioned)@0x7e00\"  Infected\n\"" + img +
                             "//(unpartitioned)@0x20000\"  Infected\n";
    EXPECT_EQ(scan({"--images", "--carve", "--quiet", "--jobs", "1", img}).out, want);
    EXPECT_EQ(scan({"--images", "--carve", "--quiet", "--jobs", "8", img}).out, want);
    // Through the reader child's records, the layout with the place.
    const std::string json = scan({"--images", "--carve", "--format", "json", img}).out;
    EXPECT_NE(json.find("\"carved\":true,\"offset\":131072,\"length\":" +
                        std::to_string(loaded.size()) + ",\"layout\":\"mapped\""),
              std::string::npos)
        << json;
    EXPECT_EQ(json.find("\"layout\""), json.rfind("\"layout\""));
}
#endif

}  // namespace
