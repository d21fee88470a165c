// Test images: PE32 files laid out byte by byte from readable source, so that no binary
// ever needs to be checked in.
//
// A PeImage is a list of header fields and sections plus the bytes placed into the file.
// build() writes a complete DOS header (with or without the infection marker at 0x1C),
// e_lfanew, the PE signature, a file header, a 224-byte 32-bit optional header (enough for
// an ordinary PE parser to accept the image), the section table behind it, and the placed
// bytes; the file is long enough to hold every section's raw data. Fields the scanner reads
// are plain members, so a test can set any of them to a broken value.
//
// The make_* functions build the typical layouts of the viral code's opening and of the way
// a host reaches it; each documents what the scanner should report for it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace pe {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t MARKER = 0x18437CEE;  // little-endian at file offset 0x1C
inline constexpr uint32_t DEFAULT_BASE = 0x00400000;

struct Section {
    std::string name;          // up to 8 bytes
    uint32_t virtual_address;  // RVA of the first byte
    uint32_t virtual_size;
    uint32_t raw_offset;                    // PointerToRawData
    uint32_t raw_size;                      // SizeOfRawData
    uint32_t characteristics = 0x60000020;  // code, execute, read
};

struct PeImage {
    bool marked = true;  // the marker at 0x1C
    bool mz = true;      // the letters MZ at offset 0
    uint32_t e_lfanew = 0x80;
    bool pe_header = true;            // false: only the DOS header is written
    uint32_t signature = 0x00004550;  // "PE\0\0"
    uint32_t image_base = DEFAULT_BASE;
    uint32_t entry_rva = 0x1000;
    // NumberOfSections as stored; -1 means sections.size().
    int32_t declared_sections = -1;
    std::vector<Section> sections;
    // Total file length, cutting or zero-extending; 0 means just long enough for headers,
    // sections and placed bytes.
    uint32_t file_size = 0;

    // Places `code` at file offset `offset`, growing the placed area as needed.
    void put(uint32_t offset, const Bytes& code);
    // Places `code` at virtual address `va` (ImageBase + RVA) through the section table;
    // returns its file offset. Throws when no section's raw data hold the address.
    uint32_t put_va(uint32_t va, const Bytes& code);
    // File offset of `va` as the section table maps it; throws when unmapped.
    uint32_t offset_of(uint32_t va) const;
    // Virtual address of file offset `offset`; throws when no section holds it.
    uint32_t va_of(uint32_t offset) const;

    // The whole file: headers over a zero-filled body, then the placed bytes over both.
    Bytes build() const;
    // The image as a loader lays it out (in a process, a crash dump): the file's bytes below the
    // lowest PointerToRawData at 0, each section's raw bytes at its RVA, zeros between.
    Bytes build_loaded() const;

    // Bytes placed by put(), in the order placed; a later piece wins where pieces overlap.
    struct Piece {
        uint32_t offset;
        Bytes bytes;
    };
    std::vector<Piece> placed;
};

// ---- Little-endian values and instructions, spelled as a disassembler would ----

Bytes le32(uint32_t v);
Bytes cat(std::initializer_list<Bytes> parts);

Bytes call_rel32(int32_t rel);  // E8 rel32
Bytes jmp_rel32(int32_t rel);   // E9 rel32
Bytes jmp_rel8(int8_t rel);     // EB rel8
// E8/E9 from file offset `from` to file offset `to` (rel = to - (from + 5)): the scanner
// follows these displacements through the file, not through the section map.
Bytes call_to(uint32_t from, uint32_t to);
Bytes jmp_to(uint32_t from, uint32_t to);

inline const Bytes LEA_EBX_ESP10 = {0x8D, 0x5C, 0x24, 0x10};  // the anchor
inline const Bytes SUB_EBP_EBP = {0x2B, 0xED};
Bytes sub_ebp_imm32(uint32_t imm);                      // 81 ED imm32
Bytes push_mem32(uint32_t address);                     // FF 35 address
inline const Bytes PUSH_EBX_14 = {0xFF, 0x73, 0x14};    // push dword [ebx+0x14]
inline const Bytes XCHG_EBX8_EBP = {0x87, 0x6B, 0x08};  // xchg [ebx+8], ebp
inline const Bytes PUSHAD = {0x60};
inline const Bytes POPAD = {0x61};
inline const Bytes RET = {0xC3};
Bytes call_mem32(uint32_t address);  // FF 15 address
Bytes jmp_mem32(uint32_t address);   // FF 25 address

