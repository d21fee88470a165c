// Throughput of the file search and of the per-file check, each beside the I/O it cannot
// avoid: reading the file in 16 KB chunks, and opening, reading 64 bytes and closing; and the
// check of crafted files whose hits once cost work growing with the square of their size, and
// of files past 16 MiB whose traces once reloaded a view at every step, beside reading them.
//
// The files are made in $TMPDIR (or /tmp) at start-up and read once, so that every run
// measures the page cache, not the disk.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "analysis/image_file.h"
#include "analysis/marker.h"
#include "check/check_file.h"
#include "output/report.h"
#include "tests/support/pe_builder.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t BIG_FILE = 256u << 20;
constexpr int SMALL_FILES = 2000;

// Random bytes interleaved with real machine code (this program's own image), so that 0x8D
// and the anchor's other bytes occur as often as they do in executables.
std::vector<uint8_t> mixed_bytes(size_t n) {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::vector<uint8_t> code((std::istreambuf_iterator<char>(self)),
                              std::istreambuf_iterator<char>());
    if (code.empty()) code.assign(4096, 0x8D);
    std::mt19937_64 rng(42);
    std::vector<uint8_t> out;
    out.reserve(n);
    size_t at = 0;
    while (out.size() < n) {
        size_t run = 512 + rng() % 4096;
        if (rng() & 1) {
            for (size_t i = 0; i < run && out.size() < n; ++i)
                out.push_back(static_cast<uint8_t>(rng()));
        } else {
            for (size_t i = 0; i < run && out.size() < n; ++i, at = (at + 1) % code.size())
                out.push_back(code[at]);
        }
    }
    return out;
}

struct Fixture {
    fs::path dir;
    std::string big;
    std::vector<std::string> small;

    Fixture() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/zanku-bench-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        big = (dir / "big").string();
        std::vector<uint8_t> bytes = mixed_bytes(BIG_FILE);
        // The anchor itself stands in machine code now and then; turned into a near miss
        // (8D 5C 24 11), so that one search runs the whole file and another has hits.
        for (size_t i = 0; i + 4 <= bytes.size(); ++i)
            if (load_le32(&bytes[i]) == ANCHOR_DWORD) bytes[i + 3] = 0x11;
        write(big, bytes);
        // Unmarked files of a typical small executable's size.
        std::vector<uint8_t> body = mixed_bytes(16384);
        for (int i = 0; i < SMALL_FILES; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%d.exe", i);
            small.push_back((dir / name).string());
            write(small.back(), std::vector<uint8_t>(body.begin(), body.begin() + 4096 + i % 8192));
        }
        warm(big);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static void write(const std::string& path, const std::vector<uint8_t>& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    static void warm(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY);
        static char buf[1 << 16];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ReadLoop16K(benchmark::State& state) {
    const std::string& path = fixture().big;
    static uint8_t buf[WINDOW_SIZE];
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) benchmark::DoNotOptimize(buf[0]);
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BIG_FILE));
}
BENCHMARK(BM_ReadLoop16K)->Unit(benchmark::kMillisecond);

FileHandle open_big(ImageFile& f) {
    OpenStatus status;
    FileHandle h = file_open(fixture().big.c_str(), &status);
    image_begin(f, ByteSource{SOURCE_FILE, h, nullptr,
                              static_cast<uint32_t>(file_seek(h, 0, FILE_END_ORIGIN))});
    return h;
}

// One search through the whole file: 0x8D and 8D 5C at their natural frequency, no match.
void BM_FindDword(benchmark::State& state) {
    ImageFile f;
    for (auto _ : state) {
        FileHandle h = open_big(f);
        benchmark::DoNotOptimize(find_dword(f, 0, ANCHOR_DWORD));
        file_close(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BIG_FILE));
}
BENCHMARK(BM_FindDword)->Unit(benchmark::kMillisecond);

