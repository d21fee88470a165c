// Cross-check against Capstone: the same bytes decoded by Capstone in 32-bit and 16-bit mode,
// over biased random byte strings and over the code sections of real 32-bit (and 16-bit)
// objects built with this tree. Where our maps measure an encoding the standard way the
// lengths must agree; the classes where the maps measure differently on purpose are
// recognised here from the maps' own tables, counted and excluded. Any other difference fails.
#include <capstone.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "decoder/instruction_length.h"

#ifndef ZANKU_CROSSCHECK_RANDOM_SAMPLES
#define ZANKU_CROSSCHECK_RANDOM_SAMPLES 1500000  // per mode
#endif

namespace {

// Why an encoding is not compared. Each value names a row or rule of the maps that measures the
// encoding differently from the architecture (and so from Capstone).
enum Exclusion {
    COMPARED,
    REPEATED_PREFIX_CLASS,  // a second prefix of one class ends the call with 1
    LOCK_ALONE,             // F0 is measured as an instruction of its own
    OVERRIDE,               // F1, group rows marked override, two-byte rows the map rejects
    X87_ESCAPE,             // D8-DF: the escape byte alone
    SYSTEM_REGISTER_MOVE,   // 0F 20-24, 26: fixed ModRM byte, mod not examined
    REL_WITH_SIZE_PREFIX,   // E8, E9, 0F 80-8F: skip_rel ignores 66 and follows 67
    VEX_XOP_FORM,           // C4, C5, 62 with mod 3 and 8F with reg 1-7: measured as ModRM
    REGISTER_FORM_INVALID,  // mod 3 of a memory-only operand, measured like any other
    CAPSTONE_REP_MOFFS,     // 66 with F2/F3 before A0-A3: a form Capstone 4 does not decode
    EXCLUSION_COUNT,
};

const char* const EXCLUSION_NAMES[EXCLUSION_COUNT] = {
    "compared",
    "repeated prefix class (result 1)",
    "F0 measured alone",
    "override value (F1, rejected group and two-byte rows)",
    "D8-DF measured as the escape byte alone",
    "0F 20-24, 26 measured as a fixed 3",
    "E8/E9/0F 80-8F with 66 or 67 (skip_rel)",
    "C4/C5/62 mod 3, 8F reg 1-7 (VEX/EVEX/XOP) measured as ModRM",
    "register form of a memory-only operand (Capstone rejects)",
    "66 and F2/F3 before A0-A3 (Capstone 4 rejects; our maps measure moffs by 67)",
};

bool in(uint8_t v, std::initializer_list<std::pair<int, int>> ranges) {
    for (auto [lo, hi] : ranges)
        if (v >= lo && v <= hi) return true;
    return false;
}

// The two-byte rows marked "override 2".
bool two_byte_rejected(uint8_t b) {
    return in(b, {{0x04, 0x05}, {0x07, 0x07}, {0x0A, 0x0A}, {0x0C, 0x1F}, {0x25, 0x25},
                  {0x27, 0x2F}, {0x36, 0x3F}, {0x50, 0x76}, {0x78, 0x7F}, {0xA6, 0xA7},
                  {0xAE, 0xAE}, {0xB8, 0xB8}, {0xC2, 0xC6}, {0xD0, 0xFF}});
}

int prefix_class(uint8_t b) {
    switch (b) {
        case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: return 0;
        case 0x66: return 1;
        case 0x67: return 2;
        case 0xF2: case 0xF3: return 3;
        default: return -1;
    }
}

// Classifies the encoding at b (16 readable bytes) from the maps' tables, independently of
// the decoder's own maps. `capstone_ok` tells whether Capstone decoded it.
Exclusion classify(const uint8_t* b, bool capstone_ok) {
    bool seen[4] = {};
    int k = 0;
    for (;; ++k) {
        const int c = prefix_class(b[k]);
        if (c < 0) break;
        if (seen[c]) return REPEATED_PREFIX_CLASS;
        seen[c] = true;
    }
    const bool has_66 = seen[1], has_67 = seen[2], has_repeat = seen[3];
    const uint8_t op = b[k];
    if (op == 0x0F) {
        const uint8_t op2 = b[k + 1];
        const uint8_t modrm = b[k + 2];
        const int reg = (modrm >> 3) & 7, mod = modrm >> 6;
        if (two_byte_rejected(op2)) return OVERRIDE;
        if (op2 == 0x00 && reg >= 6) return OVERRIDE;
        if (op2 == 0x01 && reg == 5) return OVERRIDE;
        if (op2 == 0xBA && reg <= 3) return OVERRIDE;
        if (op2 == 0xC7 && reg != 1) return OVERRIDE;
        if (in(op2, {{0x20, 0x24}, {0x26, 0x26}})) return SYSTEM_REGISTER_MOVE;
        if (in(op2, {{0x80, 0x8F}}) && (has_66 || has_67)) return REL_WITH_SIZE_PREFIX;
        if (mod == 3 && !capstone_ok) {
            // lss, lfs, lgs, cmpxchg8b and the descriptor-table group take memory only.
            if (op2 == 0xB2 || op2 == 0xB4 || op2 == 0xB5 || op2 == 0xC7 || op2 == 0x01)
                return REGISTER_FORM_INVALID;
        }
        return COMPARED;
    }
    const uint8_t modrm = b[k + 1];
    const int reg = (modrm >> 3) & 7, mod = modrm >> 6;
    if (op == 0xF0) return LOCK_ALONE;
    if (op == 0xF1) return OVERRIDE;
    if ((op == 0x8C || op == 0x8E) && reg >= 6) return OVERRIDE;
    if ((op == 0xC0 || op == 0xC1 || in(op, {{0xD0, 0xD3}})) && reg == 6) return OVERRIDE;
    if ((op == 0xC6 || op == 0xC7) && reg != 0) return OVERRIDE;
    if ((op == 0xF6 || op == 0xF7) && reg == 1) return OVERRIDE;
    if (op == 0xFE && reg >= 2) return OVERRIDE;
    if (op == 0xFF && reg == 7) return OVERRIDE;
    if (in(op, {{0xD8, 0xDF}})) return X87_ESCAPE;
    if ((op == 0xE8 || op == 0xE9) && (has_66 || has_67)) return REL_WITH_SIZE_PREFIX;
    if ((op == 0xC4 || op == 0xC5 || op == 0x62) && mod == 3) return VEX_XOP_FORM;
    if (op == 0x8F && reg != 0) return VEX_XOP_FORM;
    // lea, and the far forms of call and jmp, take memory only.
    if ((op == 0x8D || (op == 0xFF && (reg == 3 || reg == 5))) && mod == 3 && !capstone_ok)
        return REGISTER_FORM_INVALID;
    if (in(op, {{0xA0, 0xA3}}) && has_66 && has_repeat && !capstone_ok) return CAPSTONE_REP_MOFFS;
    return COMPARED;
}

struct Capstone {
    csh handle = 0;
    cs_insn* insn = nullptr;
    explicit Capstone(cs_mode mode) {
        if (cs_open(CS_ARCH_X86, mode, &handle) != CS_ERR_OK) std::abort();
        insn = cs_malloc(handle);
    }
    ~Capstone() {
        cs_free(insn, 1);
        cs_close(&handle);
    }
    // Length of the instruction at code, or -1 when Capstone does not decode it.
    int length(const uint8_t* code, size_t size) {
        uint64_t address = 0x1000;
        return cs_disasm_iter(handle, &code, &size, &address, insn) ? insn->size : -1;
    }
};

struct Tally {
    uint64_t count[EXCLUSION_COUNT] = {};
    uint64_t differing[EXCLUSION_COUNT] = {};
    uint64_t mismatches = 0;
    std::map<std::string, std::string> examples;  // first mismatch per opcode key

