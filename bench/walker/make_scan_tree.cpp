// Writes a tree of many small files for the whole-scan benchmark: 100 files per directory,
// a few percent of them marked PE images from the fixture builder, the rest random bytes.
//   make_scan_tree DIR FILES [SEED]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "tests/support/pe_builder.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: make_scan_tree DIR FILES [SEED]\n", stderr);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const long files = std::strtol(argv[2], nullptr, 10);
    // The seed defaults to 1, so runs without one draw the same sequence.
    std::mt19937 rng(argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 1);

    const std::vector<pe::Bytes> marked = {pe::make_infected().build(), pe::make_clean().build(),
                                           pe::make_disinfected().build(),
                                           pe::make_infected_slot().build()};
    std::uniform_int_distribution<int> percent(0, 99), size(100, 2000), byte(0, 255);
    pe::Bytes buffer;
    for (long i = 0; i < files; ++i) {
        char level1[24], level2[24], name[32];
        std::snprintf(level1, sizeof level1, "d%ld", i / 10000);
        // The second level wraps at 100: file 12345 goes to d1/e23/f12345.exe.
        std::snprintf(level2, sizeof level2, "e%ld", i / 100 % 100);
        std::snprintf(name, sizeof name, "f%ld.%s", i, i % 2 ? "exe" : "dll");
        std::filesystem::path dir = root / level1 / level2;
        // Both levels change only when i is a multiple of 100, so file 12300 creates d1/e23 for
        // itself and the 99 after it. The call also creates missing parents, the root included.
        if (i % 100 == 0) std::filesystem::create_directories(dir);
        const pe::Bytes* bytes = &buffer;
        if (percent(rng) < 3) {
            // The image is chosen by i, not by a draw: with four images, 12345 takes index 1.
            bytes = &marked[static_cast<size_t>(i) % marked.size()];
        } else {
            // The buffer is reused, and bytes points at the vector itself, so a resize that moves
            // its storage does no harm.
            buffer.resize(static_cast<size_t>(size(rng)));
            for (uint8_t& b : buffer) b = static_cast<uint8_t>(byte(rng));
        }
        // The first failure ends the run, leaving the files already written in place.
        if (!pe::write_file((dir / name).string(), *bytes)) {
            std::fprintf(stderr, "make_scan_tree: cannot write %s\n", (dir / name).c_str());
            return 1;
        }
    }
    return 0;
}