// Every occurrence of a value that does occur, the way the check walks its hits: each
// search starts over one byte past the last hit and reads from there.
void BM_FindDwordEveryHit(benchmark::State& state) {
    const uint32_t near_miss = ANCHOR_DWORD + 0x01000000;
    int64_t hits = 0;
    ImageFile f;
    for (auto _ : state) {
        FileHandle h = open_big(f);
        hits = 0;
        for (uint32_t at = find_dword(f, 0, near_miss); at != 0;
             at = find_dword(f, at + 1, near_miss))
            ++hits;
        file_close(h);
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BIG_FILE));
}
BENCHMARK(BM_FindDwordEveryHit)->Unit(benchmark::kMillisecond);

void BM_OpenRead64Close(benchmark::State& state) {
    const std::vector<std::string>& files = fixture().small;
    uint8_t buf[64];
    for (auto _ : state) {
        for (const std::string& p : files) {
            int fd = open(p.c_str(), O_RDONLY);
            benchmark::DoNotOptimize(read(fd, buf, sizeof buf));
            close(fd);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files.size()));
}
BENCHMARK(BM_OpenRead64Close);

void BM_CheckFileUnmarked(benchmark::State& state) {
    const std::vector<std::string>& files = fixture().small;
    report_options.hide = 0;
    for (auto _ : state) {
        for (const std::string& p : files) check_file(p.c_str());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files.size()));
}
BENCHMARK(BM_CheckFileUnmarked);

// One crafted file each, written once; check_file as the walker calls it.
const std::string& crafted(int which) {
    static std::string paths[4];
    std::string& path = paths[which];
    if (path.empty()) {
        const pe::Bytes eb_fe = pe::cat({pe::LEA_EBX_ESP10, {0xEB, 0xFE}});
        const pe::Bytes ret = pe::cat({pe::LEA_EBX_ESP10, pe::RET});
        const pe::PeImage images[] = {
            pe::make_slot_loops(256u << 10, 0x00500000, false),
            pe::make_slot_loops(1u << 20, 0x00500000, true),
            pe::make_repeated(1u << 20, ret),
            pe::make_repeated(1u << 20, eb_fe),
        };
        path = (fixture().dir / ("crafted" + std::to_string(which) + ".exe")).string();
        if (!pe::write_file(path, images[which].build())) std::abort();
        Fixture::warm(path);
    }
    return path;
}

void BM_CheckFileCrafted(benchmark::State& state) {
    const std::string& path = crafted(static_cast<int>(state.range(0)));
    report_options.hide = HIDE_NOT_IDENTIFIED;
    for (auto _ : state) check_file(path.c_str());
    report_options.hide = 0;
}
// 0: one slot in every 32-byte block, 256 KiB; 1: a distinct slot in each, 1 MiB; 2: anchor and
// C3, 1 MiB; 3: anchor and EB FE, 1 MiB.
BENCHMARK(BM_CheckFileCrafted)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Hits every 9 bytes in block k, each trace bouncing between block k and block k + 1024, in
// every block that has such a partner: 32 and 64 MiB, which once took 100 s and 293 s. Beside
// them, reading the same file through in 16 KB chunks.
const std::string& block_pairs(int mib) {
    static std::string paths[2];
    std::string& path = paths[mib == 64];
    if (path.empty()) {
        const uint32_t size = static_cast<uint32_t>(mib) << 20;
        path = (fixture().dir / ("pairs" + std::to_string(mib) + ".exe")).string();
        if (!pe::write_file(path, pe::make_block_pairs(size, VIEW_BLOCK, 1024, 9, 1).build()))
            std::abort();
        Fixture::warm(path);
    }
    return path;
}

void BM_CheckFileBlockPairs(benchmark::State& state) {
    const std::string& path = block_pairs(static_cast<int>(state.range(0)));
    report_options.hide = HIDE_NOT_IDENTIFIED;
    for (auto _ : state) check_file(path.c_str());
    report_options.hide = 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (state.range(0) << 20)));
}
BENCHMARK(BM_CheckFileBlockPairs)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_ReadBlockPairs16K(benchmark::State& state) {
    const std::string& path = block_pairs(static_cast<int>(state.range(0)));
    static uint8_t buf[WINDOW_SIZE];
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) benchmark::DoNotOptimize(buf[0]);
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (state.range(0) << 20)));
}
BENCHMARK(BM_ReadBlockPairs16K)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
