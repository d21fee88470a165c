#include "analysis/image_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

int32_t source_read_at(const ByteSource& source, uint32_t offset, void* buffer, uint32_t count) {
    if (source.kind == SOURCE_FILE) return file_read_at(source.handle, offset, buffer, count);
    if (source.kind == SOURCE_READER) {
        if (offset >= source.size) return 0;
        const uint32_t n = source.size - offset < count ? source.size - offset : count;
        return source.reader->read_at(source.reader->context, offset, buffer, n);
    }
    if (offset >= source.size) return 0;
    const uint32_t n = source.size - offset < count ? source.size - offset : count;
    std::memcpy(buffer, source.data + offset, n);
    return static_cast<int32_t>(n);
}

void image_begin(ImageFile& f, const ByteSource& source) {
    f.source = source;
    // Only the blocks the last file held have places in the index to clear: most files trace
    // nothing, and clearing the whole index for each cost more than their check.
    for (BlockView& v : f.views) {
        if (v.block != NO_BLOCK) f.view_slot[v.block] = 0;
        v.block = NO_BLOCK;
    }
    // What a large file took beyond the usual views goes with it.
    const uint32_t keep = std::min(VIEW_BLOCKS_KEPT, std::max(f.view_cap, 1u));
    if (f.views.size() > keep) f.views.resize(keep);
    if (f.view_slot.size() > VIEW_BLOCKS_KEPT) f.view_slot.resize(VIEW_BLOCKS_KEPT);
    f.views_used = 0;
    f.view_next = 0;
    f.work = WorkCount{};
    f.unmarked = false;
    f.read_errno = 0;
}

int32_t image_read_at(ImageFile& f, uint32_t offset, void* buffer, uint32_t count) {
    int32_t got = source_read_at(f.source, offset, buffer, count);
    if (got < 0 && f.read_errno == 0) f.read_errno = errno != 0 ? errno : EIO;
    ++f.work.reads;
    if (got > 0) f.work.bytes_read += static_cast<uint32_t>(got);
    return got;
}

uint32_t read_window(ImageFile& f, uint32_t offset) {
    const uint32_t size = f.source.size;
    if (offset >= size) return 0;
    uint32_t n = size - offset < WINDOW_SIZE ? size - offset : WINDOW_SIZE;
    int32_t got = image_read_at(f, offset, f.window, n);
    if (got < 0 || static_cast<uint32_t>(got) < n) return 0;
    // Readers look past the end of what was loaded (a file ending inside its section table,
    // code near the end of a file); they must see zeros there, never an earlier file's bytes.
    std::memset(f.window + n, 0, WINDOW_SIZE - n);
    return n;
}

const uint8_t* load_view(ImageFile& f, uint32_t offset) {
    const uint32_t size = f.source.size;
    if (offset >= size) return nullptr;
    const uint32_t block = offset / VIEW_BLOCK;
    const uint32_t start = block * VIEW_BLOCK;
    // Every block of the file has its place in the index, so that no block displaces another
    // until the cap is reached; the bytes come only for the blocks traced.
    if (f.view_slot.size() <= block) {
        const uint64_t blocks = (uint64_t{size} + VIEW_BLOCK - 1) / VIEW_BLOCK;
        f.view_slot.resize(std::max<uint64_t>(VIEW_BLOCKS_KEPT, blocks), 0);
    }
    if (const uint32_t held = f.view_slot[block]; held != 0)
        return f.views[held - 1].bytes.get() + (offset - start);

    // A place for the block: a fresh one up to the cap, then the oldest-loaded one's.
    const uint32_t cap = std::max(f.view_cap, 1u);
    uint32_t slot;
    if (f.views_used < cap) {
        slot = f.views_used++;
        if (f.views.size() <= slot) f.views.emplace_back();
        if (!f.views[slot].bytes) f.views[slot].bytes.reset(new uint8_t[VIEW_BLOCK + VIEW_REACH]);
    } else {
        slot = f.view_next;
        f.view_next = f.view_next + 1 == cap ? 0 : f.view_next + 1;
    }
    BlockView& v = f.views[slot];
    if (v.block != NO_BLOCK) f.view_slot[v.block] = 0;
    v.block = NO_BLOCK;
    // As read_window, a load fails when fewer bytes come than the file should hold.
    const uint64_t left = uint64_t{size} - start;
    const uint32_t n =
        left < VIEW_BLOCK + VIEW_REACH ? static_cast<uint32_t>(left) : VIEW_BLOCK + VIEW_REACH;
    int32_t got = image_read_at(f, start, v.bytes.get(), n);
    if (got < 0 || static_cast<uint32_t>(got) < n) return nullptr;
    std::memset(v.bytes.get() + n, 0, VIEW_BLOCK + VIEW_REACH - n);
    v.block = block;
    f.view_slot[block] = slot + 1;
    return v.bytes.get() + (offset - start);
}

