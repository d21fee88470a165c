// Writes the trees that bench/compare.sh scans, the same bytes for the same seed:
//   make_compare_tree small DIR FILES SEED   many small files, 3% of them marked images
//   make_compare_tree large DIR MIB SEED     a few hundred files of 4-10 MiB, every third marked
//   make_compare_tree probe DIR              marked.exe and unmarked.exe, both with the anchor
//
// A large file is an image from the fixture builder whose body runs on to the end of the file
// in random bytes mixed with code-like bytes, with no anchor in it. A marked large file holds
// one anchor near its end, followed by zeros that lead its trace nowhere, so every program
// must read it whole to decide it ("Viral Code Not Identified" for the scanner). An unmarked
// one is an image too, so that -IgnoreSig searches it whole.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/pe_builder.h"

namespace {

constexpr uint32_t ANCHOR = 0x10245C8D;
constexpr size_t FILES_PER_DIR = 100;

struct Rng {  // splitmix64: fast, and the same sequence on every host
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return next() % n; }
};

// Bytes frequent in 32-bit code (opcodes, ModRM, small displacements and zeros), so that
// 0x8D and the anchor's other bytes turn up far more often than in random bytes.
const uint8_t CODE_BYTES[] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x8B, 0x8B, 0x8B, 0x89, 0x89,
                              0x8D, 0x8D, 0x45, 0x45, 0x5C, 0x24, 0x24, 0x10, 0x10, 0x08, 0x04,
                              0xE8, 0xE9, 0xEB, 0x74, 0x75, 0x83, 0xC4, 0xEC, 0x50, 0x51, 0x53,
                              0x55, 0x56, 0x57, 0x5D, 0x5E, 0x5F, 0xC3, 0x6A, 0x68, 0x85, 0xC0};

struct Totals {
    size_t files = 0, dirs = 0, marked = 0;
    uint64_t bytes = 0;
} totals;

void fill_body(Rng& rng, uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        size_t run = 512 + rng.below(4096);
        if (run > n - i) run = n - i;
        if (rng.next() & 1) {
            for (size_t k = 0; k < run; k += 8) {
                uint64_t v = rng.next();
                std::memcpy(p + i + k, &v, run - k < 8 ? run - k : 8);
            }
        } else {
            for (size_t k = 0; k < run; ++k) p[i + k] = CODE_BYTES[rng.below(sizeof CODE_BYTES)];
        }
        i += run;
    }
    // No stray anchor: each file's outcome is the one planned for it.
    for (size_t k = 0; k + 4 <= n; ++k) {
        uint32_t v;
        std::memcpy(&v, p + k, 4);
        if (v == ANCHOR) p[k] = 0x8C;
    }
}

void make_dir(const std::string& d) {
    ++totals.dirs;
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(d.c_str());
        std::exit(1);
    }
}

void write_file(const std::string& path, const uint8_t* p, size_t n) {
    ++totals.files;
    totals.bytes += n;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(p, 1, n, f) != n || std::fclose(f) != 0) {
        std::fprintf(stderr, "make_compare_tree: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

std::string numbered(const char* prefix, size_t i, const char* suffix = "") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%zu%s", prefix, i, suffix);
    return buf;
}

// 100 files a directory, 100 directories a group: d0/e0/f0.exe ...
void small_tree(const std::string& root, size_t files, Rng& rng) {
    const std::vector<pe::Bytes> marked = {pe::make_infected().build(), pe::make_clean().build(),
                                           pe::make_disinfected().build(),
                                           pe::make_infected_slot().build()};
    std::vector<uint8_t> buf(8192);
    make_dir(root);
    std::string dir;
    for (size_t i = 0; i < files; ++i) {
        if (i % (FILES_PER_DIR * 100) == 0) make_dir(root + numbered("/d", i / 10000));
        if (i % FILES_PER_DIR == 0) {
            dir = root + numbered("/d", i / 10000) + numbered("/e", i / 100 % 100);
            make_dir(dir);
        }
        std::string path = dir + numbered("/f", i, i % 2 ? ".exe" : ".dll");
        if (rng.below(100) < 3) {
            const pe::Bytes& b = marked[rng.below(marked.size())];
            ++totals.marked;
            write_file(path, b.data(), b.size());
        } else {
            size_t n = 64 + rng.below(4096);
            fill_body(rng, buf.data(), n);
            write_file(path, buf.data(), n);
        }
    }
}

void large_tree(const std::string& root, uint64_t total, Rng& rng) {
    constexpr size_t MIB = size_t{1} << 20;
    std::vector<uint8_t> buf(10 * MIB);
    make_dir(root);
    uint64_t written = 0;
    for (size_t i = 0; written < total; ++i) {
        if (i % 64 == 0) make_dir(root + numbered("/g", i / 64));
        size_t n = 4 * MIB + rng.below(6 * MIB);
        if (n > total - written && total - written >= 64 * 1024) n = total - written;
        pe::PeImage img = pe::make_clean();
        img.marked = i % 3 == 0;
        const pe::Bytes head = img.build();
        std::memcpy(buf.data(), head.data(), head.size());
        fill_body(rng, buf.data() + head.size(), n - head.size());
        if (img.marked) {
            ++totals.marked;
            size_t at = n - 1024 - rng.below(2048);
            std::memcpy(buf.data() + at, pe::LEA_EBX_ESP10.data(), 4);
            std::memset(buf.data() + at + 4, 0, n - at - 4);
        }
        write_file(root + numbered("/g", i / 64) + numbered("/big", i, ".exe"), buf.data(), n);
        written += n;
    }
}

void probe_tree(const std::string& root) {
    make_dir(root);
    pe::PeImage img = pe::make_infected();
    pe::Bytes b = img.build();
    write_file(root + "/marked.exe", b.data(), b.size());
    img.marked = false;
    b = img.build();
    write_file(root + "/unmarked.exe", b.data(), b.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc > 2 ? argv[1] : "";
    if (kind == "probe" && argc == 3) {
        probe_tree(argv[2]);
        return 0;
    }
    if ((kind == "small" || kind == "large") && argc == 5) {
        const uint64_t amount = std::strtoull(argv[3], nullptr, 10);
        Rng rng{std::strtoull(argv[4], nullptr, 10)};
        if (kind == "small")
            small_tree(argv[2], amount, rng);
        else
            large_tree(argv[2], amount << 20, rng);
        std::printf("%zu files (%zu marked) in %zu directories, %.1f MiB\n", totals.files,
                    totals.marked, totals.dirs, static_cast<double>(totals.bytes) / (1 << 20));
        return 0;
    }
    std::fputs("usage: make_compare_tree small DIR FILES SEED | large DIR MIB SEED | probe DIR\n",
               stderr);
    return 2;
}
