// Instruction length decoder.
//
// One pass: a prefix loop over the one-byte map, at most one step into the two-byte map, one
// row's operation. All state lives in the process-wide DecoderState; all input bytes are read
// by fetch(), which is where the 8-byte bound lives.
#include "decoder/instruction_length.h"

#include <cstdlib>

namespace {

// What follows an opcode byte: one value per row of the opcode maps.
enum Action : uint8_t {
    NOTHING,      // the opcode byte ends the instruction
    BYTES1,       // 1 more byte
    BYTES2,       // 2 more bytes
    BYTES3,       // 3 more bytes
    IMM,          // skip_imm_by_operand_size
    MOFFS,        // skip_moffs
    FAR_POINTER,  // skip_far_pointer
    REL,          // skip_rel
    MODRM,        // skip_modrm
    MODRM_IMM8,   // skip_modrm_imm8
    MODRM_IMM,    // skip_modrm_imm
    OVERRIDE1,    // override_length = 1
    OVERRIDE2,    // override_length = 2
    OVERRIDE3,    // override_length = 3
    // One-byte map only.
    ESCAPE_0F,  // the two-byte map
    // Prefixes, SEG_ES to REP, in this order.
    SEG_ES,
    SEG_CS,
    SEG_SS,
    SEG_DS,
    SEG_FS,
    SEG_GS,
    OPERAND_SIZE,
    ADDRESS_SIZE,
    REPNE,  // F2
    REP,    // F3
    // Rows whose action depends on the reg field of the byte after the opcode; see GROUPS.
    GROUP_8C_8E,
    GROUP_C0_C1,
    GROUP_C6,
    GROUP_C7,
    GROUP_D0_D3,
    GROUP_F6,
    GROUP_F7,
    GROUP_FE,
    GROUP_FF,
    GROUP_0F00,
    GROUP_0F01,
    GROUP_0FBA,
    GROUP_0FC7,
};

constexpr Action FIRST_GROUP = GROUP_8C_8E;

// One-byte map: what follows each first opcode byte.
constexpr Action ONE_BYTE_MAP[256] = {
    // 00-0F
    /* 00 */ MODRM,
    /* 01 */ MODRM,
    /* 02 */ MODRM,
    /* 03 */ MODRM,
    /* 04 */ BYTES1,
    /* 05 */ IMM,
    /* 06 */ NOTHING,
    /* 07 */ NOTHING,
    /* 08 */ MODRM,
    /* 09 */ MODRM,
    /* 0A */ MODRM,
    /* 0B */ MODRM,
    /* 0C */ BYTES1,
    /* 0D */ IMM,
    /* 0E */ NOTHING,
    /* 0F */ ESCAPE_0F,

    // 10-1F
    /* 10 */ MODRM,
    /* 11 */ MODRM,
    /* 12 */ MODRM,
    /* 13 */ MODRM,
    /* 14 */ BYTES1,
    /* 15 */ IMM,
    /* 16 */ NOTHING,
    /* 17 */ NOTHING,
    /* 18 */ MODRM,
    /* 19 */ MODRM,
    /* 1A */ MODRM,
    /* 1B */ MODRM,
    /* 1C */ BYTES1,
    /* 1D */ IMM,
    /* 1E */ NOTHING,
    /* 1F */ NOTHING,

    // 20-2F
    /* 20 */ MODRM,
    /* 21 */ MODRM,
    /* 22 */ MODRM,
    /* 23 */ MODRM,
    /* 24 */ BYTES1,
    /* 25 */ IMM,
    /* 26 */ SEG_ES,
    /* 27 */ NOTHING,
    /* 28 */ MODRM,
    /* 29 */ MODRM,
    /* 2A */ MODRM,
    /* 2B */ MODRM,
    /* 2C */ BYTES1,
    /* 2D */ IMM,
    /* 2E */ SEG_CS,
    /* 2F */ NOTHING,

    // 30-3F
    /* 30 */ MODRM,
    /* 31 */ MODRM,
    /* 32 */ MODRM,
    /* 33 */ MODRM,
    /* 34 */ BYTES1,
    /* 35 */ IMM,
    /* 36 */ SEG_SS,
    /* 37 */ NOTHING,
    /* 38 */ MODRM,
    /* 39 */ MODRM,
    /* 3A */ MODRM,
    /* 3B */ MODRM,
    /* 3C */ BYTES1,
    /* 3D */ IMM,
    /* 3E */ SEG_DS,
    /* 3F */ NOTHING,

    // 40-4F
    /* 40 */ NOTHING,
    /* 41 */ NOTHING,
    /* 42 */ NOTHING,
    /* 43 */ NOTHING,
    /* 44 */ NOTHING,
    /* 45 */ NOTHING,
    /* 46 */ NOTHING,
    /* 47 */ NOTHING,
    /* 48 */ NOTHING,
    /* 49 */ NOTHING,
    /* 4A */ NOTHING,
    /* 4B */ NOTHING,
    /* 4C */ NOTHING,
    /* 4D */ NOTHING,
    /* 4E */ NOTHING,
    /* 4F */ NOTHING,

    // 50-5F
    /* 50 */ NOTHING,
    /* 51 */ NOTHING,
    /* 52 */ NOTHING,
    /* 53 */ NOTHING,
    /* 54 */ NOTHING,
    /* 55 */ NOTHING,
    /* 56 */ NOTHING,
    /* 57 */ NOTHING,
    /* 58 */ NOTHING,
    /* 59 */ NOTHING,
    /* 5A */ NOTHING,
    /* 5B */ NOTHING,
    /* 5C */ NOTHING,
    /* 5D */ NOTHING,
    /* 5E */ NOTHING,
    /* 5F */ NOTHING,

    // 60-6F
    /* 60 */ NOTHING,
    /* 61 */ NOTHING,
    /* 62 */ MODRM,
    /* 63 */ MODRM,
    /* 64 */ SEG_FS,
    /* 65 */ SEG_GS,
    /* 66 */ OPERAND_SIZE,
    /* 67 */ ADDRESS_SIZE,
    /* 68 */ IMM,
    /* 69 */ MODRM_IMM,
    /* 6A */ BYTES1,
    /* 6B */ MODRM_IMM8,
    /* 6C */ NOTHING,
    /* 6D */ NOTHING,
    /* 6E */ NOTHING,
    /* 6F */ NOTHING,

    // 70-7F
    /* 70 */ BYTES1,
    /* 71 */ BYTES1,
    /* 72 */ BYTES1,
    /* 73 */ BYTES1,
    /* 74 */ BYTES1,
    /* 75 */ BYTES1,
    /* 76 */ BYTES1,
    /* 77 */ BYTES1,
    /* 78 */ BYTES1,
    /* 79 */ BYTES1,
    /* 7A */ BYTES1,
    /* 7B */ BYTES1,
    /* 7C */ BYTES1,
    /* 7D */ BYTES1,
    /* 7E */ BYTES1,
    /* 7F */ BYTES1,

    // 80-8F
    /* 80 */ MODRM_IMM8,
    /* 81 */ MODRM_IMM,
    /* 82 */ MODRM_IMM8,
    /* 83 */ MODRM_IMM8,
    /* 84 */ MODRM,
    /* 85 */ MODRM,
    /* 86 */ MODRM,
    /* 87 */ MODRM,
    /* 88 */ MODRM,
    /* 89 */ MODRM,
    /* 8A */ MODRM,
    /* 8B */ MODRM,
    /* 8C */ GROUP_8C_8E,
    /* 8D */ MODRM,
    /* 8E */ GROUP_8C_8E,
    /* 8F */ MODRM,

    // 90-9F
    /* 90 */ NOTHING,
    /* 91 */ NOTHING,
    /* 92 */ NOTHING,
    /* 93 */ NOTHING,
    /* 94 */ NOTHING,
    /* 95 */ NOTHING,
    /* 96 */ NOTHING,
    /* 97 */ NOTHING,
    /* 98 */ NOTHING,
    /* 99 */ NOTHING,
    /* 9A */ FAR_POINTER,
    /* 9B */ NOTHING,
    /* 9C */ NOTHING,
    /* 9D */ NOTHING,
    /* 9E */ NOTHING,
    /* 9F */ NOTHING,

    // A0-AF
    /* A0 */ MOFFS,
    /* A1 */ MOFFS,
    /* A2 */ MOFFS,
    /* A3 */ MOFFS,
    /* A4 */ NOTHING,
    /* A5 */ NOTHING,
    /* A6 */ NOTHING,
    /* A7 */ NOTHING,
    /* A8 */ BYTES1,
    /* A9 */ IMM,
    /* AA */ NOTHING,
    /* AB */ NOTHING,
    /* AC */ NOTHING,
    /* AD */ NOTHING,
    /* AE */ NOTHING,
    /* AF */ NOTHING,

    // B0-BF
    /* B0 */ BYTES1,
    /* B1 */ BYTES1,
    /* B2 */ BYTES1,
    /* B3 */ BYTES1,
    /* B4 */ BYTES1,
    /* B5 */ BYTES1,
    /* B6 */ BYTES1,
    /* B7 */ BYTES1,
    /* B8 */ IMM,
    /* B9 */ IMM,
    /* BA */ IMM,
    /* BB */ IMM,
    /* BC */ IMM,
    /* BD */ IMM,
    /* BE */ IMM,
    /* BF */ IMM,

    // C0-CF
    /* C0 */ GROUP_C0_C1,
    /* C1 */ GROUP_C0_C1,
    /* C2 */ BYTES2,
    /* C3 */ NOTHING,
    /* C4 */ MODRM,
    /* C5 */ MODRM,
    /* C6 */ GROUP_C6,
    /* C7 */ GROUP_C7,
    /* C8 */ BYTES3,
    /* C9 */ NOTHING,
    /* CA */ BYTES2,
    /* CB */ NOTHING,
    /* CC */ NOTHING,
    /* CD */ BYTES1,
    /* CE */ NOTHING,
    /* CF */ NOTHING,

    // D0-DF
    /* D0 */ GROUP_D0_D3,
    /* D1 */ GROUP_D0_D3,
    /* D2 */ GROUP_D0_D3,
    /* D3 */ GROUP_D0_D3,
    /* D4 */ BYTES1,
    /* D5 */ BYTES1,
    /* D6 */ NOTHING,
    /* D7 */ NOTHING,
    /* D8 */ NOTHING,
    /* D9 */ NOTHING,
    /* DA */ NOTHING,
    /* DB */ NOTHING,
    /* DC */ NOTHING,
    /* DD */ NOTHING,
    /* DE */ NOTHING,
    /* DF */ NOTHING,

    // E0-EF
    /* E0 */ BYTES1,
    /* E1 */ BYTES1,
    /* E2 */ BYTES1,
    /* E3 */ BYTES1,
    /* E4 */ BYTES1,
    /* E5 */ BYTES1,
    /* E6 */ BYTES1,
    /* E7 */ BYTES1,
    /* E8 */ REL,
    /* E9 */ REL,
    /* EA */ FAR_POINTER,
    /* EB */ BYTES1,
    /* EC */ NOTHING,
    /* ED */ NOTHING,
    /* EE */ NOTHING,
    /* EF */ NOTHING,

    // F0-FF
    /* F0 */ NOTHING,
    /* F1 */ OVERRIDE1,
    /* F2 */ REPNE,
    /* F3 */ REP,
    /* F4 */ NOTHING,
    /* F5 */ NOTHING,
    /* F6 */ GROUP_F6,
    /* F7 */ GROUP_F7,
    /* F8 */ NOTHING,
    /* F9 */ NOTHING,
    /* FA */ NOTHING,
    /* FB */ NOTHING,
    /* FC */ NOTHING,
    /* FD */ NOTHING,
    /* FE */ GROUP_FE,
    /* FF */ GROUP_FF,
};

// Two-byte map: what follows 0F and each second opcode byte.
constexpr Action TWO_BYTE_MAP[256] = {
    // 0F 00-0F
    /* 00 */ GROUP_0F00,
    /* 01 */ GROUP_0F01,
    /* 02 */ MODRM,
    /* 03 */ MODRM,
    /* 04 */ OVERRIDE2,
    /* 05 */ OVERRIDE2,
    /* 06 */ NOTHING,
    /* 07 */ OVERRIDE2,
    /* 08 */ NOTHING,
    /* 09 */ NOTHING,
    /* 0A */ OVERRIDE2,
    /* 0B */ NOTHING,
    /* 0C */ OVERRIDE2,
    /* 0D */ OVERRIDE2,
    /* 0E */ OVERRIDE2,
    /* 0F */ OVERRIDE2,

    // 0F 10-1F
    /* 10 */ OVERRIDE2,
    /* 11 */ OVERRIDE2,
    /* 12 */ OVERRIDE2,
    /* 13 */ OVERRIDE2,
    /* 14 */ OVERRIDE2,
    /* 15 */ OVERRIDE2,
    /* 16 */ OVERRIDE2,
    /* 17 */ OVERRIDE2,
    /* 18 */ OVERRIDE2,
    /* 19 */ OVERRIDE2,
    /* 1A */ OVERRIDE2,
    /* 1B */ OVERRIDE2,
    /* 1C */ OVERRIDE2,
    /* 1D */ OVERRIDE2,
    /* 1E */ OVERRIDE2,
    /* 1F */ OVERRIDE2,

    // 0F 20-2F
    /* 20 */ BYTES1,
    /* 21 */ BYTES1,
    /* 22 */ BYTES1,
    /* 23 */ BYTES1,
    /* 24 */ BYTES1,
    /* 25 */ OVERRIDE2,
    /* 26 */ BYTES1,
    /* 27 */ OVERRIDE2,
    /* 28 */ OVERRIDE2,
    /* 29 */ OVERRIDE2,
    /* 2A */ OVERRIDE2,
    /* 2B */ OVERRIDE2,
    /* 2C */ OVERRIDE2,
    /* 2D */ OVERRIDE2,
    /* 2E */ OVERRIDE2,
    /* 2F */ OVERRIDE2,

    // 0F 30-3F
    /* 30 */ NOTHING,
    /* 31 */ NOTHING,
    /* 32 */ NOTHING,
    /* 33 */ NOTHING,
    /* 34 */ NOTHING,
    /* 35 */ NOTHING,
    /* 36 */ OVERRIDE2,
    /* 37 */ OVERRIDE2,
    /* 38 */ OVERRIDE2,
    /* 39 */ OVERRIDE2,
    /* 3A */ OVERRIDE2,
    /* 3B */ OVERRIDE2,
    /* 3C */ OVERRIDE2,
    /* 3D */ OVERRIDE2,
    /* 3E */ OVERRIDE2,
    /* 3F */ OVERRIDE2,

    // 0F 40-4F
    /* 40 */ MODRM,
    /* 41 */ MODRM,
    /* 42 */ MODRM,
    /* 43 */ MODRM,
    /* 44 */ MODRM,
    /* 45 */ MODRM,
    /* 46 */ MODRM,
    /* 47 */ MODRM,
    /* 48 */ MODRM,
    /* 49 */ MODRM,
    /* 4A */ MODRM,
    /* 4B */ MODRM,
    /* 4C */ MODRM,
    /* 4D */ MODRM,
    /* 4E */ MODRM,
    /* 4F */ MODRM,

    // 0F 50-5F
    /* 50 */ OVERRIDE2,
    /* 51 */ OVERRIDE2,
    /* 52 */ OVERRIDE2,
    /* 53 */ OVERRIDE2,
    /* 54 */ OVERRIDE2,
    /* 55 */ OVERRIDE2,
    /* 56 */ OVERRIDE2,
    /* 57 */ OVERRIDE2,
    /* 58 */ OVERRIDE2,
    /* 59 */ OVERRIDE2,
    /* 5A */ OVERRIDE2,
    /* 5B */ OVERRIDE2,
    /* 5C */ OVERRIDE2,
    /* 5D */ OVERRIDE2,
    /* 5E */ OVERRIDE2,
    /* 5F */ OVERRIDE2,

    // 0F 60-6F
    /* 60 */ OVERRIDE2,
    /* 61 */ OVERRIDE2,
    /* 62 */ OVERRIDE2,
    /* 63 */ OVERRIDE2,
    /* 64 */ OVERRIDE2,
    /* 65 */ OVERRIDE2,
    /* 66 */ OVERRIDE2,
    /* 67 */ OVERRIDE2,
    /* 68 */ OVERRIDE2,
    /* 69 */ OVERRIDE2,
    /* 6A */ OVERRIDE2,
    /* 6B */ OVERRIDE2,
    /* 6C */ OVERRIDE2,
    /* 6D */ OVERRIDE2,
    /* 6E */ OVERRIDE2,
    /* 6F */ OVERRIDE2,

    // 0F 70-7F
    /* 70 */ OVERRIDE2,
    /* 71 */ OVERRIDE2,
    /* 72 */ OVERRIDE2,
    /* 73 */ OVERRIDE2,
    /* 74 */ OVERRIDE2,
    /* 75 */ OVERRIDE2,
    /* 76 */ OVERRIDE2,
    /* 77 */ NOTHING,
    /* 78 */ OVERRIDE2,
    /* 79 */ OVERRIDE2,
    /* 7A */ OVERRIDE2,
    /* 7B */ OVERRIDE2,
    /* 7C */ OVERRIDE2,
    /* 7D */ OVERRIDE2,
    /* 7E */ OVERRIDE2,
    /* 7F */ OVERRIDE2,

    // 0F 80-8F
    /* 80 */ REL,
    /* 81 */ REL,
    /* 82 */ REL,
    /* 83 */ REL,
    /* 84 */ REL,
    /* 85 */ REL,
    /* 86 */ REL,
    /* 87 */ REL,
    /* 88 */ REL,
    /* 89 */ REL,
    /* 8A */ REL,
    /* 8B */ REL,
    /* 8C */ REL,
    /* 8D */ REL,
    /* 8E */ REL,
    /* 8F */ REL,

    // 0F 90-9F
    /* 90 */ MODRM,
    /* 91 */ MODRM,
    /* 92 */ MODRM,
    /* 93 */ MODRM,
    /* 94 */ MODRM,
    /* 95 */ MODRM,
    /* 96 */ MODRM,
    /* 97 */ MODRM,
    /* 98 */ MODRM,
    /* 99 */ MODRM,
    /* 9A */ MODRM,
    /* 9B */ MODRM,
    /* 9C */ MODRM,
    /* 9D */ MODRM,
    /* 9E */ MODRM,
    /* 9F */ MODRM,

    // 0F A0-AF
    /* A0 */ NOTHING,
    /* A1 */ NOTHING,
    /* A2 */ NOTHING,
    /* A3 */ MODRM,
    /* A4 */ MODRM_IMM8,
    /* A5 */ MODRM,
    /* A6 */ OVERRIDE2,
    /* A7 */ OVERRIDE2,
    /* A8 */ NOTHING,
    /* A9 */ NOTHING,
    /* AA */ NOTHING,
    /* AB */ MODRM,
    /* AC */ MODRM_IMM8,
    /* AD */ MODRM,
    /* AE */ OVERRIDE2,
    /* AF */ MODRM,

    // 0F B0-BF
    /* B0 */ MODRM,
    /* B1 */ MODRM,
    /* B2 */ MODRM,
    /* B3 */ MODRM,
    /* B4 */ MODRM,
    /* B5 */ MODRM,
    /* B6 */ MODRM,
    /* B7 */ MODRM,
    /* B8 */ OVERRIDE2,
    /* B9 */ NOTHING,
    /* BA */ GROUP_0FBA,
    /* BB */ MODRM,
    /* BC */ MODRM,
    /* BD */ MODRM,
    /* BE */ MODRM,
    /* BF */ MODRM,

    // 0F C0-CF
    /* C0 */ MODRM,
    /* C1 */ MODRM,
    /* C2 */ OVERRIDE2,
    /* C3 */ OVERRIDE2,
    /* C4 */ OVERRIDE2,
    /* C5 */ OVERRIDE2,
    /* C6 */ OVERRIDE2,
    /* C7 */ GROUP_0FC7,
    /* C8 */ NOTHING,
    /* C9 */ NOTHING,
    /* CA */ NOTHING,
    /* CB */ NOTHING,
    /* CC */ NOTHING,
    /* CD */ NOTHING,
    /* CE */ NOTHING,
    /* CF */ NOTHING,

    // 0F D0-DF
    /* D0 */ OVERRIDE2,
    /* D1 */ OVERRIDE2,
    /* D2 */ OVERRIDE2,
    /* D3 */ OVERRIDE2,
    /* D4 */ OVERRIDE2,
    /* D5 */ OVERRIDE2,
    /* D6 */ OVERRIDE2,
    /* D7 */ OVERRIDE2,
    /* D8 */ OVERRIDE2,
    /* D9 */ OVERRIDE2,
    /* DA */ OVERRIDE2,
    /* DB */ OVERRIDE2,
    /* DC */ OVERRIDE2,
    /* DD */ OVERRIDE2,
    /* DE */ OVERRIDE2,
    /* DF */ OVERRIDE2,

    // 0F E0-EF
    /* E0 */ OVERRIDE2,
    /* E1 */ OVERRIDE2,
    /* E2 */ OVERRIDE2,
    /* E3 */ OVERRIDE2,
    /* E4 */ OVERRIDE2,
    /* E5 */ OVERRIDE2,
    /* E6 */ OVERRIDE2,
    /* E7 */ OVERRIDE2,
    /* E8 */ OVERRIDE2,
    /* E9 */ OVERRIDE2,
    /* EA */ OVERRIDE2,
    /* EB */ OVERRIDE2,
    /* EC */ OVERRIDE2,
    /* ED */ OVERRIDE2,
    /* EE */ OVERRIDE2,
    /* EF */ OVERRIDE2,

    // 0F F0-FF
    /* F0 */ OVERRIDE2,
    /* F1 */ OVERRIDE2,
    /* F2 */ OVERRIDE2,
    /* F3 */ OVERRIDE2,
    /* F4 */ OVERRIDE2,
    /* F5 */ OVERRIDE2,
    /* F6 */ OVERRIDE2,
    /* F7 */ OVERRIDE2,
    /* F8 */ OVERRIDE2,
    /* F9 */ OVERRIDE2,
    /* FA */ OVERRIDE2,
    /* FB */ OVERRIDE2,
    /* FC */ OVERRIDE2,
    /* FD */ OVERRIDE2,
    /* FE */ OVERRIDE2,
    /* FF */ OVERRIDE2,
};

// Group rows, indexed by the reg field (0-7) of the byte after the opcode.
constexpr Action GROUPS[][8] = {
    //            reg 0       reg 1      reg 2      reg 3      reg 4       reg 5       reg 6       reg 7
    /* 8C, 8E */ {MODRM,      MODRM,     MODRM,     MODRM,     MODRM,      MODRM,      OVERRIDE2,  OVERRIDE2},
    /* C0, C1 */ {MODRM_IMM8, MODRM_IMM8, MODRM_IMM8, MODRM_IMM8, MODRM_IMM8, MODRM_IMM8, OVERRIDE2, MODRM_IMM8},
    /* C6     */ {MODRM_IMM8, OVERRIDE2, OVERRIDE2, OVERRIDE2, OVERRIDE2,  OVERRIDE2,  OVERRIDE2,  OVERRIDE2},
    /* C7     */ {MODRM_IMM,  OVERRIDE2, OVERRIDE2, OVERRIDE2, OVERRIDE2,  OVERRIDE2,  OVERRIDE2,  OVERRIDE2},
    /* D0-D3  */ {MODRM,      MODRM,     MODRM,     MODRM,     MODRM,      MODRM,      OVERRIDE2,  MODRM},
    /* F6     */ {MODRM_IMM8, OVERRIDE2, MODRM,     MODRM,     MODRM,      MODRM,      MODRM,      MODRM},
    /* F7     */ {MODRM_IMM,  OVERRIDE2, MODRM,     MODRM,     MODRM,      MODRM,      MODRM,      MODRM},
    /* FE     */ {MODRM,      MODRM,     OVERRIDE2, OVERRIDE2, OVERRIDE2,  OVERRIDE2,  OVERRIDE2,  OVERRIDE2},
    /* FF     */ {MODRM,      MODRM,     MODRM,     MODRM,     MODRM,      MODRM,      MODRM,      OVERRIDE2},
    /* 0F 00  */ {MODRM,      MODRM,     MODRM,     MODRM,     MODRM,      MODRM,      OVERRIDE3,  OVERRIDE3},
    /* 0F 01  */ {MODRM,      MODRM,     MODRM,     MODRM,     MODRM,      OVERRIDE3,  MODRM,      MODRM},
    /* 0F BA  */ {OVERRIDE3,  OVERRIDE3, OVERRIDE3, OVERRIDE3, MODRM_IMM8, MODRM_IMM8, MODRM_IMM8, MODRM_IMM8},
    /* 0F C7  */ {OVERRIDE3,  MODRM,     OVERRIDE3, OVERRIDE3, OVERRIDE3,  OVERRIDE3,  OVERRIDE3,  OVERRIDE3},
};
static_assert(sizeof(GROUPS) / sizeof(GROUPS[0]) == GROUP_0FC7 - FIRST_GROUP + 1);

DecoderState state;

// The one place that reads input bytes. Every read is at offset 0 to 7 from first_byte: at
// most four prefixes (0-3), the opcode or 0F (up to 4), a second opcode byte (up to 5), the
// ModRM candidate (up to 6) and the byte after it (up to 7); a fifth prefix ends the call at
// offset 4, having read offsets 4 and 5. Debug and sanitizer builds check the bound.
inline uint8_t fetch(const uint8_t* at) {
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
    if (at < state.first_byte || at >= state.first_byte + DECODER_READ_LIMIT) std::abort();
#endif
    return *at;
}

inline int reg_field(uint8_t modrm) { return (modrm >> 3) & 7; }

inline void skip_imm_by_operand_size() {
    state.cursor += state.code_mode == state.operand_size_prefix ? 2 : 4;
}

inline void skip_moffs() { state.cursor += state.code_mode == state.address_size_prefix ? 2 : 4; }

inline void skip_far_pointer() {
    skip_imm_by_operand_size();
    state.cursor += 2;
}

inline void skip_rel() {
    state.cursor += state.code_mode != 0 && state.address_size_prefix == 0 ? 4 : 2;
}

// Bytes that follow a ModRM byte, for the forms that the ModRM byte alone decides. Computed at
// compile time from the addressing rules, so that the hot path looks them up instead of branching.
constexpr uint8_t modrm16_extra(int modrm) {
    const int mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3) return 0;                // register: nothing more
    if (mod == 0) return rm == 6 ? 2 : 0;  // [disp16] or no displacement
    return static_cast<uint8_t>(mod);      // mod 1: disp8, mod 2: disp16
}

