// Writes one test image for the command-line tests, from the fixture builder:
//   write_fixture KIND PATH [MIB]
// KIND: infected, disinfected, unknown (Viral Code Not Identified), unrecognized, short
// (Read Error), unmarked (an infected image without the marker) or slow: a marked image whose
// body is MIB MiB (default 32) of the anchor instruction, each hit traced in vain, so that
// its check takes seconds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/pe_builder.h"

namespace {

pe::Bytes slow_image(uint32_t mib) {
    pe::PeImage img = pe::make_clean();
    pe::Bytes body;
    body.reserve(size_t{mib} << 20);
    while (body.size() < (size_t{mib} << 20))
        body.insert(body.end(), pe::LEA_EBX_ESP10.begin(), pe::LEA_EBX_ESP10.end());
    img.put(pe::ZK_RAW + pe::SECTION_LEN, body);
    return img.build();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: write_fixture KIND PATH [MIB]\n", stderr);
        return 2;
    }
    std::string kind = argv[1];
    pe::Bytes bytes;
    if (kind == "infected") {
        bytes = pe::make_infected().build();
    } else if (kind == "disinfected") {
        bytes = pe::make_disinfected().build();
    } else if (kind == "unknown") {
        bytes = pe::make_clean().build();
    } else if (kind == "unrecognized") {
        bytes = pe::make_unrecognized().build();
    } else if (kind == "short") {
        bytes = pe::make_header_only().build();
    } else if (kind == "unmarked") {
        pe::PeImage img = pe::make_infected();
        img.marked = false;
        bytes = img.build();
    } else if (kind == "slow") {
        bytes = slow_image(argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 32);
    } else {
        std::fprintf(stderr, "write_fixture: unknown kind %s\n", argv[1]);
        return 2;
    }
    return pe::write_file(argv[2], bytes) ? 0 : 1;
}
