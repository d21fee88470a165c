// No call reads offset 8 or beyond: the 8 bytes stand right before an inaccessible page, so a
// read past them faults. Every first byte, every second byte after 0F, with every ModRM byte
// and a set of following bytes covering every SIB base, in both modes, with no prefix and
// with four distinct prefixes (so that after 0F the ModRM byte and the byte after it sit at
// offsets 6 and 7).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "decoder/instruction_length.h"

namespace {

class GuardedWindow {
public:
    GuardedWindow() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        base_ = static_cast<uint8_t*>(p);
        ok_ = mprotect(base_ + page_, page_, PROT_NONE) == 0;
    }
    ~GuardedWindow() {
        if (base_) munmap(base_, 2 * page_);
    }
    bool ok() const { return ok_; }
    // The 8 bytes right before the inaccessible page.
    uint8_t* window() const { return base_ + page_ - DECODER_READ_LIMIT; }

private:
    size_t page_ = 0;
    uint8_t* base_ = nullptr;
    bool ok_ = false;
};

// A read past the window faults; say which bytes and mode did it before dying.
const uint8_t* volatile g_window = nullptr;
volatile uint32_t g_mode = 0;

void on_fault(int) {
    static const char hex[] = "0123456789ABCDEF";
    char text[64] = "read past offset 7: mode ";
    size_t n = 25;
    text[n++] = hex[g_mode & 15];
    text[n++] = ',';
    for (int i = 0; i < DECODER_READ_LIMIT && g_window; ++i) {
        text[n++] = ' ';
        text[n++] = hex[g_window[i] >> 4];
        text[n++] = hex[g_window[i] & 15];
    }
    text[n++] = '\n';
    if (write(2, text, n) < 0) {}
    _exit(1);
}

// Byte after the ModRM byte: every SIB base (bits 0-2), with varied scale and index bits.
const uint8_t AFTER_MODRM[] = {0x00, 0x01, 0x22, 0x63, 0x24, 0x25, 0xA6, 0xFF, 0x05, 0xE5};

// Prefix mixes: none, and four distinct classes in several orders.
const std::vector<std::vector<uint8_t>> PREFIX_MIXES = {
    {},
    {0x2E, 0x66, 0x67, 0xF3},
    {0x67, 0xF2, 0x64, 0x66},
    {0xF3, 0x67, 0x66, 0x26},
};

TEST(DecoderGuardPage, ReadsOnlyEightBytes) {
    GuardedWindow guard;
    ASSERT_TRUE(guard.ok());
    uint8_t* w = guard.window();
    struct sigaction action = {}, previous_segv = {}, previous_bus = {};
    action.sa_handler = on_fault;
    sigaction(SIGSEGV, &action, &previous_segv);
    sigaction(SIGBUS, &action, &previous_bus);
    g_window = w;
    uint64_t calls = 0;
    for (uint32_t mode : {MODE_CODE16, MODE_CODE32, uint32_t{0x103}}) {
        g_mode = mode;
        for (const auto& prefixes : PREFIX_MIXES) {
            const size_t k = prefixes.size();
            for (int two_byte = 0; two_byte < 2; ++two_byte) {
                const size_t op_at = k + static_cast<size_t>(two_byte);  // last opcode byte
                for (int op = 0; op < 256; ++op) {
                    for (int modrm = 0; modrm < 256; ++modrm) {
                        for (uint8_t after : AFTER_MODRM) {
                            std::memset(w, 0xCC, DECODER_READ_LIMIT);
                            if (k) std::memcpy(w, prefixes.data(), k);
                            if (two_byte) w[k] = 0x0F;
                            w[op_at] = static_cast<uint8_t>(op);
                            w[op_at + 1] = static_cast<uint8_t>(modrm);
                            if (op_at + 2 < DECODER_READ_LIMIT) w[op_at + 2] = after;
                            const int32_t n = instruction_length(w, mode);
                            ++calls;
                            ASSERT_GE(n, 1);
                            ASSERT_LE(n, 15);
                        }
                    }
                }
            }
        }
    }
    // Every first byte at offset 7 too: the loop reads the byte after an opcode candidate
    // only while the candidate can be a prefix or an opcode, never past offset 7.
    for (uint32_t mode : {MODE_CODE16, MODE_CODE32}) {
        for (int b = 0; b < 256; ++b) {
            std::memset(w, static_cast<uint8_t>(b), DECODER_READ_LIMIT);
            ASSERT_GE(instruction_length(w, mode), 1);
            ++calls;
        }
    }
    sigaction(SIGSEGV, &previous_segv, nullptr);
    sigaction(SIGBUS, &previous_bus, nullptr);
    g_window = nullptr;
    std::printf("guard page: %llu calls, none read past offset 7\n",
                static_cast<unsigned long long>(calls));
}

}  // namespace
