// The file check done the plain way, as the reference for the product's bounded one (as
// plain_matcher.h is for the matcher): every load fills the 16 KB window afresh, the anchor
// search starts over from one byte past each hit, and each hit of the slot form searches the
// whole file for its slot, one occurrence at a time, reading two bytes before each. Its work
// grows with the square of the size on some files, so the tests give it small ones.
//
// It works on the file's bytes in memory and reads check_options.ignore_sig. Header-only,
// for the tests and the check_file fuzzer.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "analysis/image_file.h"
#include "analysis/marker.h"
#include "analysis/tracer.h"
#include "check/check_file.h"
#include "decoder/instruction_length.h"
#include "output/report.h"

namespace reference {

// Holds a reference to the file's bytes, so the vector must outlive it. The single window is
// shared by the header parse, the trace and the slot confirmation, and each load replaces what it
// held.
struct Image {
    const std::vector<uint8_t>& file;
    uint8_t window[WINDOW_SIZE];
    int16_t section_count;
    SectionSpan sections[MAX_SECTIONS];

    uint32_t size() const { return static_cast<uint32_t>(file.size()); }
};

// Returns the number of bytes loaded. At or past the end it returns 0 and leaves the old window in
// place, so callers must test the result. A short load is zero-filled, so decoding near the end
// sees zeros and not stale bytes.
inline uint32_t read_window(Image& f, uint32_t offset) {
    if (offset >= f.size()) return 0;
    const uint32_t n = f.size() - offset < WINDOW_SIZE ? f.size() - offset : WINDOW_SIZE;
    std::memcpy(f.window, f.file.data() + offset, n);
    std::memset(f.window + n, 0, WINDOW_SIZE - n);
    return n;
}

// 0 for a match at offset 0, as for none.
inline uint32_t find_dword(const Image& f, uint32_t offset, uint32_t value) {
    // The 64-bit index keeps i + 4 from wrapping: from 0xFFFFFFFF it gives 0x100000003 and the
    // loop ends at once, where 32 bits would give 3 and read far outside the file.
    for (uint64_t i = offset; i + 4 <= f.size(); ++i)
        if (load_le32(f.file.data() + i) == value) return static_cast<uint32_t>(i);
    return 0;
}

// The first containing section in table order wins, and raw_end is not consulted. With va_start
// 0x1000 and raw_start 0x400, va 0x1FFF gives 0x13FF. An unmapped address gives 0, which the
// callers treat differently: the frame lookup gives the hit up, the entry point lookup goes on at
// file offset 0.
inline uint32_t va_to_offset(const Image& f, uint32_t va) {
    for (int i = 0; i < f.section_count && i < MAX_SECTIONS; ++i) {
        const SectionSpan& s = f.sections[i];
        if (s.va_start <= va && va < s.va_end) return s.raw_start + (va - s.va_start);
    }
    return 0;
}

// base is the file offset of window[0] and pos the place inside the window, so base + pos is the
// file offset of the current instruction. States are compared with < and >=, so their numeric
// order matters. A slot_va of 0 selects the ebx form.
struct Trace {
    uint32_t anchor, base;
    int32_t pos, steps;
    int state;
    uint32_t frame_va, slot_va, frame_offset;
};

// NO_VERDICT sends check_bytes on to the next anchor, while ALREADY_DISINFECTED ends the whole
// check.
inline Verdict give_up(const Trace& t) {
    return t.state >= AT_HOST_ENTRY && t.slot_va == 0 ? ALREADY_DISINFECTED : NO_VERDICT;
}

// Fails when the target is at or past the end of the file, which callers turn into READ_ERROR.
// Targets are computed modulo 2^32, so a backward displacement simply wraps.
inline bool transfer(Image& f, Trace& t, uint32_t to) {
    t.base = to;
    ++t.steps;
    t.pos = 0;
    return read_window(f, to) != 0;
}

inline Verdict confirm_slot(Image& f, const Trace& t) {
    if (read_window(f, t.frame_offset) == 0) return READ_ERROR;
    // The byte just behind the 5-byte jump at the frame is compared with the top byte of the slot
    // address; only a mismatch needs the search below.
    if (f.window[5] == t.slot_va >> 24) return INFECTED;
    if (f.section_count <= 0) return give_up(t);
    const SectionSpan first = f.sections[0];
    for (uint32_t from = 0;;) {
        uint32_t q = find_dword(f, from, t.slot_va);
        if (q == 0) return give_up(t);
        from = q + 1;
        // The two opcode bytes must lie in the first section as well: with raw_start 0x400, a slot
        // found at 0x401 is passed over. Testing q < 2 first keeps q - 2 from wrapping.
        if (q < 2 || q - 2 < first.raw_start) continue;
        if (q + 4 > first.raw_end) return NOT_IDENTIFIED;
        if (f.file[q - 2] == 0xFF && f.file[q - 1] == 0x25) return INFECTED;
    }
}

inline Verdict trace_hit(Image& f, uint32_t anchor, uint32_t entry_va) {
    Trace t{anchor, anchor, 0, 0, AT_ANCHOR, 0, 0, 0};
    const uint8_t* w = f.window;
    if (read_window(f, anchor) == 0) return READ_ERROR;
    for (;;) {
        // Bounds loops in the traced code, such as a jump to itself, because jumps count as steps
        // too.
        if (t.steps >= TRACE_STEP_LIMIT) return give_up(t);
        const uint8_t* p = w + t.pos;
        const uint32_t at = t.base + static_cast<uint32_t>(t.pos);
        if (p[0] >= 0x70 && p[0] <= 0x7F) return give_up(t);
        switch (p[0]) {
            case 0x61:
            case 0xC3:
            case 0xCB:
            case 0xCC:
            case 0xCF:
                return give_up(t);
            case 0xE8:
                if (t.state != AT_HOST_ENTRY) return give_up(t);
                t.state = IN_CALLED_CODE;
                // The displacement counts from the end of the 5-byte call: at 0x200 with
                // displacement 0xFB the target is 0x300.
                if (!transfer(f, t, at + 5 + load_le32(p + 1))) return READ_ERROR;
                continue;
            case 0xE9:
                if (!transfer(f, t, at + 5 + load_le32(p + 1))) return READ_ERROR;
                continue;
            case 0xEB:
                if (!transfer(f, t, at + 2 + static_cast<uint32_t>(static_cast<int8_t>(p[1]))))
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
        // No continue here: the OPENING_SEEN block below acts in the same pass, so the bytes after
        // this instruction are never examined.
        if (p[0] == 0x87 && p[1] == 0x6B) {
            if (t.state != SLOT_RECORDED) return give_up(t);
            t.state = OPENING_SEEN;
        } else if (p[0] == 0x2B && p[1] == 0xED) {
            if (t.state != AT_ANCHOR) return give_up(t);
            t.state = EBP_CLEARED;
        } else if (p[0] == 0x81 && p[1] == 0xED) {
            if (t.state == EBP_CLEARED) {
                t.state = FRAME_RECORDED;
                // ebp was just cleared, so subtracting the operand leaves its negation: 0xFFBFF000
                // gives frame_va 0x00401000.
                t.frame_va = 0u - load_le32(p + 2);
                t.pos += 6;
                ++t.steps;
                continue;
            }
            if (t.state >= FRAME_RECORDED && t.state < AT_HOST_ENTRY) return give_up(t);
        }
        if (t.state == OPENING_SEEN) {
            if (t.slot_va == 0) {
                t.state = AT_HOST_ENTRY;
                if (!transfer(f, t, va_to_offset(f, entry_va))) return READ_ERROR;
                continue;
            }
            t.frame_offset = va_to_offset(f, t.frame_va);
            if (t.frame_offset == 0) return give_up(t);
            if (read_window(f, t.frame_offset) == 0) return READ_ERROR;
            // w is the window itself, so it now shows the code at the frame, and p no longer
            // points at the traced instruction.
            if (w[0] == 0xE8 || (w[0] == 0xFF && w[1] == 0x15)) return ALREADY_DISINFECTED;
            if (w[0] != 0xE9) return give_up(t);
            t.state = AT_HOST_ENTRY;
            if (!transfer(f, t, va_to_offset(f, t.frame_va + 5 + load_le32(w + 1))))
                return READ_ERROR;
            continue;
        }
        if (t.state == PUSHAD_SEEN && load_le32(p) == ANCHOR_DWORD) {
            t.state = FINAL_TESTS;
            if (t.slot_va == 0) return INFECTED;
            // The slot form must come back to the very anchor the trace began at; the ebx form
            // accepts any matching lea after the pushad.
            if (at != t.anchor) return give_up(t);
            return confirm_slot(f, t);
        }
        t.pos += instruction_length(p, MODE_CODE32);
        ++t.steps;
    }
}

// The verdict check_file gives a file of these bytes; NO_VERDICT when it prints nothing.
inline Verdict check_bytes(const std::vector<uint8_t>& file) {
    Image f{file, {}, 0, {}};
    if (f.size() < 64) return NO_VERDICT;
    std::memcpy(f.window, file.data(), 64);
    if (!check_options.ignore_sig && load_le32(f.window + 0x1C) != INFECTION_MARKER)
        return NO_VERDICT;
    if (read_window(f, load_le32(f.window + 0x3C)) == 0) return READ_ERROR;
    const uint8_t* pe = f.window;
    if (load_le32(pe) != 0x00004550) return UNRECOGNIZED_FORMAT;
    // Read as signed, so a declared 0x8000 becomes -32768: no section is loaded and every address
    // lookup returns 0.
    const int16_t count = static_cast<int16_t>(load_le16(pe + 6));
    f.section_count = count > MAX_SECTIONS ? MAX_SECTIONS : count;
    const uint32_t image_base = load_le32(pe + 0x34);
    for (int i = 0; i < f.section_count; ++i) {
        // The table is taken to start 0xF8 bytes into the header. Even 256 entries end at 0xF8 +
        // 40 * 256 = 10488, inside the 16 KB window, and entries cut off by the end of the file
        // read as zeros.
        const uint8_t* s = pe + 0xF8 + 40 * static_cast<uint32_t>(i);
        SectionSpan& span = f.sections[i];
        span.va_start = image_base + load_le32(s + 0x0C);
        span.va_end = span.va_start + load_le32(s + 0x08);
        span.raw_start = load_le32(s + 0x14);
        span.raw_end = span.raw_start + load_le32(s + 0x10);
    }
    // Last use of the header: tracing reloads the window that pe points into, so header fields
    // must be read before the loop.
    const uint32_t entry_va = image_base + load_le32(pe + 0x28);
    for (uint32_t from = 0;;) {
        const uint32_t hit = find_dword(f, from, ANCHOR_DWORD);
        if (hit == 0) return NOT_IDENTIFIED;
        const Verdict v = trace_hit(f, hit, entry_va);
        if (v != NO_VERDICT) return v;
        // Advancing by one byte lets overlapping matches be found. The first hit with a verdict
        // decides, even if a later one would differ.
        from = hit + 1;
    }
}

}  // namespace reference