// 32-bit form without the SIB base rule: the SIB byte itself counts here, and the disp32 that
// SIB base 5 brings under mod 0 is added by skip_modrm32.
constexpr uint8_t modrm32_extra(int modrm) {
    const int mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3) return 0;
    const int sib = rm == 4 ? 1 : 0;
    if (mod == 0) return static_cast<uint8_t>(sib + (rm == 5 ? 4 : 0));
    return static_cast<uint8_t>(sib + (mod == 1 ? 1 : 4));
}

template <uint8_t (*F)(int)>
struct ModrmTable {
    uint8_t extra[256];
    constexpr ModrmTable() : extra() {
        for (int i = 0; i < 256; ++i) extra[i] = F(i);
    }
};
constexpr ModrmTable<modrm16_extra> MODRM16;
constexpr ModrmTable<modrm32_extra> MODRM32;

// 16-bit addressing: consume the ModRM byte, then its displacement.
inline void skip_modrm16() {
    const uint8_t modrm = fetch(state.cursor);
    state.cursor += 1 + MODRM16.extra[modrm];
}

// 32-bit addressing: consume the ModRM byte and read the byte after it (the SIB candidate);
// then the SIB byte and displacement, with 4 more for SIB base 5 under mod 0.
inline void skip_modrm32() {
    const uint8_t modrm = fetch(state.cursor);
    const uint8_t next = fetch(state.cursor + 1);
    const bool sib_base5_disp32 = (modrm & 0xC7) == 0x04 && (next & 7) == 5;
    state.cursor += 1 + MODRM32.extra[modrm] + (sib_base5_disp32 ? 4 : 0);
}

