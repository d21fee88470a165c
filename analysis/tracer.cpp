// The viral code comes in two forms, told apart by its push. From the anchor the trace
// recognises the opening up to the xchg, stepping over other instructions and following
// jumps; then it goes to the host's entry code and follows the call there back to a pushad
// and a lea ebx, [esp+0x10].
//
// The ebx form: the image's entry point calls the viral code.
//
//     entry:     call viral               ; E8 r32
//                ...                      ; the host's code
//     viral:     pushad                   ; 60
//                lea ebx, [esp+0x10]      ; 8D 5C 24 10, the anchor
//                sub ebp, ebp             ; 2B ED
//                sub ebp, -frame_va       ; 81 ED i32
//                push dword [ebx+0x14]    ; FF 73 14, slot_va = 0
//                xchg [ebx+d8], ebp       ; 87 6B d8
//
// Any lea ebx, [esp+0x10] behind the pushad confirms it. Disinfected, the entry point no
// longer leads there: a trace given up after reaching it says so.
//
// The slot form: a jump at frame_va leads to host code that calls the viral code.
//
//     frame_va:  jmp host                 ; E9 r32
//                db slot_va >> 24         ; or else, in the first section: jmp dword [slot_va]
//     host:      call viral               ; E8 r32
//     viral:     pushad                   ; 60
//                lea ebx, [esp+0x10]      ; 8D 5C 24 10, the anchor
//                sub ebp, ebp             ; 2B ED
//                sub ebp, -frame_va       ; 81 ED i32
//                push dword [slot_va]     ; FF 35 i32
//                xchg [ebx+d8], ebp       ; 87 6B d8
//
// The lea behind the pushad must be this anchor, and the byte behind the jump (or the
// jmp dword [slot_va], FF 25 i32) confirms it. Disinfected, frame_va holds a call (E8 r32 or
// FF 15 i32) instead of the jump.
#include "analysis/tracer.h"

#include "analysis/file_check.h"
#include "analysis/image_file.h"
#include "decoder/instruction_length.h"

namespace {

// What one trace has recognised so far.
struct Trace {
    uint32_t anchor;
    uint32_t base;  // file offset at which the window was last loaded
    int32_t pos;    // index of the instruction under examination
    int32_t steps;
    TraceState state;
    uint32_t frame_va;
    uint32_t slot_va;
    uint32_t frame_offset;
};

bool frame_recorded(TraceState s) {
    return s >= FRAME_RECORDED;
}
bool reached_host_entry(TraceState s) {
    return s >= AT_HOST_ENTRY;
}

// The push of the ebx form leaves slot_va 0; so does a push dword [0], traced the same way.
bool ebx_form(const Trace& t) {
    return t.slot_va == 0;
}

// A hit that ends without a verdict of its own. Having reached the host's entry code in the
// ebx form means the viral code is there but the entry no longer leads into it.
Verdict give_up(const Trace& t) {
    return reached_host_entry(t.state) && ebx_form(t) ? ALREADY_DISINFECTED : NO_VERDICT;
}

// Moves the trace to file offset `to` (any 32-bit value; past the end is a read error).
bool transfer(Trace& t, uint32_t to) {
    t.base = to;
    ++t.steps;
    t.pos = 0;
    return read_window(to) != 0;
}

// The slot form after the jump at frame_va has led back to the anchor: the infection is
// confirmed by the byte behind that jump, or by a jmp [slot_va] inside the first section.
Verdict confirm_slot(const Trace& t) {
    ImageFile& f = image_file;
    if (read_window(t.frame_offset) == 0) return READ_ERROR;
    if (f.window[5] == t.slot_va >> 24) return INFECTED;
    // Without a first section there is nothing to look inside; entry 0 would be stale.
    if (f.section_count <= 0) return give_up(t);
    const SectionSpan first = f.sections[0];
    for (uint32_t from = 0;;) {
        uint32_t q = find_dword(from, t.slot_va);
        if (q == 0) return give_up(t);
        from = q + 1;
        if (q < 2 || q - 2 < first.raw_start) continue;
        if (q + 4 > first.raw_end) return NOT_IDENTIFIED;
        if (file_seek(f.handle, q - 2, FILE_BEGIN_ORIGIN) < 0) return READ_ERROR;
        if (file_read(f.handle, f.window, 2) != 2) return READ_ERROR;
        if (f.window[0] == 0xFF && f.window[1] == 0x25) return INFECTED;
    }
}

}  // namespace

