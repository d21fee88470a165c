// instruction_length against Capstone's cs_disasm_iter (detail off), stepping through the same
// real 32-bit code: the .text of the decoder samples compiled with gcc -m32 (several flag
// sets, concatenated) and, when the system has one, the .text of its 32-bit libc.
// items_per_second is instructions per second.
#include <benchmark/benchmark.h>
#include <capstone.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder/instruction_length.h"

namespace {

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Code {
    std::vector<uint8_t> bytes;  // followed by 16 zero bytes of padding
    size_t size = 0;
};

// Takes the .text files with .m32. in their names, either those that begin with libc32. or those
// that do not, and joins them into one run of bytes. With no matching file the result has size 0,
// which the run functions check for.
Code load(bool libc) {
    Code code;
    const std::filesystem::path dir = ZANKU_DECODER_SAMPLE_DIR;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".text" || name.find(".m32.") == std::string::npos)
            continue;
        // rfind from position 0 can match only at the start, so this is a prefix test; comparing
        // it with libc puts each file in exactly one of the two sets.
        if ((name.rfind("libc32.", 0) == 0) == libc) files.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting keeps the joined bytes the same from run to run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        const std::vector<uint8_t> b = read_file(f);
        code.bytes.insert(code.bytes.end(), b.begin(), b.end());
    }
    // Must be taken before the resize, so that the padding is not counted as code.
    code.size = code.bytes.size();
    code.bytes.resize(code.size + 16, 0);
    return code;
}

// Loaded on the first call and kept. The call is an argument to the run function, so reading the
// files falls outside the timed loop.
const Code& samples() {
    static const Code c = load(false);
    return c;
}
const Code& libc32() {
    static const Code c = load(true);
    return c;
}

void run_decoder(benchmark::State& state, const Code& code) {
    if (code.size == 0) {
        state.SkipWithError("no code");
        return;
    }
    uint64_t instructions = 0;
    for (auto _ : state) {
        const uint8_t* p = code.bytes.data();
        const uint8_t* end = p + code.size;
        uint64_t n = 0;
        // The last instruction may run past end into the padding, hence < and not !=. Each length
        // must be above zero for the loop to finish.
        while (p < end) {
            p += instruction_length(p, MODE_CODE32);
            ++n;
        }
        benchmark::DoNotOptimize(p);
        instructions += n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(instructions));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code.size));
}

void run_capstone(benchmark::State& state, const Code& code) {
    if (code.size == 0) {
        state.SkipWithError("no code");
        return;
    }
    csh handle;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) {
        state.SkipWithError("cs_open failed");
        return;
    }
    // Set before cs_malloc, which allocates room for the details only when they are on.
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_OFF);
    // One record is reused for every instruction, so the timed loop does not allocate one each
    // time.
    cs_insn* insn = cs_malloc(handle);
    uint64_t instructions = 0;
    for (auto _ : state) {
        const uint8_t* p = code.bytes.data();
        size_t size = code.size;
        uint64_t address = 0x1000;
        uint64_t n = 0;
        while (size > 0) {
            // On success the call itself moves p, size and address on; on failure it leaves them,
            // so the other branch must move all three. A skipped byte is not counted as an
            // instruction.
            if (cs_disasm_iter(handle, &p, &size, &address, insn)) {
                ++n;
            } else {  // step over a byte that Capstone does not decode
                ++p;
                --size;
                ++address;
            }
        }
        instructions += n;
    }
    cs_free(insn, 1);
    cs_close(&handle);
    state.SetItemsProcessed(static_cast<int64_t>(instructions));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code.size));
}

void BM_instruction_length_samples(benchmark::State& s) { run_decoder(s, samples()); }
void BM_capstone_samples(benchmark::State& s) { run_capstone(s, samples()); }
void BM_instruction_length_libc32(benchmark::State& s) { run_decoder(s, libc32()); }
void BM_capstone_libc32(benchmark::State& s) { run_capstone(s, libc32()); }

BENCHMARK(BM_instruction_length_samples);
BENCHMARK(BM_capstone_samples);
BENCHMARK(BM_instruction_length_libc32);
BENCHMARK(BM_capstone_libc32);

}  // namespace

BENCHMARK_MAIN();