inline void skip_modrm() {
    if (state.code_mode == state.address_size_prefix)
        skip_modrm16();
    else
        skip_modrm32();
}

inline void skip_modrm_imm8() {
    skip_modrm();
    state.cursor += 1;
}

inline void skip_modrm_imm() {
    skip_modrm();
    skip_imm_by_operand_size();
}

// Applies one map row. `modrm` is the ModRM candidate, the byte after the last opcode byte.
inline void apply(Action action, uint8_t modrm) {
    if (action >= FIRST_GROUP) action = GROUPS[action - FIRST_GROUP][reg_field(modrm)];
    switch (action) {
        case NOTHING: break;
        case BYTES1: state.cursor += 1; break;
        case BYTES2: state.cursor += 2; break;
        case BYTES3: state.cursor += 3; break;
        case IMM: skip_imm_by_operand_size(); break;
        case MOFFS: skip_moffs(); break;
        case FAR_POINTER: skip_far_pointer(); break;
        case REL: skip_rel(); break;
        case MODRM: skip_modrm(); break;
        case MODRM_IMM8: skip_modrm_imm8(); break;
        case MODRM_IMM: skip_modrm_imm(); break;
        case OVERRIDE1: state.override_length = 1; break;
        case OVERRIDE2: state.override_length = 2; break;
        case OVERRIDE3: state.override_length = 3; break;
        default: break;  // prefixes, the escape and groups never reach here
    }
}

