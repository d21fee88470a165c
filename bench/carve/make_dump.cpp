// A raw dump for bench/carve.sh: N programs of the fixture builder (every third infected, the
// others clean or disinfected) at random offsets of SIZE bytes of random filler, written to
// PATH; their offsets on standard output.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "tests/support/pe_builder.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_carve_dump PATH MIB COUNT SEED\n");
        return 2;
    }
    const uint64_t size = std::strtoull(argv[2], nullptr, 10) << 20;
    const int count = std::atoi(argv[3]);
    std::mt19937_64 rng(std::strtoull(argv[4], nullptr, 10));
    const std::vector<pe::Bytes> programs = {pe::make_infected().build(), pe::make_clean().build(),
                                             pe::make_disinfected().build()};
    std::set<uint64_t> offsets;
    while (offsets.size() < static_cast<size_t>(count))
        offsets.insert(4096 + rng() % (size - 65536) / 16 * 16);
    FILE* out = std::fopen(argv[1], "wb");
    if (!out) return 1;
    std::vector<uint8_t> block(1 << 20);
    auto it = offsets.begin();
    int k = 0;
    for (uint64_t at = 0; at < size; at += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
            const uint64_t r = rng();
            for (int j = 0; j < 8; ++j) block[i + j] = static_cast<uint8_t>(r >> (8 * j));
        }
        // Programs that start in this block, cut at its end (the next block holds no rest of
        // them: offsets stand at least 64 KiB from the end and programs are 6 KiB).
        for (; it != offsets.end() && *it < at + block.size(); ++it, ++k) {
            const pe::Bytes& p = programs[k % programs.size()];
            const uint64_t off = *it - at;
            for (size_t i = 0; i < p.size() && off + i < block.size(); ++i) block[off + i] = p[i];
            std::printf("%llu\n", static_cast<unsigned long long>(*it));
        }
        if (std::fwrite(block.data(), 1, block.size(), out) != block.size()) return 1;
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
