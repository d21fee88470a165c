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

#include <cstring>

#include "analysis/image_file.h"
#include "analysis/marker.h"
#include "decoder/instruction_length.h"

namespace {

// What one trace has recognised so far.
struct Trace {
    uint32_t anchor;
    uint32_t base;  // file offset of the last load
    int32_t pos;    // index of the instruction under examination
    int32_t steps;
    TraceState state;
    uint32_t frame_va;
    uint32_t slot_va;
    uint32_t frame_offset;
    const uint8_t* view;  // the bytes at base
    bool looped = false;  // back where it was: it would run to the step limit
    bool moved = false;   // transferred since the load at the anchor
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

// The places one trace has been moved to, each with its state. Within one state nothing else of
// the trace changes, so coming back to a place in the state it had there is a loop that runs to
// the step limit. Marked by the trace's number, so that no trace clears the table.
struct Visits {
    static constexpr uint32_t SIZE = 256;  // a power of two, over 4 x the transfers of one trace
    struct Entry {
        uint64_t key;
        uint64_t trace;
    };
    Entry entries[SIZE] = {};
    uint64_t trace = 0;
};
static_assert(Visits::SIZE >= 2 * (TRACE_STEP_LIMIT + 2));

thread_local Visits visits;

// Whether the trace was at `to` in `state` before; notes it otherwise. Out of line: most hits
// never get here, and the trace's own loop stays small.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
bool visited(uint32_t to, TraceState state) {
    const uint64_t key = uint64_t{to} << 4 | static_cast<uint32_t>(state);
    for (uint32_t i = (to * 0x9E3779B1u ^ static_cast<uint32_t>(state)) >> 24;;
         i = (i + 1) & (Visits::SIZE - 1)) {
        Visits::Entry& e = visits.entries[i];
        if (e.trace != visits.trace) {
            e = Visits::Entry{key, visits.trace};
            return false;
        }
        if (e.key == key) return true;
    }
}

// Moves the trace to file offset `to` (any 32-bit value; past the end is a read error).
bool transfer(ImageFile& f, Trace& t, uint32_t to) {
    t.base = to;
    ++t.steps;
    t.pos = 0;
    // The load at the anchor is not noted, so that a hit without a jump costs nothing here: a
    // loop through the anchor is still caught, one transfer later.
    if (t.view != nullptr && !t.moved) {
        t.moved = true;
        ++visits.trace;
    }
    if (t.moved && visited(to, t.state)) {
        // The loop would come back here until the limit, through bytes already read.
        t.looped = true;
        return true;
    }
    t.view = load_view(f, to);
    return t.view != nullptr;
}

HitOutcome verdict(Verdict v) {
    return HitOutcome{v, false, 0};
}

// The slot form after the jump at frame_va has led back to the anchor: the infection is
// confirmed by the byte behind that jump, or else by the second search for a jmp [slot_va]
// inside the first section.
HitOutcome confirm_slot(ImageFile& f, const Trace& t) {
    const uint8_t* w = load_view(f, t.frame_offset);
    if (w == nullptr) return verdict(READ_ERROR);
    if (w[5] == t.slot_va >> 24) return verdict(INFECTED);
    // Without a first section there is nothing to look inside; entry 0 would be stale.
    if (f.section_count <= 0) return verdict(give_up(t));
    // Given up from here it is NO_VERDICT: slot_va is not 0 in this form.
    return HitOutcome{NO_VERDICT, true, t.slot_va};
}

// What one step of a trace did.
enum class Step {
    MOVED,   // the trace has moved on (a jump, or past an instruction it read)
    DECODE,  // the trace goes on past this instruction, by its length
    ENDED,   // the hit has its outcome
};

// The hit ends in `v`.
Step ended(HitOutcome* out, Verdict v) {
    *out = verdict(v);
    return Step::ENDED;
}

// The instructions that move the trace or end it: jumps, calls and returns, the pushad.
Step follow_flow(ImageFile& f, Trace& t, const uint8_t* p, uint32_t at, HitOutcome* out) {
    if (p[0] >= 0x70 && p[0] <= 0x7F) return ended(out, give_up(t));
    uint32_t to;
    switch (p[0]) {
        case 0x61:  // popad
        case 0xC3:  // ret
        case 0xCB:  // retf
        case 0xCC:  // int3
        case 0xCF:  // iret
            return ended(out, give_up(t));
        case 0xE8:
            if (t.state != AT_HOST_ENTRY) return ended(out, give_up(t));
            t.state = IN_CALLED_CODE;
            to = at + 5 + load_le32(p + 1);
            break;
        case 0xE9:
            to = at + 5 + load_le32(p + 1);
            break;
        case 0xEB:
            // A jump to itself (EB FE) comes back to this very step until the limit; the
            // reloads would give the bytes in hand, since this one is inside the file.
            if (p[1] == 0xFE) {
                t.steps = TRACE_STEP_LIMIT;
                return Step::MOVED;
            }
            to = at + 2 + static_cast<uint32_t>(static_cast<int8_t>(p[1]));
            break;
        case 0x60:
            if (t.state != IN_CALLED_CODE) return ended(out, give_up(t));
            t.state = PUSHAD_SEEN;
            return Step::DECODE;
        default:
            return Step::DECODE;
    }
    if (transfer(f, t, to)) return Step::MOVED;
    return ended(out, READ_ERROR);
}

// Past an instruction the trace has read itself, `length` bytes.
Step advance(Trace& t, int32_t length) {
    t.pos += length;
    ++t.steps;
    return Step::MOVED;
}

// The opening's instructions after the anchor, each in its turn: sub ebp, ebp; sub ebp, imm32
// (frame_va); the push (slot_va); the xchg.
Step read_opening(Trace& t, const uint8_t* p, HitOutcome* out) {
    TraceState from;  // the state the instruction must find
    if (p[0] == 0x2B && p[1] == 0xED)
        from = AT_ANCHOR;
    else if (p[0] == 0x81 && p[1] == 0xED)
        from = EBP_CLEARED;
    else if (p[0] == 0xFF && (p[1] == 0x35 || (p[1] == 0x73 && p[2] == 0x14)))
        from = FRAME_RECORDED;
    else if (p[0] == 0x87 && p[1] == 0x6B)
        from = SLOT_RECORDED;
    else
        return Step::DECODE;
    if (t.state != from) {
        // A second frame inside the opening is out of order; elsewhere it is plain code.
        if (from == EBP_CLEARED && !(frame_recorded(t.state) && !reached_host_entry(t.state)))
            return Step::DECODE;
        return ended(out, give_up(t));
    }
    switch (from) {
        case AT_ANCHOR:
            t.state = EBP_CLEARED;
            return Step::DECODE;
        case EBP_CLEARED:
            t.state = FRAME_RECORDED;
            t.frame_va = 0u - load_le32(p + 2);
            return advance(t, 6);
        case FRAME_RECORDED: {
            t.state = SLOT_RECORDED;
            const bool absolute = p[1] == 0x35;  // push dword [slot_va], else [ebx+0x14]
            t.slot_va = absolute ? load_le32(p + 2) : 0;
            return advance(t, absolute ? 6 : 3);
        }
        default:
            t.state = OPENING_SEEN;
            return Step::DECODE;
    }
}

// The opening is whole: on to the host's entry code, in the ebx form from the entry point, in
// the slot form through the jump at frame_va, which a disinfected file has made a call.
Step leave_opening(ImageFile& f, Trace& t, uint32_t entry_va, HitOutcome* out) {
    // The mapped transfers do not test for 0: an unmapped address traces from offset 0.
    uint32_t to;
    if (ebx_form(t)) {
        to = va_to_offset(f, entry_va);
    } else {
        t.frame_offset = va_to_offset(f, t.frame_va);
        if (t.frame_offset == 0) return ended(out, give_up(t));
        const uint8_t* w = load_view(f, t.frame_offset);
        if (w == nullptr) return ended(out, READ_ERROR);
        if (w[0] == 0xE8 || (w[0] == 0xFF && w[1] == 0x15)) return ended(out, ALREADY_DISINFECTED);
        if (w[0] != 0xE9) return ended(out, give_up(t));
        to = va_to_offset(f, t.frame_va + 5 + load_le32(w + 1));
    }
    t.state = AT_HOST_ENTRY;
    if (transfer(f, t, to)) return Step::MOVED;
    return ended(out, READ_ERROR);
}

// Back at a pushad and the anchor behind it, from the host's entry code.
HitOutcome final_tests(ImageFile& f, Trace& t, uint32_t at) {
    t.state = FINAL_TESTS;
    if (ebx_form(t)) return verdict(INFECTED);
    if (at != t.anchor) return verdict(give_up(t));
    return confirm_slot(f, t);
}

HitOutcome run_trace(ImageFile& f, Trace& t, uint32_t entry_va) {
    if (!transfer(f, t, t.anchor)) return verdict(READ_ERROR);
    t.steps = 0;
    HitOutcome out{};
    for (;;) {
        if (t.steps >= TRACE_STEP_LIMIT || t.looped) return verdict(give_up(t));
        const uint8_t* p = t.view + t.pos;
        const uint32_t at = t.base + static_cast<uint32_t>(t.pos);
        Step step = follow_flow(f, t, p, at, &out);
        if (step == Step::DECODE) step = read_opening(t, p, &out);
        if (step == Step::DECODE && t.state == OPENING_SEEN)
            step = leave_opening(f, t, entry_va, &out);
        if (step == Step::DECODE && t.state == PUSHAD_SEEN && load_le32(p) == ANCHOR_DWORD)
            return final_tests(f, t, at);
        if (step == Step::ENDED) return out;
        if (step == Step::DECODE) advance(t, instruction_length(p, MODE_CODE32));
    }
}

// ---- The second search ----

constexpr int8_t SLOT_OPEN = -1;
constexpr uint32_t TABLE_SIZE = 2 * SLOT_BATCH;  // a power of two, at most half full

uint32_t slot_hash(uint32_t value) {
    return (value * 0x9E3779B1u) >> 15;  // 17 bits: TABLE_SIZE entries
}
static_assert(TABLE_SIZE == 1u << 17);

SlotEntry* slot_find(SlotSearch& s, uint32_t value) {
    if (s.table.empty()) return nullptr;
    for (uint32_t i = slot_hash(value);; i = (i + 1) & (TABLE_SIZE - 1)) {
        SlotEntry& e = s.table[i];
        if (!e.used) return nullptr;
        if (e.value == value) return &e;
    }
}

SlotEntry& slot_insert(SlotSearch& s, uint32_t value) {
    if (s.table.empty()) s.table.assign(TABLE_SIZE, SlotEntry{0, SLOT_OPEN, false});
    uint32_t i = slot_hash(value);
    while (s.table[i].used) i = (i + 1) & (TABLE_SIZE - 1);
    s.table[i] = SlotEntry{value, SLOT_OPEN, true};
    ++s.count;
    return s.table[i];
}

// One pass over the file that answers every open value in the table.
void slot_pass(ImageFile& f, SlotSearch& s) {
    constexpr uint32_t CHUNK = WINDOW_SIZE;
    ++f.work.passes;
    // Values by their low 16 bits, so that most positions need no look-up.
    std::vector<uint64_t> filter(65536 / 64, 0);
    uint32_t open = 0;
    for (const SlotEntry& e : s.table) {
        if (!e.used || e.answer != SLOT_OPEN) continue;
        filter[(e.value & 0xFFFF) >> 6] |= uint64_t{1} << (e.value & 63);
        ++open;
    }
    if (!s.buffer) s.buffer.reset(new uint8_t[CHUNK + 8]);
    uint8_t* b = s.buffer.get();
    const SectionSpan first = f.sections[0];
    const uint32_t size = f.source.size;

    uint32_t base = 0;  // file offset of b[0]
    uint32_t have = 0;  // bytes valid in b
    uint32_t q = 0;     // next candidate
    uint32_t next = 0;  // next byte to read
    while (open > 0 && size >= 4 && q <= size - 4) {
        // Keep the two bytes before the next candidate (an FF 25 there) and its own.
        const uint32_t keep_from = q >= 2 ? q - 2 : q;
        const uint32_t drop = keep_from - base;
        std::memmove(b, b + drop, have - drop);
        have -= drop;
        base = keep_from;
        uint32_t want = CHUNK;
        if (size - next < want) want = size - next;
        const int32_t got = image_read_at(f, next, b + have, want);
        if (got <= 0) break;  // the rest reads as the end of the file
        have += static_cast<uint32_t>(got);
        next += static_cast<uint32_t>(got);
        if (base + have < q + 4) continue;
        const uint32_t last = base + have - 4;
        for (; q <= last && open > 0; ++q) {
            const uint8_t* c = b + (q - base);
            const uint32_t v = load_le32(c);
            if ((filter[(v & 0xFFFF) >> 6] >> (v & 63) & 1) == 0) continue;
            SlotEntry* e = slot_find(s, v);
            if (e == nullptr || e->answer != SLOT_OPEN) continue;
            // find_dword reports an occurrence at offset 0 as none, which ends the search.
            if (q == 0) {
                e->answer = NO_VERDICT;
            } else if (q < 2 || q - 2 < first.raw_start) {
                continue;
            } else if (q + 4 > first.raw_end) {
                e->answer = NOT_IDENTIFIED;
            } else if (c[-2] == 0xFF && c[-1] == 0x25) {
                e->answer = INFECTED;
            } else {
                continue;
            }
            --open;
        }
    }
    for (SlotEntry& e : s.table)
        if (e.used && e.answer == SLOT_OPEN) e.answer = NO_VERDICT;
}

}  // namespace

HitOutcome trace_hit(ImageFile& f, uint32_t anchor, uint32_t entry_va) {
    Trace t{anchor, anchor, 0, 0, AT_ANCHOR, 0, 0, 0, nullptr};
    HitOutcome o = run_trace(f, t, entry_va);
    f.work.steps += static_cast<uint64_t>(t.steps) + 1;
    ++f.work.hits;
    return o;
}

Verdict slot_search_finish(ImageFile& f, SlotSearch& s) {
    if (s.waiting.empty()) return NO_VERDICT;
    slot_pass(f, s);
    Verdict v = NO_VERDICT;
    for (uint32_t value : s.waiting) {
        v = static_cast<Verdict>(slot_find(s, value)->answer);
        if (v != NO_VERDICT) break;
    }
    s.waiting.clear();
    if (s.count > SLOT_BATCH / 2) {
        s.table.assign(TABLE_SIZE, SlotEntry{0, SLOT_OPEN, false});
        s.count = 0;
    }
    return v;
}

Verdict slot_search_add(ImageFile& f, SlotSearch& s, uint32_t slot_va) {
    SlotEntry* e = slot_find(s, slot_va);
    if (e != nullptr && e->answer != SLOT_OPEN) {
        const Verdict answer = static_cast<Verdict>(e->answer);
        if (answer == NO_VERDICT) return NO_VERDICT;
        // The hits waiting before this one come first.
        const Verdict earlier = slot_search_finish(f, s);
        return earlier != NO_VERDICT ? earlier : answer;
    }
    if (s.waiting.size() == SLOT_BATCH || (e == nullptr && s.count == SLOT_BATCH)) {
        const Verdict earlier = slot_search_finish(f, s);
        if (earlier != NO_VERDICT) return earlier;
        // The table has room now, and may hold this value's answer.
        return slot_search_add(f, s, slot_va);
    }
    if (e == nullptr) slot_insert(s, slot_va);
    s.waiting.push_back(slot_va);
    return NO_VERDICT;
}