// Records a prefix in its class's field. Returns false when the class was already seen.
inline bool record_prefix(Action prefix) {
    switch (prefix) {
        case OPERAND_SIZE:
            if (state.operand_size_prefix) return false;
            state.operand_size_prefix = 1;
            return true;
        case ADDRESS_SIZE:
            if (state.address_size_prefix) return false;
            state.address_size_prefix = 1;
            return true;
        case REPNE:
        case REP:
            if (state.repeat_prefix) return false;
            state.repeat_prefix = static_cast<uint8_t>(prefix - REPNE + 1);
            return true;
        default:  // SEG_ES to SEG_GS
            if (state.segment_prefix) return false;
            state.segment_prefix = static_cast<uint8_t>(prefix - SEG_ES + 1);
            return true;
    }
}

// The decode loop: at most four prefixes and the opcode, or a repeated prefix class.
// Returns false when a repeated class ends the call with the result 1.
inline bool decode() {
    for (;;) {
        const uint8_t opcode = fetch(state.cursor);
        const uint8_t modrm = fetch(state.cursor + 1);
        state.cursor += 1;
        const Action action = ONE_BYTE_MAP[opcode];
        if (action < ESCAPE_0F || action >= FIRST_GROUP) {  // the usual case: a plain row
            apply(action, modrm);
            return true;
        }
        if (action == ESCAPE_0F) {
            const uint8_t second = modrm;
            const uint8_t modrm2 = fetch(state.cursor + 1);
            state.cursor += 1;
            apply(TWO_BYTE_MAP[second], modrm2);
            return true;
        }
        if (!record_prefix(action)) return false;
    }
}

}  // namespace

int32_t instruction_length(const uint8_t* code, uint32_t mode) {
    const uint8_t low = static_cast<uint8_t>(mode & 0xFF);
    const uint32_t item_count = mode >> 8;
    state.code_mode = static_cast<int8_t>(low);
    state.override_length = 0;
    state.repeat_prefix = 0;
    state.segment_prefix = 0;
    state.address_size_prefix = 0;
    state.operand_size_prefix = 0;
    state.first_byte = code;
    state.cursor = code;
    if (item_count != 0 && (low == 1 || low == 2 || low == 4))
        return static_cast<int32_t>(item_count * low);
    if (!decode()) return 1;  // a repeated prefix class: only the first byte counts
    if (state.override_length != 0) return state.override_length;
    return static_cast<int32_t>(state.cursor - state.first_byte);
}