    void add(const uint8_t* b, uint32_t mode, int ours, int theirs) {
        const Exclusion e = classify(b, theirs > 0);
        ++count[e];
        if (ours == theirs) return;
        ++differing[e];
        if (e != COMPARED) return;
        ++mismatches;
        char text[160];
        int n = std::snprintf(text, sizeof text, "mode %u:", mode);
        for (int i = 0; i < 12; ++i) n += std::snprintf(text + n, sizeof text - n, " %02X", b[i]);
        std::snprintf(text + n, sizeof text - n, ": ours %d, Capstone %d", ours, theirs);
        int k = 0;
        while (prefix_class(b[k]) >= 0) ++k;
        const int at = b[k] == 0x0F ? k + 1 : k;
        char key[48];
        std::snprintf(key, sizeof key, "%u %02X %02X %d %d", mode, b[k], b[at], (b[at + 1] >> 3) & 7,
                      k);
        examples.emplace(key, text);
    }

    uint64_t excluded() const {
        uint64_t n = 0;
        for (int e = 1; e < EXCLUSION_COUNT; ++e) n += count[e];
        return n;
    }

    void report(const char* what) const {
        std::printf("%s: %llu compared, %llu excluded\n", what,
                    static_cast<unsigned long long>(count[COMPARED]),
                    static_cast<unsigned long long>(excluded()));
        for (int e = 1; e < EXCLUSION_COUNT; ++e)
            std::printf("  excluded %-76s %9llu (%llu differ)\n", EXCLUSION_NAMES[e],
                        static_cast<unsigned long long>(count[e]),
                        static_cast<unsigned long long>(differing[e]));
        int shown = 0;
        for (const auto& [key, text] : examples) {
            if (++shown > 40) break;
            std::printf("  MISMATCH %s\n", text.c_str());
        }
    }
};

// splitmix64: fast and reproducible.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

uint64_t random_sample_count() {
    if (const char* env = std::getenv("ZANKU_CROSSCHECK_SAMPLES")) return std::strtoull(env, nullptr, 10);
    return ZANKU_CROSSCHECK_RANDOM_SAMPLES;
}

const uint8_t PREFIXES[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF2, 0xF3};
const uint8_t SIZE_PREFIXES[] = {0x66, 0x67};

// One byte string biased toward real opcode forms: a prefix mix (mostly distinct classes,
// sometimes a repeated class or F0), then a one-byte opcode or 0F and a second byte, then a
// ModRM byte drawn to cover the SIB and displacement forms, a SIB byte and random bytes.
void make_sample(Rng& rng, uint8_t (&b)[16]) {
    const uint64_t r = rng.next();
    for (int i = 0; i < 16; i += 8) {
        const uint64_t v = rng.next();
        for (int j = 0; j < 8; ++j) b[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    int k = 0;
    const unsigned prefixes = (r & 3) == 0 ? 0 : static_cast<unsigned>((r >> 2) % 5);
    const bool allow_repeat = ((r >> 5) & 15) == 0;
    int seen = 0;  // prefix classes used so far, as bits
    for (unsigned i = 0; i < prefixes; ++i) {
        const uint8_t p = (r >> 8) & 1 ? SIZE_PREFIXES[rng.below(2)] : PREFIXES[rng.below(10)];
        const int bit = 1 << prefix_class(p);
        if ((seen & bit) && !allow_repeat) continue;
        seen |= bit;
        b[k++] = p;
    }
    if (((r >> 12) & 15) == 0) b[k++] = 0xF0;
    if (((r >> 16) % 3) == 0) b[k++] = 0x0F;
    // b[k] is now the (second) opcode byte, left random; shape the ModRM and SIB bytes.
    const unsigned shape = (r >> 20) & 7;
    uint8_t& modrm = b[k + 1];
    uint8_t& sib = b[k + 2];
    if (shape == 0) modrm = static_cast<uint8_t>((modrm & 0xF8) | 4);          // SIB follows
    if (shape == 1) modrm = static_cast<uint8_t>((modrm & 0x38) | 5);          // mod 0 rm 5
    if (shape == 2) modrm = static_cast<uint8_t>((modrm & 0x38) | 6);          // mod 0 rm 6
    if (shape == 3) sib = static_cast<uint8_t>((sib & 0xF8) | 5);              // SIB base 5
    if (shape == 4) modrm = static_cast<uint8_t>((modrm & 0x3F) | 0xC0);       // register form
}

void crosscheck_random(uint32_t mode, cs_mode cmode, uint64_t seed) {
    Capstone cs(cmode);
    Rng rng{seed};
    Tally tally;
    const uint64_t n = random_sample_count();
    uint8_t b[16];
    for (uint64_t i = 0; i < n; ++i) {
        make_sample(rng, b);
        tally.add(b, mode, instruction_length(b, mode), cs.length(b, sizeof b));
    }
    tally.report(mode == MODE_CODE32 ? "random, 32-bit" : "random, 16-bit");
    EXPECT_EQ(tally.mismatches, 0u);
    EXPECT_GT(tally.count[COMPARED], n / 3);
}

TEST(DecoderCapstone, Random32) { crosscheck_random(MODE_CODE32, CS_MODE_32, 32); }
TEST(DecoderCapstone, Random16) { crosscheck_random(MODE_CODE16, CS_MODE_16, 16); }

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Steps through a code section along Capstone's instruction boundaries and compares the
// length at each one. Bytes that Capstone does not decode are stepped over one at a time.
void crosscheck_code(const std::filesystem::path& path, uint32_t mode, cs_mode cmode,
                     Tally& tally, uint64_t& undecoded) {
    std::vector<uint8_t> code = read_file(path);
    const size_t size = code.size();
    code.resize(size + 16, 0);  // the decoder's 8 readable bytes at the end
    Capstone cs(cmode);
    for (size_t pos = 0; pos < size;) {
        const int theirs = cs.length(code.data() + pos, size - pos);
        if (theirs < 0) {
            ++undecoded;
            ++pos;
            continue;
        }
        tally.add(code.data() + pos, mode, instruction_length(code.data() + pos, mode), theirs);
        pos += static_cast<size_t>(theirs);
    }
}

TEST(DecoderCapstone, RealCode) {
    const std::filesystem::path dir = ZANKU_DECODER_SAMPLE_DIR;
    Tally tally32, tally16;
    uint64_t undecoded = 0;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".text") continue;
        const bool code16 = name.find(".m16.") != std::string::npos;
        crosscheck_code(entry.path(), code16 ? MODE_CODE16 : MODE_CODE32,
                        code16 ? CS_MODE_16 : CS_MODE_32, code16 ? tally16 : tally32, undecoded);
        ++files;
    }
    std::printf("real code: %d sections from %s, %llu bytes Capstone does not decode\n", files,
                dir.c_str(), static_cast<unsigned long long>(undecoded));
    tally32.report("real code, 32-bit");
    tally16.report("real code, 16-bit (gcc -m16)");
    EXPECT_GE(files, 4);
    EXPECT_EQ(tally32.mismatches, 0u);
    EXPECT_EQ(tally16.mismatches, 0u);
    EXPECT_GT(tally32.count[COMPARED], 1000u);
    EXPECT_GT(tally16.count[COMPARED], 1000u);
}

}  // namespace