namespace {

// The first candidate in [p, stop) holding `value` (readable to stop + 3), or
// null. Candidates are found by their first byte.
const uint8_t* scan_candidates(const uint8_t* p, const uint8_t* stop, uint32_t value) {
    for (; p < stop; ++p) {
        p = static_cast<const uint8_t*>(
            std::memchr(p, static_cast<uint8_t>(value), static_cast<size_t>(stop - p)));
        if (p == nullptr) return nullptr;
        if (load_le32(p) == value) return p;
    }
    return nullptr;
}

// Index of the first of w[0 .. end) where `value` stands (w readable to end + 3), or end.
// Blocks of positions pass a filter on the value's first two bytes before their candidates
// are compared in full; the result is the same as comparing at every position.
#if defined(__SSE2__)
// Sixty-four positions a round: two unaligned loads per vector (the byte and its successor),
// the masks ORed so that one branch serves the whole round.
uint32_t scan_sse2(const uint8_t* w, uint32_t end, uint32_t value) {
    const __m128i b0 = _mm_set1_epi8(static_cast<char>(value));
    const __m128i b1 = _mm_set1_epi8(static_cast<char>(value >> 8));
    uint32_t pos = 0;
    for (; end - pos >= 64; pos += 64) {
        const uint8_t* p = w + pos;
        __m128i hit = _mm_setzero_si128();
        for (int k = 0; k < 64; k += 16) {
            __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
            __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 1));
            hit = _mm_or_si128(
                hit, _mm_and_si128(_mm_cmpeq_epi8(first, b0), _mm_cmpeq_epi8(second, b1)));
        }
        if (_mm_movemask_epi8(hit) == 0) continue;
        if (const uint8_t* c = scan_candidates(p, p + 64, value))
            return static_cast<uint32_t>(c - w);
    }
    const uint8_t* c = scan_candidates(w + pos, w + end, value);
    return c ? static_cast<uint32_t>(c - w) : end;
}

#if defined(__GNUC__) && defined(__x86_64__)
#define ZANKU_HAVE_AVX2_SCAN 1
// The same with 32-byte vectors, for processors that have them.
__attribute__((target("avx2"))) uint32_t scan_avx2(const uint8_t* w, uint32_t end, uint32_t value) {
    const __m256i b0 = _mm256_set1_epi8(static_cast<char>(value));
    const __m256i b1 = _mm256_set1_epi8(static_cast<char>(value >> 8));
    uint32_t pos = 0;
    for (; end - pos >= 256; pos += 256) {
        const uint8_t* p = w + pos;
        __m256i hit = _mm256_setzero_si256();
        for (int k = 0; k < 256; k += 32) {
            __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
            __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 1));
            hit = _mm256_or_si256(
                hit, _mm256_and_si256(_mm256_cmpeq_epi8(first, b0), _mm256_cmpeq_epi8(second, b1)));
        }
        if (_mm256_movemask_epi8(hit) == 0) continue;
        // Rare: visit the positions holding both bytes, in order.
        for (int k = 0; k < 256; k += 32) {
            __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
            __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 1));
            uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(
                _mm256_and_si256(_mm256_cmpeq_epi8(first, b0), _mm256_cmpeq_epi8(second, b1))));
            for (; bits != 0; bits &= bits - 1) {
                const uint8_t* c = p + k + __builtin_ctz(bits);
                if (load_le32(c) == value) return static_cast<uint32_t>(c - w);
            }
        }
    }
    return pos + scan_sse2(w + pos, end - pos, value);
}
#endif