Verdict trace_hit(uint32_t anchor, uint32_t entry_va) {
    Trace t{anchor, anchor, 0, 0, AT_ANCHOR, 0, 0, 0};
    const uint8_t* w = image_file.window;
    if (read_window(anchor) == 0) return READ_ERROR;
    for (;;) {
        if (t.steps >= TRACE_STEP_LIMIT) return give_up(t);
        const uint8_t* p = w + t.pos;
        const uint32_t at = t.base + static_cast<uint32_t>(t.pos);
        if (p[0] >= 0x70 && p[0] <= 0x7F) return give_up(t);

        switch (p[0]) {
            case 0x61:  // popad
            case 0xC3:  // ret
            case 0xCB:  // retf
            case 0xCC:  // int3
            case 0xCF:  // iret
                return give_up(t);
            case 0xE8:
                if (t.state != AT_HOST_ENTRY) return give_up(t);
                t.state = IN_CALLED_CODE;
                if (!transfer(t, at + 5 + load_le32(p + 1))) return READ_ERROR;
                continue;
            case 0xE9:
                if (!transfer(t, at + 5 + load_le32(p + 1))) return READ_ERROR;
                continue;
            case 0xEB:
                if (!transfer(t, at + 2 + static_cast<uint32_t>(static_cast<int8_t>(p[1]))))
                    return READ_ERROR;
                continue;
            case 0x60:
                if (t.state != IN_CALLED_CODE) return give_up(t);
                t.state = PUSHAD_SEEN;
                break;
            default:
                break;
        }

        if (p[0] == 0xFF && p[1] == 0x73 && p[2] == 0x14) {
            if (t.state != FRAME_RECORDED) return give_up(t);
            t.state = SLOT_RECORDED;
            t.slot_va = 0;
            t.pos += 3;
            ++t.steps;
            continue;
        }
        if (p[0] == 0xFF && p[1] == 0x35) {
            if (t.state != FRAME_RECORDED) return give_up(t);
            t.state = SLOT_RECORDED;
            t.slot_va = load_le32(p + 2);
            t.pos += 6;
            ++t.steps;
            continue;
        }
        if (p[0] == 0x87 && p[1] == 0x6B) {
            if (t.state != SLOT_RECORDED) return give_up(t);
            t.state = OPENING_SEEN;
        } else if (p[0] == 0x2B && p[1] == 0xED) {
            if (t.state != AT_ANCHOR) return give_up(t);
            t.state = EBP_CLEARED;
        } else if (p[0] == 0x81 && p[1] == 0xED) {
            if (t.state == EBP_CLEARED) {
                t.state = FRAME_RECORDED;
                t.frame_va = 0u - load_le32(p + 2);
                t.pos += 6;
                ++t.steps;
                continue;
            }
            // A second frame inside the opening is out of order; elsewhere it is plain code.
            if (frame_recorded(t.state) && !reached_host_entry(t.state)) return give_up(t);
        }

        if (t.state == OPENING_SEEN) {
            // The mapped transfers do not test for 0: an unmapped address traces from offset 0.
            if (ebx_form(t)) {
                t.state = AT_HOST_ENTRY;
                if (!transfer(t, va_to_offset(entry_va))) return READ_ERROR;
                continue;
            }
            t.frame_offset = va_to_offset(t.frame_va);
            if (t.frame_offset == 0) return give_up(t);
            if (read_window(t.frame_offset) == 0) return READ_ERROR;
            if (w[0] == 0xE8 || (w[0] == 0xFF && w[1] == 0x15)) return ALREADY_DISINFECTED;
            if (w[0] != 0xE9) return give_up(t);
            t.state = AT_HOST_ENTRY;
            if (!transfer(t, va_to_offset(t.frame_va + 5 + load_le32(w + 1)))) return READ_ERROR;
            continue;
        }
        if (t.state == PUSHAD_SEEN && load_le32(p) == ANCHOR_DWORD) {
            t.state = FINAL_TESTS;
            if (ebx_form(t)) return INFECTED;
            if (at != t.anchor) return give_up(t);
            return confirm_slot(t);
        }
        t.pos += instruction_length(p, MODE_CODE32);
        ++t.steps;
    }
}
