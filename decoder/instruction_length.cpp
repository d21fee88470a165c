// Instruction length decoder.
//
// One pass: a prefix loop over the one-byte map, at most one step into the two-byte map, one
// cell's operation. A call's whole state is a DecoderState of its own, so calls share nothing;
// all input bytes are read by fetch(), which is where the 8-byte bound lives.
#include "decoder/instruction_length.h"

#include <cstdlib>

namespace {

// Working state of one call.
struct DecoderState {
    int8_t code_mode;             // low byte of the mode word, compared signed with the flags
    uint8_t segment_prefix;       // 0, or 1-6 for 26 2E 36 3E 64 65
    uint8_t repeat_prefix;        // 0, 1 after F2, 2 after F3
    uint8_t operand_size_prefix;  // 1 once 66 was seen
    uint8_t address_size_prefix;  // 1 once 67 was seen
    int8_t override_length;       // 0, or the fixed length of a rejected encoding
    const uint8_t* first_byte;
    const uint8_t* cursor;
};

// Operands and addressing are 16-bit when the code mode matches its prefix flag: 32-bit code
// with the prefix, 16-bit code without. Another code mode matches neither and stays 32-bit.
inline bool operand16(const DecoderState& s) {
    return s.code_mode == s.operand_size_prefix;
}
inline bool address16(const DecoderState& s) {
    return s.code_mode == s.address_size_prefix;
}

// What follows an opcode byte: one value per cell of the opcode maps.
enum Action : uint8_t {
    NOTHING,   // the opcode byte ends the instruction
    BYTES1,    // 1 more byte
    BYTES2,    // 2 more bytes
    BYTES3,    // 3 more bytes
    IMM,       // skip_imm_by_operand_size
    MOFFS,     // skip_moffs
    FAR_PTR,   // skip_far_pointer
    REL,       // skip_rel
    MODRM,     // skip_modrm
    MODRM_I8,  // skip_modrm_imm8
    MODRM_IV,  // skip_modrm_imm: the immediate sized as IMM
    OVR1,      // override_length = 1
    OVR2,      // override_length = 2
    OVR3,      // override_length = 3
    // One-byte map only.
    ESC_0F,  // the two-byte map
    // Prefixes, SEG_ES to REP, in this order.
    SEG_ES,
    SEG_CS,
    SEG_SS,
    SEG_DS,
    SEG_FS,
    SEG_GS,
    OPSIZE,  // 66
    ADSIZE,  // 67
    REPNE,   // F2
    REP,     // F3
    // Cells whose action depends on the reg field of the byte after the opcode; see GROUPS.
    GRP_8C,  // 8C, 8E
    GRP_C0,  // C0, C1
    GRP_C6,
    GRP_C7,
    GRP_D0,  // D0-D3
    GRP_F6,
    GRP_F7,
    GRP_FE,
    GRP_FF,
    GRP_0F00,
    GRP_0F01,
    GRP_0FBA,
    GRP_0FC7,
};

constexpr Action FIRST_GROUP = GRP_8C;

// clang-format off

// One-byte map: what follows each first opcode byte.
constexpr Action ONE_BYTE_MAP[256] = {
    /* 00-07 */ MODRM,    MODRM,    MODRM,    MODRM,    BYTES1,   IMM,      NOTHING,  NOTHING,
    /* 08-0F */ MODRM,    MODRM,    MODRM,    MODRM,    BYTES1,   IMM,      NOTHING,  ESC_0F,

    /* 10-17 */ MODRM,    MODRM,    MODRM,    MODRM,    BYTES1,   IMM,      NOTHING,  NOTHING,
    /* 18-1F */ MODRM,    MODRM,    MODRM,    MODRM,    BYTES1,   IMM,      NOTHING,  NOTHING,

    /* 20-27 */ MODRM,    MODRM,    MODRM,    MODRM,    BYTES1,   IMM,      SEG_ES,   NOTHING,
    /* 28-2F */ MODRM,    MODRM,    MODRM,    MODRM,    BYTES1,   IMM,      SEG_CS,   NOTHING,

    /* 30-37 */ MODRM,    MODRM,    MODRM,    MODRM,    BYTES1,   IMM,      SEG_SS,   NOTHING,
    /* 38-3F */ MODRM,    MODRM,    MODRM,    MODRM,    BYTES1,   IMM,      SEG_DS,   NOTHING,

    /* 40-47 */ NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,
    /* 48-4F */ NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,

    /* 50-57 */ NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,
    /* 58-5F */ NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,

    /* 60-67 */ NOTHING,  NOTHING,  MODRM,    MODRM,    SEG_FS,   SEG_GS,   OPSIZE,   ADSIZE,
    /* 68-6F */ IMM,      MODRM_IV, BYTES1,   MODRM_I8, NOTHING,  NOTHING,  NOTHING,  NOTHING,

    /* 70-77 */ BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,
    /* 78-7F */ BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,

    /* 80-87 */ MODRM_I8, MODRM_IV, MODRM_I8, MODRM_I8, MODRM,    MODRM,    MODRM,    MODRM,
    /* 88-8F */ MODRM,    MODRM,    MODRM,    MODRM,    GRP_8C,   MODRM,    GRP_8C,   MODRM,

    /* 90-97 */ NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,
    /* 98-9F */ NOTHING,  NOTHING,  FAR_PTR,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,

    /* A0-A7 */ MOFFS,    MOFFS,    MOFFS,    MOFFS,    NOTHING,  NOTHING,  NOTHING,  NOTHING,
    /* A8-AF */ BYTES1,   IMM,      NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,

    /* B0-B7 */ BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,
    /* B8-BF */ IMM,      IMM,      IMM,      IMM,      IMM,      IMM,      IMM,      IMM,

    /* C0-C7 */ GRP_C0,   GRP_C0,   BYTES2,   NOTHING,  MODRM,    MODRM,    GRP_C6,   GRP_C7,
    /* C8-CF */ BYTES3,   NOTHING,  BYTES2,   NOTHING,  NOTHING,  BYTES1,   NOTHING,  NOTHING,

    /* D0-D7 */ GRP_D0,   GRP_D0,   GRP_D0,   GRP_D0,   BYTES1,   BYTES1,   NOTHING,  NOTHING,
    /* D8-DF */ NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,

    /* E0-E7 */ BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,
    /* E8-EF */ REL,      REL,      FAR_PTR,  BYTES1,   NOTHING,  NOTHING,  NOTHING,  NOTHING,

    /* F0-F7 */ NOTHING,  OVR1,     REPNE,    REP,      NOTHING,  NOTHING,  GRP_F6,   GRP_F7,
    /* F8-FF */ NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  GRP_FE,   GRP_FF,
};

// Two-byte map: what follows 0F and each second opcode byte.
constexpr Action TWO_BYTE_MAP[256] = {
    /* 00-07 */ GRP_0F00, GRP_0F01, MODRM,    MODRM,    OVR2,     OVR2,     NOTHING,  OVR2,
    /* 08-0F */ NOTHING,  NOTHING,  OVR2,     NOTHING,  OVR2,     OVR2,     OVR2,     OVR2,

    /* 10-17 */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,
    /* 18-1F */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,

    /* 20-27 */ BYTES1,   BYTES1,   BYTES1,   BYTES1,   BYTES1,   OVR2,     BYTES1,   OVR2,
    /* 28-2F */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,

    /* 30-37 */ NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  OVR2,     OVR2,
    /* 38-3F */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,

    /* 40-47 */ MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,
    /* 48-4F */ MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,

    /* 50-57 */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,
    /* 58-5F */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,

    /* 60-67 */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,
    /* 68-6F */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,

    /* 70-77 */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     NOTHING,
    /* 78-7F */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,

    /* 80-87 */ REL,      REL,      REL,      REL,      REL,      REL,      REL,      REL,
    /* 88-8F */ REL,      REL,      REL,      REL,      REL,      REL,      REL,      REL,

    /* 90-97 */ MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,
    /* 98-9F */ MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,

    /* A0-A7 */ NOTHING,  NOTHING,  NOTHING,  MODRM,    MODRM_I8, MODRM,    OVR2,     OVR2,
    /* A8-AF */ NOTHING,  NOTHING,  NOTHING,  MODRM,    MODRM_I8, MODRM,    OVR2,     MODRM,

    /* B0-B7 */ MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,
    /* B8-BF */ OVR2,     NOTHING,  GRP_0FBA, MODRM,    MODRM,    MODRM,    MODRM,    MODRM,

    /* C0-C7 */ MODRM,    MODRM,    OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     GRP_0FC7,
    /* C8-CF */ NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,  NOTHING,

    /* D0-D7 */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,
    /* D8-DF */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,

    /* E0-E7 */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,
    /* E8-EF */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,

    /* F0-F7 */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,
    /* F8-FF */ OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,
};

// Group rows, indexed by the reg field (0-7) of the byte after the opcode.
constexpr Action GROUPS[][8] = {
    //            reg 0     reg 1     reg 2     reg 3     reg 4     reg 5     reg 6     reg 7
    /* 8C, 8E */ {MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    OVR2,     OVR2},
    /* C0, C1 */ {MODRM_I8, MODRM_I8, MODRM_I8, MODRM_I8, MODRM_I8, MODRM_I8, OVR2,     MODRM_I8},
    /* C6     */ {MODRM_I8, OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2},
    /* C7     */ {MODRM_IV, OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2},
    /* D0-D3  */ {MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    OVR2,     MODRM},
    /* F6     */ {MODRM_I8, OVR2,     MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM},
    /* F7     */ {MODRM_IV, OVR2,     MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM},
    /* FE     */ {MODRM,    MODRM,    OVR2,     OVR2,     OVR2,     OVR2,     OVR2,     OVR2},
    /* FF     */ {MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    OVR2},
    /* 0F 00  */ {MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    OVR3,     OVR3},
    /* 0F 01  */ {MODRM,    MODRM,    MODRM,    MODRM,    MODRM,    OVR3,     MODRM,    MODRM},
    /* 0F BA  */ {OVR3,     OVR3,     OVR3,     OVR3,     MODRM_I8, MODRM_I8, MODRM_I8, MODRM_I8},
    /* 0F C7  */ {OVR3,     MODRM,    OVR3,     OVR3,     OVR3,     OVR3,     OVR3,     OVR3},
};

// clang-format on

static_assert(sizeof(GROUPS) / sizeof(GROUPS[0]) == GRP_0FC7 - FIRST_GROUP + 1);

// The one place that reads input bytes. Every read is at offset 0 to 7 from first_byte: at
// most four prefixes (0-3), the opcode or 0F (up to 4), a second opcode byte (up to 5), the
// ModRM candidate (up to 6) and the byte after it (up to 7); a fifth prefix ends the call at
// offset 4, having read offsets 4 and 5. Debug and sanitizer builds check the bound.
inline uint8_t fetch(const DecoderState& s, const uint8_t* at) {
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
    if (at < s.first_byte || at >= s.first_byte + DECODER_READ_LIMIT) std::abort();
#else
    (void)s;
#endif
    return *at;
}

inline int reg_field(uint8_t modrm) {
    return (modrm >> 3) & 7;
}

inline void skip_imm_by_operand_size(DecoderState& s) {
    s.cursor += operand16(s) ? 2 : 4;
}

inline void skip_moffs(DecoderState& s) {
    s.cursor += address16(s) ? 2 : 4;
}

inline void skip_far_pointer(DecoderState& s) {
    skip_imm_by_operand_size(s);
    s.cursor += 2;
}

// Not address16: 16-bit code takes rel16 whatever the prefix, and another code mode rel32.
inline void skip_rel(DecoderState& s) {
    s.cursor += s.code_mode != 0 && s.address_size_prefix == 0 ? 4 : 2;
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
inline void skip_modrm16(DecoderState& s) {
    const uint8_t modrm = fetch(s, s.cursor);
    s.cursor += 1 + MODRM16.extra[modrm];
}

// 32-bit addressing: consume the ModRM byte and read the byte after it (the SIB candidate);
// then the SIB byte and displacement, with 4 more for SIB base 5 under mod 0.
inline void skip_modrm32(DecoderState& s) {
    const uint8_t modrm = fetch(s, s.cursor);
    const uint8_t next = fetch(s, s.cursor + 1);
    const bool sib_base5_disp32 = (modrm & 0xC7) == 0x04 && (next & 7) == 5;
    s.cursor += 1 + MODRM32.extra[modrm] + (sib_base5_disp32 ? 4 : 0);
}

inline void skip_modrm(DecoderState& s) {
    if (address16(s))
        skip_modrm16(s);
    else
        skip_modrm32(s);
}

inline void skip_modrm_imm8(DecoderState& s) {
    skip_modrm(s);
    s.cursor += 1;
}

inline void skip_modrm_imm(DecoderState& s) {
    skip_modrm(s);
    skip_imm_by_operand_size(s);
}

// Applies one map cell. `modrm` is the ModRM candidate, the byte after the last opcode byte.
inline void apply(DecoderState& s, Action action, uint8_t modrm) {
    if (action >= FIRST_GROUP) action = GROUPS[action - FIRST_GROUP][reg_field(modrm)];
    switch (action) {
        case NOTHING:
            break;
        case BYTES1:
            s.cursor += 1;
            break;
        case BYTES2:
            s.cursor += 2;
            break;
        case BYTES3:
            s.cursor += 3;
            break;
        case IMM:
            skip_imm_by_operand_size(s);
            break;
        case MOFFS:
            skip_moffs(s);
            break;
        case FAR_PTR:
            skip_far_pointer(s);
            break;
        case REL:
            skip_rel(s);
            break;
        case MODRM:
            skip_modrm(s);
            break;
        case MODRM_I8:
            skip_modrm_imm8(s);
            break;
        case MODRM_IV:
            skip_modrm_imm(s);
            break;
        case OVR1:
            s.override_length = 1;
            break;
        case OVR2:
            s.override_length = 2;
            break;
        case OVR3:
            s.override_length = 3;
            break;
        default:
            break;  // prefixes, the escape and groups never reach here
    }
}

// Records a prefix in its class's field. Returns false when the class was already seen.
inline bool record_prefix(DecoderState& s, Action prefix) {
    switch (prefix) {
        case OPSIZE:
            if (s.operand_size_prefix) return false;
            s.operand_size_prefix = 1;
            return true;
        case ADSIZE:
            if (s.address_size_prefix) return false;
            s.address_size_prefix = 1;
            return true;
        case REPNE:
        case REP:
            if (s.repeat_prefix) return false;
            s.repeat_prefix = static_cast<uint8_t>(prefix - REPNE + 1);
            return true;
        default:  // SEG_ES to SEG_GS
            if (s.segment_prefix) return false;
            s.segment_prefix = static_cast<uint8_t>(prefix - SEG_ES + 1);
            return true;
    }
}

// The decode loop: at most four prefixes and the opcode, or a repeated prefix class.
// Returns false when a repeated class ends the call with the result 1.
inline bool decode(DecoderState& s) {
    for (;;) {
        const uint8_t opcode = fetch(s, s.cursor);
        const uint8_t modrm = fetch(s, s.cursor + 1);
        s.cursor += 1;
        const Action action = ONE_BYTE_MAP[opcode];
        if (action < ESC_0F || action >= FIRST_GROUP) {  // the usual case: a plain cell
            apply(s, action, modrm);
            return true;
        }
        if (action == ESC_0F) {
            const uint8_t second = modrm;
            const uint8_t modrm2 = fetch(s, s.cursor + 1);
            s.cursor += 1;
            apply(s, TWO_BYTE_MAP[second], modrm2);
            return true;
        }
        if (!record_prefix(s, action)) return false;
    }
}

}  // namespace

int32_t instruction_length(const uint8_t* code, uint32_t mode) {
    const uint8_t low = static_cast<uint8_t>(mode & 0xFF);
    const uint32_t item_count = mode >> 8;
    if (item_count != 0 && (low == 1 || low == 2 || low == 4))
        return static_cast<int32_t>(item_count * low);
    DecoderState s{};
    s.code_mode = static_cast<int8_t>(low);
    s.first_byte = code;
    s.cursor = code;
    if (!decode(s)) return 1;  // a repeated prefix class: only the first byte counts
    if (s.override_length != 0) return s.override_length;
    return static_cast<int32_t>(s.cursor - s.first_byte);
}