uint32_t scan(const uint8_t* w, uint32_t end, uint32_t value) {
#ifdef ZANKU_HAVE_AVX2_SCAN
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return scan_avx2(w, end, value);
#endif
    return scan_sse2(w, end, value);
}
#else
constexpr uint32_t BLOCK = 256;

uint32_t scan(const uint8_t* w, uint32_t end, uint32_t value) {
    const uint8_t b0 = static_cast<uint8_t>(value);
    const uint8_t b1 = static_cast<uint8_t>(value >> 8);
    uint32_t pos = 0;
    for (; end - pos >= BLOCK; pos += BLOCK) {
        const uint8_t* p = w + pos;
        // Zero somewhere iff some position holds both bytes; a loop without early exit that
        // the compiler turns into vector compares.
        uint8_t least = 0xFF;
        for (uint32_t k = 0; k < BLOCK; ++k) {
            uint8_t d = static_cast<uint8_t>((p[k] ^ b0) | (p[k + 1] ^ b1));
            least = d < least ? d : least;
        }
        if (least != 0) continue;
        if (const uint8_t* c = scan_candidates(p, p + BLOCK, value))
            return static_cast<uint32_t>(c - w);
    }
    const uint8_t* c = scan_candidates(w + pos, w + end, value);
    return c ? static_cast<uint32_t>(c - w) : end;
}
#endif

}  // namespace

DwordScan dword_scan(uint8_t* buffer, uint32_t offset, uint32_t value) {
    return DwordScan{buffer, value, offset, 0, 0, false};
}

uint32_t dword_scan_next(ImageFile& f, DwordScan& s) {
    const uint32_t size = f.source.size;
    if (s.ended) return 0;
    if (s.have == 0 && (size < 4 || s.next > size - 4)) {
        s.ended = true;
        return 0;
    }
    uint8_t* w = s.buffer;
    for (;;) {
        if (s.pos + 4 <= s.have) {
            const uint32_t end = s.have - 3;  // candidates are w[pos .. end)
            const uint32_t found = s.pos + scan(w + s.pos, end - s.pos, s.value);
            if (found < end) {
                s.pos = found + 1;
                return s.next - s.have + found;
            }
            s.pos = end;
        }
        // Carry the unexamined tail (at most three bytes) so a value across chunks is found.
        const uint32_t keep = s.have - s.pos;
        std::memmove(w, w + s.pos, keep);
        // Never past `size`: the last candidate is at size - 4, even if the file has grown
        // or is larger than 32 bits can count.
        uint32_t want = WINDOW_SIZE - keep;
        if (size - s.next < want) want = size - s.next;
        const int32_t got = want == 0 ? 0 : image_read_at(f, s.next, w + keep, want);
        s.have = keep + static_cast<uint32_t>(got < 0 ? 0 : got);
        s.next += static_cast<uint32_t>(got < 0 ? 0 : got);
        s.pos = 0;
        if (got < 0 || s.have < 4) {
            s.ended = true;
            return 0;
        }
    }
}

uint32_t find_dword(ImageFile& f, uint32_t offset, uint32_t value) {
    DwordScan s = dword_scan(f.window, offset, value);
    return dword_scan_next(f, s);
}

uint32_t va_to_offset(const ImageFile& f, uint32_t va) {
    for (int i = 0; i < f.section_count && i < MAX_SECTIONS; ++i) {
        const SectionSpan& s = f.sections[i];
        if (s.va_start <= va && va < s.va_end) return s.raw_start + (va - s.va_start);
    }
    return 0;
}

uint32_t offset_to_va(const ImageFile& f, uint32_t offset) {
    for (int i = 0; i < f.section_count && i < MAX_SECTIONS; ++i) {
        const SectionSpan& s = f.sections[i];
        if (s.raw_start <= offset && offset < s.raw_end) return s.va_start + (offset - s.raw_start);
    }
    return 0;
}
