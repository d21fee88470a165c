#include "analysis/examine.h"

#include <algorithm>
#include <cstring>

#include "analysis/marker.h"
#include "analysis/tracer.h"

namespace {

// The fields of a PE image that the check reads; all little-endian, offsets in bytes.
//
// The DOS header, at file offset 0, is read as its first IMAGE_HEAD_SIZE bytes. An infected
// file carries INFECTION_MARKER in it, and e_lfanew gives the file offset of the PE header. The
// PE header starts with PE_SIGNATURE; its file header holds the section count, and its
// optional header the entry point and the image base. The section table is always taken to
// follow a 224-byte PE32 optional header, one SECTION_HEADER_SIZE entry a section.
constexpr uint32_t DOS_E_LFANEW = 0x3C;  // uint32: file offset of the PE header

constexpr uint32_t PE_SIGNATURE = 0x00004550;  // "PE\0\0", at the PE header's start
constexpr uint32_t PE_SECTION_COUNT = 0x06;    // int16: NumberOfSections
constexpr uint32_t PE_ENTRY_POINT = 0x28;      // uint32: AddressOfEntryPoint, an RVA
constexpr uint32_t PE_IMAGE_BASE = 0x34;       // uint32: ImageBase
constexpr uint32_t PE_SECTION_TABLE = 0xF8;    // the first section header

constexpr uint32_t SECTION_HEADER_SIZE = 40;
constexpr uint32_t SECTION_VIRTUAL_SIZE = 0x08;     // uint32: VirtualSize
constexpr uint32_t SECTION_VIRTUAL_ADDRESS = 0x0C;  // uint32: VirtualAddress, an RVA
constexpr uint32_t SECTION_RAW_SIZE = 0x10;         // uint32: SizeOfRawData
constexpr uint32_t SECTION_RAW_OFFSET = 0x14;       // uint32: PointerToRawData

// Hits in ascending order; the first with a verdict decides. Hits that wait for the second
// search come before any later hit's verdict.
Verdict search_anchors(ImageFile& f, uint32_t entry_va) {
    SlotSearch slots;
    DwordScan scan = dword_scan(f.window, 0, ANCHOR_DWORD);
    for (;;) {
        const uint32_t hit = dword_scan_next(f, scan);
        Verdict v = NOT_IDENTIFIED;  // when the hits run out
        if (hit != 0) {
            const HitOutcome o = trace_hit(f, hit, entry_va);
            if (o.awaits_slot) {
                v = slot_search_add(f, slots, o.slot_va);
                if (v != NO_VERDICT) return v;
                continue;
            }
            if (o.verdict == NO_VERDICT) continue;
            v = o.verdict;
        }
        const Verdict earlier = slot_search_finish(f, slots);
        return earlier != NO_VERDICT ? earlier : v;
    }
}

}  // namespace

Verdict examine_source(ImageFile& f, const ByteSource& source, const ExamineOptions& options) {
    image_begin(f, source);
    f.head_length = 0;
    if (source.size < IMAGE_HEAD_SIZE) return NO_VERDICT;

    // The container probes' heads come with the header, in the same read.
    uint32_t want = IMAGE_HEAD_SIZE;
    if (options.file_head != 0 && source.kind == SOURCE_FILE)
        want = std::min<uint32_t>(source.size, options.file_head);
    if (options.head != 0) want = std::min<uint32_t>(source.size, options.head);
    const int32_t got = image_read_at(f, 0, f.window, want);
    if (got < static_cast<int32_t>(IMAGE_HEAD_SIZE)) return READ_ERROR;
    f.head_length = static_cast<uint32_t>(got);
    f.unmarked = load_le32(f.window + MARKER_OFFSET) != INFECTION_MARKER;
    if (!options.ignore_sig && f.unmarked) return NO_VERDICT;
    f.head_length = 0;  // the window is read over from here

    if (read_window(f, load_le32(f.window + DOS_E_LFANEW)) == 0) return READ_ERROR;
    const uint8_t* pe = f.window;
    if (load_le32(pe) != PE_SIGNATURE) return UNRECOGNIZED_FORMAT;

    // A table that runs past the loaded bytes reads as zeros; past 256 entries it is cut.
    int16_t count = static_cast<int16_t>(load_le16(pe + PE_SECTION_COUNT));
    f.section_count = count > MAX_SECTIONS ? MAX_SECTIONS : count;
    const uint32_t image_base = load_le32(pe + PE_IMAGE_BASE);
    for (int i = 0; i < f.section_count; ++i) {
        const uint8_t* s = pe + PE_SECTION_TABLE + SECTION_HEADER_SIZE * static_cast<uint32_t>(i);
        SectionSpan& span = f.sections[i];
        span.va_start = image_base + load_le32(s + SECTION_VIRTUAL_ADDRESS);
        span.va_end = span.va_start + load_le32(s + SECTION_VIRTUAL_SIZE);
        span.raw_start = load_le32(s + SECTION_RAW_OFFSET);
        span.raw_end = span.raw_start + load_le32(s + SECTION_RAW_SIZE);
    }
    return search_anchors(f, image_base + load_le32(pe + PE_ENTRY_POINT));
}

const char* examined_detail(const ImageFile& f, Verdict v, bool* unmarked_past_end) {
    *unmarked_past_end = false;
    if (v != READ_ERROR) return nullptr;
    if (f.read_errno != 0) return std::strerror(f.read_errno);
    // An unmarked file examined at all was examined under -IgnoreSig.
    *unmarked_past_end = f.unmarked;
    return "the bytes it names lie past its end";
}
