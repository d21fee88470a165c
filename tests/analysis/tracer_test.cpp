// The tracer through whole files: every way to each verdict and every reason to give a hit up.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "analysis/tracer.h"
#include "output/report.h"
#include "tests/support/capture.h"
#include "tests/support/pe_builder.h"
#include "tests/support/temp_tree.h"

namespace {

using pe::Bytes;
using pe::cat;

// File offsets in the traced images (sections as in the builder's make_* images).
constexpr uint32_t ENTRY = pe::TEXT_RAW;          // entry point, ebx form
constexpr uint32_t FRAME = pe::TEXT_RAW + 0x100;  // code at frame_va, slot form
constexpr uint32_t HOST = pe::TEXT_RAW + 0x200;   // host code the frame jump leads to
constexpr uint32_t DECOY = pe::TEXT_RAW + 0x300;  // room for an earlier hit
constexpr uint32_t VIRAL = pe::ZK_RAW;
constexpr uint32_t OTHER = pe::ZK_RAW + 0x200;  // another pushad; lea ebx, [esp+0x10]
constexpr uint32_t SLOT_VA = 0x00402010;        // top byte 0x00
constexpr uint32_t TEXT_END = pe::TEXT_RAW + pe::SECTION_LEN;

uint32_t va(uint32_t text_offset) {
    return pe::DEFAULT_BASE + pe::TEXT_RVA + (text_offset - pe::TEXT_RAW);
}

// One traced image: the viral opening and the host code that reaches it, with extra code
// wherever the trace stands in a given state: AT_ANCHOR to SLOT_RECORDED behind the anchor,
// 2B ED, 81 ED and the push; AT_HOST_ENTRY in the host code before its call; IN_CALLED_CODE
// before the pushad; PUSHAD_SEEN between pushad and lea.
struct Layout {
    bool slot = false;  // push dword [SLOT_VA] form; otherwise push dword [ebx+0x14]
    std::map<TraceState, Bytes> extra;
    uint32_t frame_va = va(FRAME);
    uint32_t call_target = VIRAL;
    uint8_t byte_behind_jump = SLOT_VA >> 24;
};

pe::PeImage build(const Layout& l) {
    pe::PeImage img = pe::make_clean();
    auto x = [&](TraceState state) { return l.extra.count(state) ? l.extra.at(state) : Bytes{}; };
    Bytes push = l.slot ? pe::push_mem32(SLOT_VA) : pe::PUSH_EBX_14;
    img.put(VIRAL, cat({x(IN_CALLED_CODE), pe::PUSHAD, x(PUSHAD_SEEN), pe::LEA_EBX_ESP10,
                        x(AT_ANCHOR), pe::SUB_EBP_EBP, x(EBP_CLEARED),
                        pe::sub_ebp_imm32(0u - l.frame_va), x(FRAME_RECORDED), push,
                        x(SLOT_RECORDED), pe::XCHG_EBX8_EBP, pe::POPAD, pe::RET}));
    uint32_t host = l.slot ? HOST : ENTRY;
    Bytes before_call = x(AT_HOST_ENTRY);
    img.put(host, cat({before_call,
                       pe::call_to(host + static_cast<uint32_t>(before_call.size()), l.call_target),
                       pe::RET}));
    if (l.slot) img.put(FRAME, cat({pe::jmp_to(FRAME, HOST), {l.byte_behind_jump}}));
    return img;
}

Layout ebx(std::map<TraceState, Bytes> extra = {}) {
    return Layout{false, std::move(extra)};
}
Layout slot(std::map<TraceState, Bytes> extra = {}) {
    return Layout{true, std::move(extra)};
}

pe::PeImage with(pe::PeImage img, uint32_t offset, const Bytes& code) {
    img.put(offset, code);
    return img;
}

// Instructions whose operands are all C3 (ret): a wrong length lands on one and gives up.
const Bytes MIXED = {
    0x8B, 0x84, 0x24, 0xC3, 0xC3, 0xC3, 0xC3,                    // mov eax, [esp+disp32]       7
    0x83, 0xC0, 0xC3,                                            // add eax, -0x3D              3
    0xC7, 0x05, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3,  // mov [m32], imm32  10
    0x66, 0xB8, 0xC3, 0xC3,                                      // mov ax, imm16               4
    0x0F, 0x85, 0xC3, 0xC3, 0xC3, 0xC3,                          // jnz rel32, not followed     6
    0xB8, 0xC3, 0xC3, 0xC3, 0xC3,                                // mov eax, imm32              5
    0x8D, 0x44, 0x24, 0xC3,                                      // lea eax, [esp-0x3D]         4
    0xFF, 0x25, 0xC3, 0xC3, 0xC3, 0xC3,                          // jmp [m32], stepped over     6
};

struct Case {
    std::string name;
    std::function<pe::PeImage()> image;
    Verdict expect;
};

void run(const std::vector<Case>& cases) {
    TempTree tree;
    for (const Case& c : cases) {
        std::string path = tree.write(c.name, c.image().build());
        EXPECT_EQ(check(path), expected_line(c.expect, path)) << c.name;
    }
}

TEST(Tracer, WaysToEachVerdict) {
    run({
        {"ebx_infected", [] { return build(ebx()); }, INFECTED},
        // With the ebx form any lea after the pushad will do.
        {"ebx_infected_other_lea",
         [] {
             Layout l = ebx();
             l.call_target = OTHER;
             return with(build(l), OTHER, cat({pe::PUSHAD, pe::LEA_EBX_ESP10, pe::RET}));
         },
         INFECTED},
        {"ebx_entry_without_call",
         [] {
             return with(build(ebx()), ENTRY, {0x55, 0x8B, 0xEC, 0x5D, 0xC3});
         },
         ALREADY_DISINFECTED},
        {"ebx_entry_jumps_to_other_code",
         [] { return with(build(ebx()), ENTRY, pe::jmp_to(ENTRY, HOST)); }, ALREADY_DISINFECTED},
        // Unmapped entry point: the trace goes on at file offset 0.
        {"ebx_entry_outside_sections",
         [] {
             pe::PeImage img = build(ebx());
             img.entry_rva = 0x9000;
             img.mz = false;
             return with(img, 0, pe::call_to(0, VIRAL));
         },
         INFECTED},
        {"slot_byte_behind_jump", [] { return build(slot()); }, INFECTED},
        {"slot_frame_call", [] { return with(build(slot()), FRAME, pe::call_to(FRAME, HOST)); },
         ALREADY_DISINFECTED},
        {"slot_frame_call_mem", [] { return with(build(slot()), FRAME, pe::call_mem32(SLOT_VA)); },
         ALREADY_DISINFECTED},
        {"slot_frame_other_code", [] { return with(build(slot()), FRAME, {0x90}); },
         NOT_IDENTIFIED},
        // Unmapped frame_va gives up, even though offset 0 would have read as a call.
        {"slot_frame_unmapped",
         [] {
             Layout l = slot();
             l.frame_va = 0x00409000;
             pe::PeImage img = build(l);
             img.mz = false;
             return with(img, 0, pe::call_rel32(0));
         },
         NOT_IDENTIFIED},
        // pushad leads to a lea that is not the anchor.
        {"slot_other_lea",
         [] {
             Layout l = slot();
             l.call_target = OTHER;
             return with(build(l), OTHER, cat({pe::PUSHAD, pe::LEA_EBX_ESP10, pe::RET}));
         },
         NOT_IDENTIFIED},
        {"no_anchor", [] { return pe::make_clean(); }, NOT_IDENTIFIED},
    });
}

// Byte test fails; the slot address then decides through the second search. Its only other
// occurrence is the push operand in the second section, which ends the search.
Layout second_search() {
    Layout l = slot();
    l.byte_behind_jump = 0x90;
    return l;
}

pe::PeImage second_search_with(std::initializer_list<std::pair<uint32_t, Bytes>> pieces,
                               bool mz = true) {
    pe::PeImage img = build(second_search());
    img.mz = mz;
    for (const auto& [offset, code] : pieces) img.put(offset, code);
    return img;
}

TEST(Tracer, SecondSearch) {
    const Bytes jmp_slot = pe::jmp_mem32(SLOT_VA);
    const Bytes slot = pe::le32(SLOT_VA);
    run({
        {"outside_first_section", [] { return build(second_search()); }, NOT_IDENTIFIED},
        {"jmp_slot_in_first_section",
         [&] {
             return second_search_with({{DECOY, jmp_slot}});
         },
         INFECTED},
        {"jmp_slot_ends_at_section_end",
         [&] {
             return second_search_with({{TEXT_END - 6, jmp_slot}});
         },
         INFECTED},
        {"jmp_slot_crosses_section_end",
         [&] {
             return second_search_with({{TEXT_END - 5, jmp_slot}});
         },
         NOT_IDENTIFIED},
        // Slot bytes one into the section: FF 25 before it lies outside, so it is passed over.
        {"starts_before_section",
         [&] {
             return second_search_with({{pe::TEXT_RAW - 1, jmp_slot}});
         },
         NOT_IDENTIFIED},
        {"other_bytes_before_slot",
         [&] {
             return second_search_with({{DECOY, cat({{0xFF, 0x15}, slot})}});
         },
         NOT_IDENTIFIED},
        // A match at offset 0 reads as none and ends the search; one at offset 1 is skipped.
        {"slot_at_offset_0",
         [&] {
             return second_search_with({{0, slot}, {DECOY, jmp_slot}}, false);
         },
         NOT_IDENTIFIED},
        {"slot_at_offset_1",
         [&] {
             return second_search_with({{1, slot}, {DECOY, jmp_slot}}, false);
         },
         INFECTED},
    });
}

TEST(Tracer, GivingUpAHit) {
    std::vector<Case> cases;
    // Short conditional jumps end the trace in every state; each row also runs with an
    // ordinary two-byte instruction in its place, which must not.
    const std::map<TraceState, uint8_t> jcc = {{AT_ANCHOR, 0x70},      {EBP_CLEARED, 0x72},
                                               {FRAME_RECORDED, 0x74}, {SLOT_RECORDED, 0x77},
                                               {AT_HOST_ENTRY, 0x7A},  {IN_CALLED_CODE, 0x7C},
                                               {PUSHAD_SEEN, 0x7F}};
    for (const auto& [state, op] : jcc) {
        std::string s = std::to_string(state);
        Bytes j = {op, 0x00};
        Bytes mov = pe::MOV_EAX_EBX;
        // From AT_HOST_ENTRY on the ebx form has reached the host's code: given up, it is
        // disinfected.
        Verdict ebx_up = state >= AT_HOST_ENTRY ? ALREADY_DISINFECTED : NOT_IDENTIFIED;
        cases.push_back({"jcc_ebx_" + s, [=] { return build(ebx({{state, j}})); }, ebx_up});
        cases.push_back({"jcc_slot_" + s,
                         [=] {
                             return build(slot({{state, j}}));
                         },
                         NOT_IDENTIFIED});
        cases.push_back({"mov_ebx_" + s, [=] { return build(ebx({{state, mov}})); }, INFECTED});
        cases.push_back({"mov_slot_" + s, [=] { return build(slot({{state, mov}})); }, INFECTED});
        // Real instructions of many lengths, with rets inside their operands.
        cases.push_back({"mixed_ebx_" + s, [=] { return build(ebx({{state, MIXED}})); }, INFECTED});
        // Jumps over rets are followed in every state.
        cases.push_back({"jmp8_slot_" + s,
                         [=] {
                             return build(slot({{state, {0xEB, 0x02, 0xC3, 0xC3}}}));
                         },
                         INFECTED});
        cases.push_back({"jmp32_slot_" + s,
                         [=] {
                             return build(slot({{state, cat({pe::jmp_rel32(1), {0xC3}})}}));
                         },
                         INFECTED});
    }
    for (uint8_t op : {0x61, 0xC3, 0xCB, 0xCC, 0xCF}) {
        std::string s = std::to_string(op);
        cases.push_back({"end_0_" + s,
                         [=] {
                             return build(ebx({{AT_ANCHOR, {op}}}));
                         },
                         NOT_IDENTIFIED});
        cases.push_back({"end_5_" + s,
                         [=] {
                             return build(ebx({{AT_HOST_ENTRY, {op}}}));
                         },
                         ALREADY_DISINFECTED});
    }
    const struct {
        const char* name;
        TraceState state;
        Bytes code;
        Verdict expect;
    } patterns[] = {
        {"sub_ebp_ebp_in_1", EBP_CLEARED, pe::SUB_EBP_EBP, NOT_IDENTIFIED},
        {"sub_ebp_imm_in_2", FRAME_RECORDED, pe::sub_ebp_imm32(1), NOT_IDENTIFIED},
        {"sub_ebp_imm_in_3", SLOT_RECORDED, pe::sub_ebp_imm32(1), NOT_IDENTIFIED},
        {"push_mem_in_0", AT_ANCHOR, pe::push_mem32(SLOT_VA), NOT_IDENTIFIED},
        {"push_mem_in_1", EBP_CLEARED, pe::push_mem32(SLOT_VA), NOT_IDENTIFIED},
        {"push_ebx14_in_3", SLOT_RECORDED, pe::PUSH_EBX_14, NOT_IDENTIFIED},
        {"xchg_in_2", FRAME_RECORDED, pe::XCHG_EBX8_EBP, NOT_IDENTIFIED},
        {"call_in_0", AT_ANCHOR, pe::call_rel32(0), NOT_IDENTIFIED},
        {"call_in_6", IN_CALLED_CODE, pe::call_rel32(0), NOT_IDENTIFIED},
        {"pushad_in_0", AT_ANCHOR, pe::PUSHAD, NOT_IDENTIFIED},
        {"pushad_in_5", AT_HOST_ENTRY, pe::PUSHAD, NOT_IDENTIFIED},
        // Ordinary instructions where the tracer does not wait for them.
        {"sub_ebp_imm_in_0", AT_ANCHOR, pe::sub_ebp_imm32(1), INFECTED},
        {"sub_ebp_imm_in_5", AT_HOST_ENTRY, pe::sub_ebp_imm32(1), INFECTED},
        {"sub_ebp_imm_in_7", PUSHAD_SEEN, pe::sub_ebp_imm32(1), INFECTED},
        {"push_ebx10_in_2", FRAME_RECORDED, {0xFF, 0x73, 0x10}, INFECTED},
        {"jmp_to_self", AT_ANCHOR, pe::jmp_rel8(-2), NOT_IDENTIFIED},
    };
    for (const auto& p : patterns)
        cases.push_back({p.name, [p] { return build(slot({{p.state, p.code}})); }, p.expect});
    run(cases);
}

TEST(Tracer, StepLimitCountsEveryStep) {
    // The ebx form takes 7 steps before it examines the final lea: with 56 more it is
    // reached, with 57 the limit gives the hit up there, in PUSHAD_SEEN.
    run({
        {"steps_63",
         [] {
             return build(ebx({{EBP_CLEARED, Bytes(56, 0x90)}}));
         },
         INFECTED},
        {"steps_64",
         [] {
             return build(ebx({{EBP_CLEARED, Bytes(57, 0x90)}}));
         },
         ALREADY_DISINFECTED},
    });
}

TEST(Tracer, EarlierHits) {
    run({
        {"given_up_then_later_decides",
         [] {
             return with(build(ebx()), DECOY, cat({pe::LEA_EBX_ESP10, pe::RET}));
         },
         INFECTED},
        // A jump past the end of the file ends the whole check.
        {"jump_past_end_then_later",
         [] {
             return with(build(ebx()), DECOY, cat({pe::LEA_EBX_ESP10, pe::jmp_rel32(0x100000)}));
         },
         READ_ERROR},
        {"jump_wraps_below_zero",
         [] {
             return with(
                 build(ebx()), DECOY,
                 cat({pe::LEA_EBX_ESP10, pe::jmp_rel32(-static_cast<int32_t>(DECOY) - 20)}));
         },
         READ_ERROR},
        // The first deciding hit wins: this one is disinfected before the infected one.
        {"earlier_disinfected_wins",
         [] {
             pe::PeImage img = build(ebx());
             img.put(DECOY, cat({pe::viral_opening_slot(va(FRAME), SLOT_VA), pe::RET}));
             img.put(FRAME, pe::call_to(FRAME, HOST));
             return img;
         },
         ALREADY_DISINFECTED},
    });
}

}  // namespace