// A few ordinary instructions of different lengths, for filler that a wrong length
// decoder would derail on.
inline const Bytes NOP = {0x90};                                          // 1
inline const Bytes MOV_EAX_EBX = {0x8B, 0xC3};                            // 2
inline const Bytes ADD_EAX_IMM8 = {0x83, 0xC0, 0x05};                     // 3: add eax, 5
inline const Bytes MOV_EAX_ESP8 = {0x8B, 0x44, 0x24, 0x08};               // 4: mov eax, [esp+8]
inline const Bytes MOV_EAX_IMM32 = {0xB8, 0x78, 0x56, 0x34, 0x12};        // 5
inline const Bytes MOV_EAX_MEM32 = {0x8B, 0x05, 0x00, 0x10, 0x40, 0x00};  // 6: mov eax, [401000]
inline const Bytes MOV_MEM_IMM32 = {0xC7, 0x05, 0x00, 0x20, 0x40,
                                    0x00, 0x01, 0x00, 0x00, 0x00};  // 10
inline const Bytes OPSIZE_MOV_AX = {0x66, 0xB8, 0x34, 0x12};        // 4: mov ax, 0x1234

// The viral code's opening as the tracer recognises it, starting with the anchor.
// frame_va is the address ebp ends up holding (the opening subtracts its negation).
Bytes viral_opening_ebx(uint32_t frame_va);                     // push dword [ebx+0x14] form
Bytes viral_opening_slot(uint32_t frame_va, uint32_t slot_va);  // push dword [slot_va] form

// ---- Typical layouts (ImageBase 0x400000, .text at RVA 0x1000 / file 0x400, .zk at RVA
// 0x3000 / file 0x1000, each 0x800 long). Expected reports are for the default flags. ----

// A plain marked image with no anchor anywhere: "Viral Code Not Identified".
PeImage make_clean();
// Entry point calls into the viral code: pushad, the anchor, the opening (ebx form):
// "Infected".
PeImage make_infected();
// As make_infected, but the host's entry code was restored (no call): "Already Disinfected".
PeImage make_disinfected();
// Slot form: the code at frame_va jumps (E9) to host code that calls the viral code, which
// runs through pushad back to the anchor; the byte behind the jump is the slot's top byte:
// "Infected".
PeImage make_infected_slot();
// Slot form whose frame_va code begins with a call: "Already Disinfected".
PeImage make_disinfected_slot();
// Slot form where neither the byte test nor an FF 25 slot reference in the first section
// holds, and the slot address occurs later in the file: "Viral Code Not Identified".
PeImage make_not_identified_slot();
// make_infected with the signature "PE\1\0": "Unrecognized Format".
PeImage make_unrecognized();
// Marked, 64 bytes long, e_lfanew pointing at the end of the file: "Read Error".
PeImage make_header_only();

// ---- Crafted images whose hits once cost work that grew with the square of the size. Each
// has one section, .text at RVA 0x1000 / file 0x400, `length` bytes, filled with copies of a
// block; the entry point is the section's start. ----

// Blocks of 32 bytes of the slot form, each leading back to its own anchor:
//     60 | 8D 5C 24 10 | 2B ED | 81 ED -frame | FF 35 slot | 87 6B 08 | E9 0 | E8 -32
// frame_va is the block's own E9, which jumps to the E8 behind it, which calls the 60. The byte
// behind the jump (E8) is not the slot's top byte, so every hit goes to the second search,
// which finds the slot only behind FF 35: "Viral Code Not Identified". The slot is `slot_va` in
// every block, or with `distinct` slot_va + the block's index.
PeImage make_slot_loops(uint32_t length, uint32_t slot_va, bool distinct);
// Copies of `pattern`, the last one cut at the section's end, such as the anchor and EB FE
// (each hit spins to the step limit) or the anchor and C3: "Viral Code Not Identified".
PeImage make_repeated(uint32_t length, const Bytes& pattern);

// Blocks of `block` bytes, hits every `stride` bytes in block k (k = 0, every, 2 * every, ...
// while block k + distance is in the file): the anchor, then an E9 to P at the start of block
// k + distance; at P an E9 to R in the last bytes of block k, at R an E9 back to P. Each trace
// bounces between the two blocks to the step limit: "Viral Code Not Identified". The file is
// `file_size` bytes; what lies between the blocks with code is zero.
PeImage make_block_pairs(uint32_t file_size, uint32_t block, uint32_t distance, uint32_t stride,
                         uint32_t every);

// Writes `bytes` to the file `path`, replacing it; false when it cannot be written whole.
bool write_file(const std::string& path, const Bytes& bytes);
// Writes `image` to `path` as build() would, but with only the headers and the placed pieces
// written, so that the zeros between them are a hole where the file system has holes.
bool write_sparse(const std::string& path, const PeImage& image);

// Layout constants of the make_* images.
inline constexpr uint32_t TEXT_RVA = 0x1000;
inline constexpr uint32_t TEXT_RAW = 0x400;
inline constexpr uint32_t ZK_RVA = 0x3000;
inline constexpr uint32_t ZK_RAW = 0x1000;
inline constexpr uint32_t SECTION_LEN = 0x800;

}  // namespace pe
