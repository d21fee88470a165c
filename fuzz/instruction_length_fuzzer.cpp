// instruction_length on arbitrary bytes under an arbitrary mode word, and under both code
// modes. Input: the mode word (4 bytes, little-endian), then the code bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decoder/instruction_length.h"

namespace {

void check(const uint8_t* code, uint32_t mode) {
    const int32_t n = instruction_length(code, mode);
    const uint32_t count = mode >> 8;
    const uint32_t size = mode & 0xFF;
    if (n < 1) std::abort();
    if (count != 0 && (size == 1 || size == 2 || size == 4)) {
        if (static_cast<uint32_t>(n) != count * size) std::abort();
    } else if (n > 15) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t mode = 0;
    if (size >= 4) {
        mode = data[0] | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
        data += 4;
        size -= 4;
    }
    // Exactly the bytes the decoder may read, so that AddressSanitizer's redzone behind them
    // catches a read past them; missing input bytes read as zero.
    static uint8_t code[DECODER_READ_LIMIT];
    std::memset(code, 0, sizeof code);
    std::memcpy(code, data, size < sizeof code ? size : sizeof code);
    check(code, mode);
    check(code, MODE_CODE16);
    check(code, MODE_CODE32);
    return 0;
}
