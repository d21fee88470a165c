/*
 * Turns a description of a PE32 file (header settings, sections, placed pieces of code) into
 * bytes, and composes the small x86 programs the scanner is tested on. The make_* functions fill
 * in a PeImage with encoded instructions; nothing is laid out until build() writes the headers and
 * then copies the pieces over them in the order they were put. A later piece therefore wins where
 * two overlap, and several variants are made by patching another image that way. build_loaded()
 * rearranges the built file by virtual address, and the write functions put an image on disk.
 */
#include "tests/support/pe_builder.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace pe {

namespace {

// Stores the low 16 bits of v, low byte first, and drops the rest. The buffer must already reach
// at + 2, as nothing here grows it.
void set16(Bytes& b, uint32_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void set32(Bytes& b, uint32_t at, uint32_t v) {
    set16(b, at, v & 0xFFFF);
    set16(b, at + 2, v >> 16);
}

// Rounds v up to a multiple of a, which must not be zero: 0x1F0 with 0x200 gives 0x3EF / 0x200 *
// 0x200 = 0x200, and 0x200 itself stays 0x200.
uint32_t align_up(uint32_t v, uint32_t a) {
    return (v + a - 1) / a * a;
}

// These offsets count from the PE signature at e_lfanew, not from the start of the file.
constexpr uint32_t FILE_HEADER = 4;           // behind the signature
constexpr uint32_t OPTIONAL_HEADER = 4 + 20;  // behind the file header
// 96 bytes of PE32 fields and 16 data directories of 8 bytes each.
constexpr uint32_t OPTIONAL_HEADER_SIZE = 224;
constexpr uint32_t SECTION_TABLE = OPTIONAL_HEADER + OPTIONAL_HEADER_SIZE;  // 0xF8
constexpr uint32_t SECTION_HEADER_SIZE = 40;

}  // namespace

void PeImage::put(uint32_t offset, const Bytes& code) {
    placed.push_back({offset, code});
}

// Takes an address that includes image_base. Only bytes backed by raw data have an offset, so an
// address in the part of a section beyond raw_size throws, even if virtual_size covers it.
uint32_t PeImage::offset_of(uint32_t va) const {
    for (const Section& s : sections) {
        uint32_t start = image_base + s.virtual_address;
        if (va >= start && va - start < s.raw_size) return s.raw_offset + (va - start);
    }
    throw std::out_of_range("address outside every section's raw data");
}

// The inverse of offset_of for bytes in a section; header offsets belong to no section and throw.
uint32_t PeImage::va_of(uint32_t offset) const {
    for (const Section& s : sections) {
        if (offset >= s.raw_offset && offset - s.raw_offset < s.raw_size)
            return image_base + s.virtual_address + (offset - s.raw_offset);
    }
    throw std::out_of_range("offset outside every section's raw data");
}

uint32_t PeImage::put_va(uint32_t va, const Bytes& code) {
    uint32_t offset = offset_of(va);
    put(offset, code);
    return offset;
}

// Headers keep their file offsets and each section's raw data moves to its virtual address, with
// zeros in the gaps. The result ends with the last raw byte, so a larger virtual_size adds no
// tail. Without sections, first_raw stays at the file's size and the whole file is copied as it
// is.
Bytes PeImage::build_loaded() const {
    const Bytes file = build();
    uint32_t first_raw = static_cast<uint32_t>(file.size()), end = 0;
    for (const Section& s : sections) {
        first_raw = std::min(first_raw, s.raw_offset);
        end = std::max(end, s.virtual_address + s.raw_size);
    }
    Bytes loaded(std::max(end, first_raw));
    std::copy(file.begin(), file.begin() + first_raw, loaded.begin());
    for (const Section& s : sections)
        std::copy(file.begin() + s.raw_offset, file.begin() + s.raw_offset + s.raw_size,
                  loaded.begin() + s.virtual_address);
    return loaded;
}

// Works in two passes: the sizes come first, since the headers record them and the buffer must
// hold every piece, then the fields are written. Header values derive from the sections and
// settings alone, so placed pieces can lengthen the file but do not change SizeOfImage or
// SizeOfCode.
Bytes PeImage::build() const {
    const uint32_t p = e_lfanew;
    // The DOS header's 64 bytes are the minimum, which keeps the e_lfanew field at 0x3C inside the
    // buffer even without a PE header.
    uint32_t headers_end = 0x40;
    if (pe_header)
        headers_end =
            p + SECTION_TABLE + SECTION_HEADER_SIZE * static_cast<uint32_t>(sections.size());
    uint32_t size_of_headers = align_up(headers_end, 0x200);
    uint32_t length = headers_end;
    for (const Piece& piece : placed)
        length = std::max(length, piece.offset + static_cast<uint32_t>(piece.bytes.size()));
    uint32_t image_end = size_of_headers;
    uint32_t size_of_code = 0;
    for (const Section& s : sections) {
        length = std::max(length, s.raw_offset + s.raw_size);
        image_end = std::max(image_end, s.virtual_address + std::max(s.virtual_size, s.raw_size));
        // 0x20 is the section flag for code.
        if (s.characteristics & 0x20) size_of_code += s.raw_size;
    }
    Bytes h(length, 0);

    // DOS header.
    if (mz) h[0] = 'M', h[1] = 'Z';
    set16(h, 0x02, 0x90);  // e_cblp
    set16(h, 0x04, 3);     // e_cp
    set16(h, 0x08, 4);     // e_cparhdr
    set16(h, 0x0C, 0xFFFF);
    set16(h, 0x10, 0xB8);  // e_sp
    set16(h, 0x18, 0x40);  // e_lfarlc
    if (marked) set32(h, 0x1C, MARKER);
    // Written even when there is no PE header, so an image can point at a header that is not
    // there.
    set32(h, 0x3C, e_lfanew);

    if (pe_header) {
        set32(h, p, signature);
        // File header.
        uint32_t count = declared_sections >= 0 ? static_cast<uint32_t>(declared_sections)
                                                : static_cast<uint32_t>(sections.size());
        set16(h, p + FILE_HEADER + 0x00, 0x014C);  // Machine: i386
        // A declared_sections of zero or more replaces the real count here only; the table below
        // still lists the actual sections, so the two can be made to disagree.
        set16(h, p + FILE_HEADER + 0x02, count);
        set16(h, p + FILE_HEADER + 0x10, OPTIONAL_HEADER_SIZE);
        set16(h, p + FILE_HEADER + 0x12, 0x0102);  // executable, 32-bit machine
        // Optional header (PE32).
        const uint32_t o = p + OPTIONAL_HEADER;
        set16(h, o + 0x00, 0x010B);  // Magic
        h[o + 0x02] = 6;             // linker version
        set32(h, o + 0x04, size_of_code);
        set32(h, o + 0x10, entry_rva);
        set32(h, o + 0x14, sections.empty() ? 0 : sections[0].virtual_address);  // BaseOfCode
        set32(h, o + 0x1C, image_base);
        set32(h, o + 0x20, 0x1000);                       // SectionAlignment
        set32(h, o + 0x24, 0x200);                        // FileAlignment
        set16(h, o + 0x28, 4);                            // OS version
        set16(h, o + 0x30, 4);                            // subsystem version
        set32(h, o + 0x38, align_up(image_end, 0x1000));  // SizeOfImage
        set32(h, o + 0x3C, size_of_headers);
        set16(h, o + 0x44, 3);         // Subsystem: console
        set32(h, o + 0x48, 0x100000);  // stack reserve
        set32(h, o + 0x4C, 0x1000);    // stack commit
        set32(h, o + 0x50, 0x100000);  // heap reserve
        set32(h, o + 0x54, 0x1000);    // heap commit
        set32(h, o + 0x5C, 16);        // NumberOfRvaAndSizes; the directories stay empty
        // Section table.
        for (size_t i = 0; i < sections.size(); ++i) {
            const Section& s = sections[i];
            const uint32_t t = p + SECTION_TABLE + SECTION_HEADER_SIZE * static_cast<uint32_t>(i);
            // Names are cut at eight bytes; one that fills the field has no terminating zero, as
            // the format allows.
            for (size_t c = 0; c < s.name.size() && c < 8; ++c)
                h[t + c] = static_cast<uint8_t>(s.name[c]);
            set32(h, t + 0x08, s.virtual_size);
            set32(h, t + 0x0C, s.virtual_address);
            set32(h, t + 0x10, s.raw_size);
            set32(h, t + 0x14, s.raw_offset);
            set32(h, t + 0x24, s.characteristics);
        }
    }
    // Placed bytes go in last, so a test can overwrite any header byte.
    for (const Piece& piece : placed)
        std::copy(piece.bytes.begin(), piece.bytes.end(), h.begin() + piece.offset);
    // Applied after everything else, so it can cut through sections and pieces or add zeros at the
    // end, while the headers still describe the uncut image.
    if (file_size != 0) h.resize(file_size);
    return h;
}

Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The displacement counts from the end of the five-byte instruction, so 0 leads to the next one
// and -5 back to the call itself.
Bytes call_rel32(int32_t rel) {
    return cat({{0xE8}, le32(static_cast<uint32_t>(rel))});
}
Bytes jmp_rel32(int32_t rel) {
    return cat({{0xE9}, le32(static_cast<uint32_t>(rel))});
}
Bytes jmp_rel8(int8_t rel) {
    return {0xEB, static_cast<uint8_t>(rel)};
}
// From 0x400 to 0x600 the displacement is 0x600 - 0x405 = 0x1FB; a backward target wraps to the
// right negative value. File offsets serve as well as addresses within one section, but across
// sections only if both lie equally far from their raw offsets.
Bytes call_to(uint32_t from, uint32_t to) {
    return call_rel32(static_cast<int32_t>(to - (from + 5)));
}
Bytes jmp_to(uint32_t from, uint32_t to) {
    return jmp_rel32(static_cast<int32_t>(to - (from + 5)));
}

Bytes sub_ebp_imm32(uint32_t imm) {
    return cat({{0x81, 0xED}, le32(imm)});
}
Bytes push_mem32(uint32_t address) {
    return cat({{0xFF, 0x35}, le32(address)});
}
Bytes call_mem32(uint32_t address) {
    return cat({{0xFF, 0x15}, le32(address)});
}
Bytes jmp_mem32(uint32_t address) {
    return cat({{0xFF, 0x25}, le32(address)});
}

// Subtracting the negated address from a zeroed ebp leaves frame_va in it: for 0x401000 the
// operand is 0xFFBFF000, and 0 - 0xFFBFF000 is 0x401000 again.
Bytes viral_opening_ebx(uint32_t frame_va) {
    return cat(
        {LEA_EBX_ESP10, SUB_EBP_EBP, sub_ebp_imm32(0u - frame_va), PUSH_EBX_14, XCHG_EBX8_EBP});
}

// Differs from the ebx form in one instruction: the value pushed is read from memory at slot_va.
Bytes viral_opening_slot(uint32_t frame_va, uint32_t slot_va) {
    return cat({LEA_EBX_ESP10, SUB_EBP_EBP, sub_ebp_imm32(0u - frame_va), push_mem32(slot_va),
                XCHG_EBX8_EBP});
}

namespace {

PeImage two_sections() {
    PeImage img;
    img.sections = {
        {".text", TEXT_RVA, SECTION_LEN, TEXT_RAW, SECTION_LEN},
        {".zk", ZK_RVA, SECTION_LEN, ZK_RAW, SECTION_LEN},
    };
    img.entry_rva = TEXT_RVA;
    return img;
}

// Where the host's code and the viral code stand in the make_* images (file offsets).
constexpr uint32_t ENTRY = TEXT_RAW;          // entry point, RVA 0x1000
constexpr uint32_t FRAME = TEXT_RAW + 0x100;  // code at frame_va in the slot form
constexpr uint32_t HOST = TEXT_RAW + 0x200;   // host code the frame jump leads to
constexpr uint32_t VIRAL = ZK_RAW;            // viral code: pushad, then the anchor
constexpr uint32_t SLOT_VA = DEFAULT_BASE + 0x2010;

// A host routine that runs and returns: push ebp; mov ebp, esp; mov eax, 5; pop ebp; ret.
const Bytes HOST_ROUTINE = {0x55, 0x8B, 0xEC, 0xB8, 0x05, 0x00, 0x00, 0x00, 0x5D, 0xC3};

// The jump at FRAME covers 0x100 - 5 = 0xFB bytes to HOST, which calls the viral code before its
// own routine. The byte behind the jump is what the callers vary. A six-byte call or jmp through
// SLOT_VA ends in the address's high byte, which a five-byte jump laid over it would leave
// standing.
PeImage slot_form(uint8_t byte_behind_jump) {
    PeImage img = two_sections();
    uint32_t frame_va = img.va_of(FRAME);
    img.put(FRAME, cat({jmp_rel32(static_cast<int32_t>(img.va_of(HOST) - (frame_va + 5))),
                        {byte_behind_jump}}));
    img.put(HOST, cat({call_to(HOST, VIRAL), HOST_ROUTINE}));
    img.put(VIRAL, cat({PUSHAD, viral_opening_slot(frame_va, SLOT_VA), POPAD, RET}));
    return img;
}

}  // namespace

PeImage make_clean() {
    PeImage img = two_sections();
    img.put(ENTRY, HOST_ROUTINE);
    return img;
}

// In this form the frame address is that of the viral code itself, and the host calls it straight
// from the entry point.
PeImage make_infected() {
    PeImage img = two_sections();
    img.put(ENTRY, cat({call_to(ENTRY, VIRAL), HOST_ROUTINE}));
    img.put(VIRAL, cat({PUSHAD, viral_opening_ebx(img.va_of(VIRAL)), POPAD, RET}));
    return img;
}

PeImage make_disinfected() {
    PeImage img = make_infected();
    // The ten-byte routine and five zeros cover exactly the fifteen bytes of the call and routine
    // put there before. The viral code stays in its section, but the entry no longer calls it.
    img.put(ENTRY, cat({HOST_ROUTINE, {0, 0, 0, 0, 0}}));
    return img;
}

PeImage make_infected_slot() {
    return slot_form(static_cast<uint8_t>(SLOT_VA >> 24));
}

PeImage make_disinfected_slot() {
    PeImage img = slot_form(0);
    // Six bytes replace the jump and the byte behind it, so FRAME now calls HOST; this must be put
    // after slot_form's piece to win.
    img.put(FRAME, cat({call_to(FRAME, HOST), {0}}));
    return img;
}

PeImage make_not_identified_slot() {
    // Here 0x90 stands where the infected form has the slot address's high byte; the rest is the
    // same.
    return slot_form(0x90);
}

PeImage make_unrecognized() {
    PeImage img = make_infected();
    img.signature = 0x00014550;  // "PE\1\0"
    return img;
}

// The file ends at byte 64, exactly where e_lfanew says the PE header begins.
PeImage make_header_only() {
    PeImage img;
    img.pe_header = false;
    img.e_lfanew = 64;
    img.file_size = 64;
    return img;
}

namespace {

PeImage one_section(uint32_t length) {
    PeImage img;
    img.sections = {{".text", TEXT_RVA, length, TEXT_RAW, length}};
    img.entry_rva = TEXT_RVA;
    return img;
}

}  // namespace

// Fills the section with 32-byte blocks, each a closed loop. The opening takes 1 + 4 + 2 + 6 + 6 +
// 3 = 22 bytes, so frame_va names the jump at offset 22. That jump leads to the call at 27, which
// goes back from 32 to the block's own pushad. With distinct set, each block's slot address is one
// higher than the last; a tail under 32 bytes stays zero.
PeImage make_slot_loops(uint32_t length, uint32_t slot_va, bool distinct) {
    PeImage img = one_section(length);
    Bytes body;
    body.reserve(length);
    for (uint32_t at = 0; at + 32 <= length; at += 32) {
        const uint32_t frame_va = img.va_of(TEXT_RAW + at + 22);
        const Bytes b = cat({PUSHAD, LEA_EBX_ESP10, SUB_EBP_EBP, sub_ebp_imm32(0u - frame_va),
                             push_mem32(distinct ? slot_va + at / 32 : slot_va), XCHG_EBX8_EBP,
                             jmp_rel32(0), call_rel32(-32)});
        body.insert(body.end(), b.begin(), b.end());
    }
    img.put(TEXT_RAW, body);
    return img;
}

// The pattern must not be empty, as its size is the divisor; its last copy is cut where the
// section ends.
PeImage make_repeated(uint32_t length, const Bytes& pattern) {
    PeImage img = one_section(length);
    Bytes body(length);
    for (uint32_t i = 0; i < length; ++i) body[i] = pattern[i % pattern.size()];
    img.put(TEXT_RAW, body);
    return img;
}

// Ties block k to block k + distance: every hit in the first jumps to p in the second, p jumps to
// r near the first's end, and r jumps back to p. With block 0x1000, distance 2 and k = 1, p is
// 0x3008 and r is 0x1FF8. Stride must be at least 9, the length of a hit, or the next resize would
// cut the one before.
PeImage make_block_pairs(uint32_t file_size, uint32_t block, uint32_t distance, uint32_t stride,
                         uint32_t every) {
    PeImage img = one_section(file_size - TEXT_RAW);
    img.file_size = file_size;
    const uint32_t blocks = file_size / block;
    for (uint32_t k = 0; k + distance < blocks; k += every) {
        const uint32_t start = k * block;
        const uint32_t p = (k + distance) * block + 8;
        const uint32_t r = start + block - 8;
        Bytes hits;
        // Starting 16 bytes in leaves room for the jump an earlier pair may have put at offset 8
        // of this block; TEXT_RAW keeps the hits of the first block off the headers.
        const uint32_t first = std::max(start + 16, TEXT_RAW);
        for (uint32_t at = first; at + stride <= r - 8; at += stride) {
            const Bytes hit = cat({LEA_EBX_ESP10, jmp_to(at + 4, p)});
            hits.resize(at - first);
            hits.insert(hits.end(), hit.begin(), hit.end());
        }
        img.put(first, hits);
        img.put(p, jmp_to(p, r));
        img.put(r, jmp_to(r, p));
    }
    return img;
}

// Writes the pieces one by one in their order, so overlaps come out as in build(). The image's
// file_size must be set: build() takes zero as "leave the length alone", but ftruncate would empty
// the file.
bool write_sparse(const std::string& path, const PeImage& image) {
#ifdef _WIN32
    return write_file(path, image.build());
#else
    PeImage head = image;
    head.placed.clear();
    head.file_size = 0;
    const Bytes headers = head.build();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(headers.data(), 1, headers.size(), f) == headers.size();
    for (const PeImage::Piece& piece : image.placed)
        ok = ok && std::fseek(f, static_cast<long>(piece.offset), SEEK_SET) == 0 &&
             std::fwrite(piece.bytes.data(), 1, piece.bytes.size(), f) == piece.bytes.size();
    // Buffered bytes must be written before the length is set, or a later flush could extend the
    // file again.
    ok = ok && std::fflush(f) == 0 && ftruncate(fileno(f), image.file_size) == 0;
    // fclose stands first so that the file is closed even after a failure, and an error on closing
    // counts too.
    return std::fclose(f) == 0 && ok;
#endif
}

bool write_file(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // An empty vector may hold no buffer at all, and fwrite takes none.
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace pe
