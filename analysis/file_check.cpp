#include "analysis/file_check.h"

#include "analysis/image_file.h"
#include "analysis/tracer.h"

namespace {

// The fields of a PE image that the check reads; all little-endian, offsets in bytes.
//
// The DOS header, at file offset 0, is read as its first HEADER_READ bytes. An infected file
// carries INFECTION_MARKER in it, and e_lfanew gives the file offset of the PE header. The
// PE header starts with PE_SIGNATURE; its file header holds the section count, and its
// optional header the entry point and the image base. The section table is always taken to
// follow a 224-byte PE32 optional header, one SECTION_HEADER_SIZE entry a section.
constexpr uint32_t HEADER_READ = 64;
constexpr uint32_t DOS_MARKER = 0x1C;    // uint32: INFECTION_MARKER in an infected file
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

// Everything after the open; NO_VERDICT for the silent outcomes.
Verdict examine() {
    ImageFile& f = image_file;
    int64_t end = file_seek(f.handle, 0, FILE_END_ORIGIN);
    if (end < 0) return READ_ERROR;
    f.size = static_cast<uint32_t>(end);
    if (f.size < HEADER_READ) return NO_VERDICT;

    // One call for the seek back to the start and the read.
    if (file_read_at(f.handle, 0, f.window, HEADER_READ) != static_cast<int32_t>(HEADER_READ))
        return READ_ERROR;
    if ((scan_flags & IGNORE_SIG) == 0 && load_le32(f.window + DOS_MARKER) != INFECTION_MARKER)
        return NO_VERDICT;

    if (read_window(load_le32(f.window + DOS_E_LFANEW)) == 0) return READ_ERROR;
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
    const uint32_t entry_va = image_base + load_le32(pe + PE_ENTRY_POINT);

    for (uint32_t from = 0;;) {
        uint32_t hit = find_dword(from, ANCHOR_DWORD);
        if (hit == 0) return NOT_IDENTIFIED;
        Verdict v = trace_hit(hit, entry_va);
        if (v != NO_VERDICT) return v;
        from = hit + 1;
    }
}

}  // namespace

int check_file(const char* path) {
    ImageFile& f = image_file;
    OpenStatus status = OPEN_FAILED;
    f.handle = file_open(path, &status);
    if (f.handle < 0) {
        // Directories, FIFOs and devices are passed over like files too short to matter.
        if (status != OPEN_NOT_REGULAR) report_verdict(CANNOT_OPEN, path);
        return 0;
    }
    Verdict v = examine();
    // The open may have taken a directory listing's word that this is a regular file; an entry
    // changed since then into a directory or FIFO gets no line, as it would have at the open.
    if (v != NO_VERDICT && !file_is_regular(f.handle)) v = NO_VERDICT;
    // A kernel pseudo file (proc, sysfs) claims a size it does not hold: no error of the scan.
    if (v == READ_ERROR && file_on_pseudo_fs(f.handle)) v = NO_VERDICT;
    report_verdict(v, path);
    file_close(f.handle);
    return 0;
}
