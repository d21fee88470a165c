// Writes the example tree that the Quick start scans: one file for each kind of report, made
// by the test fixture builder from readable source, so that no binary is ever checked in.
//   make_example_tree DIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/pe_builder.h"

namespace {

bool write(const std::filesystem::path& path, const pe::Bytes& bytes) {
    return pe::write_file(path.string(), bytes);
}

pe::Bytes text(const std::string& s) {
    return pe::Bytes(s.begin(), s.end());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_example_tree DIR\n", stderr);
        return 2;
    }
    std::filesystem::path root = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(root / "apps", ec);

    pe::PeImage clean = pe::make_clean();
    clean.marked = false;  // an ordinary program: no report

    bool ok = write(root / "infected.exe", pe::make_infected().build()) &&
              write(root / "disinfected.exe", pe::make_disinfected().build()) &&
              write(root / "unknown.exe", pe::make_clean().build()) &&
              write(root / "damaged.exe", pe::make_unrecognized().build()) &&
              write(root / "clean.exe", clean.build()) &&
              write(root / "notes.txt", text("Files here are harmless test images.\n")) &&
              write(root / "apps" / "setup.exe", pe::make_infected_slot().build()) &&
              write(root / "apps" / "viewer.exe", pe::make_disinfected_slot().build());
    if (!ok) {
        std::fprintf(stderr, "make_example_tree: cannot write below %s\n", argv[1]);
        return 1;
    }
    return 0;
}
