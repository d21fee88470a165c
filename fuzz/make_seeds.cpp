// Writes the fuzzers' seed corpora from the test fixture builder: make_fuzz_seeds DIR fills
// DIR/check_file, DIR/instruction_length, DIR/pattern and
// DIR/walker.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/pe_builder.h"

namespace {

using pe::Bytes;
namespace fs = std::filesystem;

void write_seed(const fs::path& dir, int& n, const Bytes& bytes) {
    fs::create_directories(dir);
    const std::string name = (dir / ("seed-" + std::to_string(n++))).string();
    if (!pe::write_file(name, bytes)) {
        std::perror(name.c_str());
        std::exit(1);
    }
}

void image_seeds(const fs::path& dir) {
    int n = 0;
    std::vector<pe::PeImage> images = {
        pe::make_clean(),         pe::make_infected(),         pe::make_disinfected(),
        pe::make_infected_slot(), pe::make_disinfected_slot(), pe::make_not_identified_slot(),
    };
    pe::PeImage unmarked = pe::make_infected();
    unmarked.marked = false;
    images.push_back(unmarked);
    pe::PeImage not_pe = pe::make_infected();
    not_pe.signature = 0x00004E45;
    images.push_back(not_pe);
    // The viral code beyond the first 16 KB chunk, the anchor across the chunk boundary.
    pe::PeImage far;
    const uint32_t viral = 0x3FFE;
    far.sections = {{".text", pe::TEXT_RVA, pe::SECTION_LEN, pe::TEXT_RAW, pe::SECTION_LEN},
                    {".zk", pe::ZK_RVA, pe::SECTION_LEN, viral, pe::SECTION_LEN}};
    far.put(pe::TEXT_RAW, pe::cat({pe::call_to(pe::TEXT_RAW, viral), pe::RET}));
    far.put(viral,
            pe::cat({pe::PUSHAD, pe::viral_opening_ebx(far.va_of(viral)), pe::POPAD, pe::RET}));
    images.push_back(far);
    pe::PeImage many = pe::make_infected();
    many.declared_sections = 300;
    images.push_back(many);
    // The slot form confirmed by a jmp [slot_va] inside the first section.
    pe::PeImage slot_jump = pe::make_not_identified_slot();
    const Bytes slot_bytes = slot_jump.build();
    const Bytes push = {0xFF, 0x35};
    const auto at = std::search(slot_bytes.begin(), slot_bytes.end(), push.begin(), push.end());
    const Bytes slot(at + 2, at + 6);
    slot_jump.put(pe::TEXT_RAW + 0x300, pe::cat({{0xFF, 0x25}, slot}));
    images.push_back(slot_jump);
    // The crafted files whose hits once cost work growing with the square of the size, cut
    // to fit the fuzzer's input limit.
    images.push_back(pe::make_slot_loops(0x3000, 0x00500000, false));
    images.push_back(pe::make_slot_loops(0x3000, 0x00500000, true));
    images.push_back(pe::make_repeated(0x3000, pe::cat({pe::LEA_EBX_ESP10, {0xEB, 0xFE}})));
    images.push_back(pe::make_repeated(0x3000, pe::cat({pe::LEA_EBX_ESP10, pe::RET})));
    // Traces that bounce between two blocks, as files past 16 MiB once made them reload a view
    // at every step: other strides and block distances, with few enough hits that the plain
    // reference stays quick.
    const uint32_t pairs[][5] = {// size, block, distance, stride, every
                                 {0x2000, 0x100, 1, 9, 7},
                                 {0x4000, 0x400, 3, 11, 5},
                                 {0x8000, 0x1000, 2, 64, 3},
                                 {0x10000, 0x4000, 1, 160, 2},
                                 {0x10000, 0x800, 17, 23, 9}};
    for (const auto& p : pairs)
        images.push_back(pe::make_block_pairs(p[0], p[1], p[2], p[3], p[4]));
    for (const pe::PeImage& image : images) write_seed(dir, n, image.build());
    // An infected program as loaded, inside other bytes: carving checks it as mapped.
    write_seed(dir, n,
               pe::cat({Bytes(0x301, 0x5A), pe::make_infected().build_loaded(), Bytes(64, 0)}));
    // The anchor alone, with the tracer's instructions behind it.
    write_seed(dir, n,
               pe::cat({Bytes(0x1C, 0), pe::le32(pe::MARKER), Bytes(0x40, 0),
                        pe::viral_opening_ebx(0x403000), pe::PUSHAD, pe::LEA_EBX_ESP10}));
}

void instruction_seeds(const fs::path& dir) {
    int n = 0;
    const std::vector<Bytes> code = {
        pe::LEA_EBX_ESP10,
        pe::SUB_EBP_EBP,
        pe::sub_ebp_imm32(0xFFBFD000),
        pe::push_mem32(0x403000),
        pe::PUSH_EBX_14,
        pe::XCHG_EBX8_EBP,
        pe::PUSHAD,
        pe::RET,
        pe::call_mem32(0x401000),
        pe::jmp_mem32(0x401000),
        pe::call_rel32(-5),
        pe::jmp_rel8(-2),
        pe::MOV_EAX_ESP8,
        pe::MOV_EAX_MEM32,
        pe::MOV_MEM_IMM32,
        pe::OPSIZE_MOV_AX,
        pe::ADD_EAX_IMM8,
        {0x0F, 0x84, 0x00, 0x01, 0x00, 0x00},  // jz rel32
        {0x0F, 0xAF, 0xC3},                    // imul eax, ebx
        {0xF3, 0xA5},                          // rep movsd
        {0x67, 0x8B, 0x47, 0x10},              // mov eax, [bx+0x10]
        {0x2E, 0xF2, 0x66, 0x67, 0x0F, 0x38},  // prefixes ahead of a three-byte map
        {0xD9, 0xC9},                          // fxch
    };
    for (const Bytes& c : code) {
        for (uint32_t mode : {0u, 1u, 0x80u, 0x0301u, 0x0502u, 0x0704u, 0x0203u}) {
            write_seed(dir, n, pe::cat({pe::le32(mode), c}));
        }
    }
}

void pattern_seeds(const fs::path& dir) {
    int n = 0;
    struct Seed {
        uint8_t options;  // bit 0 Linux syntax, bit 1 exact case, bit 2 raw codes
        std::string pattern;
        std::string path;
    };
    const std::vector<Seed> seeds = {
        {0, "C:\\APPS\\*.EXE", "C:\\APPS\\X.EXE"},
        {0, "C:\\APPS\\*.EXE", "C:\\APPS\\SUB"},
        {0, "\\\\SERVER\\**\\?.exe", "\\\\SERVER\\A\\B\\x.EXE"},
        {0, "***.exe", "dir\\sub\\a.exe"},
        {1, "dir/*.exe", "dir/sub/a.exe"},
        {1, "**/*.EXE", "a/b/c/d.exe"},
        {1, "a:b/**/c*d*e?f", "a:b/x/y/cXdYeZf"},
        {3, "Dir/*.Exe", "Dir/A.Exe"},
        {1, "*a*a*a*a*a*a*a*a*a*b", std::string(64, 'a')},
        {4, std::string("\x01\x04\x11X\x02", 5), "X/Y"},
        {5 | (3 << 3), std::string("\x04\x01.EXE", 6), "A/B.EXE"},
    };
    for (const Seed& s : seeds) {
        Bytes b = {s.options, static_cast<uint8_t>(s.pattern.size()),
                   static_cast<uint8_t>(s.pattern.size() >> 8)};
        b.insert(b.end(), s.pattern.begin(), s.pattern.end());
        b.insert(b.end(), s.path.begin(), s.path.end());
        write_seed(dir, n, b);
    }
}

// Trees for the walker: a count, then per entry a kind (0 directory, 2 file, 3 FIFO, 4 link
// to "." or "..", 5 dangling link), a parent index and name bytes; then the specification.
void walker_seeds(const fs::path& dir) {
    int n = 0;
    const Bytes tree = {5, 0, 0,    0, 0x00,   // directory "a" in the root
                        2, 0, 1,    1, 0x02,   // file "aB" in the root
                        0, 1, 0,    3, 0x00,   // directory "x" in a
                        2, 2, 2,    2, 0x13,   // file in a/x
                        4, 1, 0x80, 0, 0x00};  // a/a -> "."
    for (const std::string spec : {"", "a", "*", "**", "a/*", "***.x", "**/x*", "?/x/*"}) {
        Bytes b = tree;
        for (char c : spec) b.push_back(static_cast<uint8_t>(std::string("aAbB.x/*?").find(c)));
        write_seed(dir, n, b);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_fuzz_seeds DIR\n", stderr);
        return 2;
    }
    const fs::path root = argv[1];
    image_seeds(root / "check_file");
    instruction_seeds(root / "instruction_length");
    pattern_seeds(root / "pattern");
    walker_seeds(root / "walker");
    return 0;
}
