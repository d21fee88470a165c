#include "carve/carve.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "analysis/examine.h"
#include "analysis/image_file.h"
#include "analysis/marker.h"
#include "platform/byte_order.h"

namespace {

constexpr uint32_t BLOCK = 64 * 1024;  // a search read; stays in the cache for the scan
constexpr uint32_t E_LFANEW = 0x3C;
constexpr uint32_t PE_SIGNATURE = 0x00004550;
constexpr uint32_t PE_SECTION_COUNT = 0x06;
constexpr uint32_t PE_SECTION_TABLE = 0xF8;
constexpr uint32_t SECTION_HEADER_SIZE = 40;
constexpr uint32_t SECTION_VIRTUAL_SIZE = 0x08;
constexpr uint32_t SECTION_VIRTUAL_ADDRESS = 0x0C;
constexpr uint32_t SECTION_RAW_SIZE = 0x10;
constexpr uint32_t SECTION_RAW_OFFSET = 0x14;
constexpr uint32_t HEADERS_MAX = PE_SECTION_TABLE + SECTION_HEADER_SIZE * MAX_SECTIONS;

struct Counted {
    const CarveInput& in;
    uint64_t bytes_read = 0;
    uint64_t reads = 0;

    // All of `count` bytes at `offset` unless the region ends first: the count, or -1.
    int64_t read(uint64_t offset, uint8_t* buffer, uint32_t count) {
        uint32_t got = 0;
        while (got < count) {
            ++reads;
            const int32_t n = in.read_at(in.context, offset + got, buffer + got, count - got);
            if (n < 0) return -1;
            if (n == 0) break;
            got += static_cast<uint32_t>(n);
            bytes_read += static_cast<uint32_t>(n);
        }
        return got;
    }
};

// The candidate's bytes as a source of their own, offsets from its start.
struct Window {
    Counted* counted;
    uint64_t start;
    uint32_t length;
};

int32_t window_read(void* context, uint32_t offset, void* buffer, uint32_t count) {
    Window& w = *static_cast<Window*>(context);
    if (offset >= w.length) return 0;
    count = std::min(count, w.length - offset);
    // examine_source counts these reads in its record, which the chunk adds up.
    return w.counted->in.read_at(w.counted->in.context, w.start + offset, buffer, count);
}

// One section of a candidate: its raw range and where the loader puts it.
struct Span {
    uint32_t raw;
    uint32_t raw_size;
    uint32_t rva;
    uint32_t loaded;  // of raw_size, the bytes a loader copies (the rest of its window is zeros)
};

// The candidate as loaded: file offsets read from where the loader put them. The headers (below
// the first section's raw data) lie at 0, a section's raw bytes at its RVA, and the bytes no
// section holds read as zeros.
struct Mapped {
    Window window;  // of the file layout's length
    uint32_t headers;
    std::vector<Span> spans;
};

// One piece of a mapped read: up to where the piece at `offset` ends.
int32_t mapped_piece(Mapped& m, uint32_t offset, uint8_t* buffer, uint32_t count) {
    if (offset >= m.window.length) return 0;
    count = std::min(count, m.window.length - offset);
    uint32_t next = m.window.length;  // the first raw range after `offset`
    for (const Span& s : m.spans) {
        if (offset >= s.raw && offset - s.raw < s.raw_size) {
            const uint32_t k = offset - s.raw;
            if (k < s.loaded) {
                const CarveInput& in = m.window.counted->in;
                return in.read_at(in.context, m.window.start + s.rva + k, buffer,
                                  std::min(count, s.loaded - k));
            }
            next = s.raw + s.raw_size;
            break;
        }
        if (s.raw > offset) next = std::min(next, s.raw);
    }
    count = std::min(count, next - offset);
    if (offset < m.headers)
        return window_read(&m.window, offset, buffer, std::min(count, m.headers - offset));
    std::memset(buffer, 0, count);
    return static_cast<int32_t>(count);
}

// The whole count but at the end, as a source's reads are.
int32_t mapped_read(void* context, uint32_t offset, void* buffer, uint32_t count) {
    Mapped& m = *static_cast<Mapped*>(context);
    uint8_t* to = static_cast<uint8_t*>(buffer);
    uint32_t got = 0;
    while (got < count) {
        const int32_t n = mapped_piece(m, offset + got, to + got, count - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(got);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define ZANKU_HAVE_AVX2_CARVE 1
// The positions below `limit`, in runs of 256, that may hold a candidate, added to `found` in
// order; returns where the runs ended. `w` holds limit + 63 bytes.
__attribute__((target("avx2"))) uint32_t search_avx2(const uint8_t* w, uint32_t limit, bool any_mz,
                                                     std::vector<uint32_t>& found) {
    // "M" and, beside it, the marker's first byte (one position in 2^16 of random bytes passes;
    // the caller tests the "Z") or, under -IgnoreSig, the "Z".
    const __m256i m = _mm256_set1_epi8('M');
    const __m256i other =
        _mm256_set1_epi8(any_mz ? 'Z' : static_cast<char>(INFECTION_MARKER & 0xFF));
    const uint32_t second = any_mz ? 1 : MARKER_OFFSET;
#define ZANKU_CARVE_HITS(p)                                                                   \
    _mm256_and_si256(                                                                         \
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), m),        \
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>((p) + second)), \
                          other))
    uint32_t pos = 0;
    for (; limit - pos >= 256; pos += 256) {
        const uint8_t* p = w + pos;
        __m256i any = _mm256_setzero_si256();
        for (int k = 0; k < 256; k += 32) any = _mm256_or_si256(any, ZANKU_CARVE_HITS(p + k));
        if (_mm256_movemask_epi8(any) == 0) continue;
        for (int k = 0; k < 256; k += 32)
            for (uint32_t bits =
                     static_cast<uint32_t>(_mm256_movemask_epi8(ZANKU_CARVE_HITS(p + k)));
                 bits != 0; bits &= bits - 1)
                found.push_back(pos + static_cast<uint32_t>(k) +
                                static_cast<uint32_t>(__builtin_ctz(bits)));
    }
#undef ZANKU_CARVE_HITS
    return pos;
}
#endif

struct ChunkWork {
    const CarveOptions& options;
    Counted counted;
    ImageFile& f;
    CarveResult& out;
    int64_t budget;
    bool over = false;
    uint64_t raw_end = 0;  // of the last candidate's headers: its sections' end, uncut
    Mapped mapped{};

    // The bytes a candidate at `p` is checked over, 0 for no PE image.
    uint64_t candidate_length(uint64_t p, const uint8_t* head, uint8_t* headers) {
        const uint64_t size = counted.in.size;
        const uint64_t pe = p + load_le32(head + E_LFANEW);
        if (pe + 4 > size) return 0;
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(HEADERS_MAX, size - pe));
        const int64_t got = counted.read(pe, headers, want);
        if (got < 4 || load_le32(headers) != PE_SIGNATURE) return 0;
        std::fill(headers + got, headers + HEADERS_MAX, 0);
        const int count = std::clamp<int>(
            static_cast<int16_t>(load_le16(headers + PE_SECTION_COUNT)), 0, MAX_SECTIONS);
        uint64_t end = pe - p + PE_SECTION_TABLE + SECTION_HEADER_SIZE * uint64_t(count);
        for (int i = 0; i < count; ++i) {
            const uint8_t* s = headers + PE_SECTION_TABLE + SECTION_HEADER_SIZE * i;
            end = std::max<uint64_t>(
                end, uint64_t{load_le32(s + SECTION_RAW_OFFSET)} + load_le32(s + SECTION_RAW_SIZE));
        }
        raw_end = end;
        return std::min({end, size - p, options.max_size});
    }

    // The candidate whose headers are in `headers` as loaded, when its sections' windows fit
    // the region: its spans, and the region's bytes from p they cover; false when they do not fit.
    bool mapped_layout(uint64_t p, const uint8_t* headers, Mapped& m, uint64_t* extent) {
        if (raw_end > options.max_size) return false;
        const int count = std::clamp<int>(
            static_cast<int16_t>(load_le16(headers + PE_SECTION_COUNT)), 0, MAX_SECTIONS);
        uint64_t first_raw = raw_end, first_rva = UINT64_MAX, end = 0;
        m.spans.clear();
        for (int i = 0; i < count; ++i) {
            const uint8_t* s = headers + PE_SECTION_TABLE + SECTION_HEADER_SIZE * i;
            const uint32_t raw_size = load_le32(s + SECTION_RAW_SIZE);
            if (raw_size == 0) continue;
            const uint32_t virtual_size = load_le32(s + SECTION_VIRTUAL_SIZE);
            const Span span{load_le32(s + SECTION_RAW_OFFSET), raw_size,
                            load_le32(s + SECTION_VIRTUAL_ADDRESS),
                            virtual_size == 0 ? raw_size : std::min(raw_size, virtual_size)};
            m.spans.push_back(span);
            first_raw = std::min<uint64_t>(first_raw, span.raw);
            first_rva = std::min<uint64_t>(first_rva, span.rva);
            end = std::max<uint64_t>(end, uint64_t{span.rva} + span.loaded);
        }
        if (m.spans.empty()) return false;
        m.headers = static_cast<uint32_t>(std::min(first_raw, first_rva));
        end = std::max<uint64_t>(end, m.headers);
        if (end > counted.in.size - p || end > options.max_size) return false;
        m.window = Window{&counted, p, static_cast<uint32_t>(raw_end)};
        *extent = end;
        return true;
    }

    Verdict examine(const SourceReader& reader, uint32_t size) {
        ByteSource source{};
        source.kind = SOURCE_READER;
        source.size = size;
        source.reader = &reader;
        ExamineOptions eo;
        eo.ignore_sig = options.ignore_sig;
        const Verdict v = examine_source(f, source, eo);
        counted.bytes_read += f.work.bytes_read;
        counted.reads += f.work.reads;
        budget -= static_cast<int64_t>(f.work.bytes_read);
        return v;
    }

    void check(uint64_t p, const uint8_t* head, uint8_t* headers) {
        ++out.candidates;
        if (!over && budget < static_cast<int64_t>(CARVE_CANDIDATE_COST)) stop(p, 0);
        if (over) {
            ++out.not_checked;
            return;
        }
        const uint64_t before = counted.bytes_read;
        const uint64_t length = candidate_length(p, head, headers);
        budget -= static_cast<int64_t>(counted.bytes_read - before);
        if (length == 0) {
            ++out.not_programs;
            return;
        }
        if (static_cast<int64_t>(CARVE_CHECK_FACTOR * length + CARVE_CANDIDATE_COST) > budget) {
            stop(p, length);
            ++out.not_checked;
            return;
        }
        Window w{&counted, p, static_cast<uint32_t>(length)};
        const SourceReader reader{window_read, &w};
        const Verdict v = examine(reader, w.length);
        const bool failed = v == READ_ERROR && f.read_errno != 0;
        const int read_errno = failed ? f.read_errno : 0;
        if (v == READ_ERROR || v == UNRECOGNIZED_FORMAT || v == NOT_IDENTIFIED) {
            // Perhaps an image as loaded (a process, a crash dump): checked again as mapped,
            // its verdict taken only where it finds the viral code.
            uint64_t extent = 0;
            if (mapped_layout(p, headers, mapped, &extent) &&
                static_cast<int64_t>(CARVE_CHECK_FACTOR * raw_end + CARVE_CANDIDATE_COST) <=
                    budget) {
                const SourceReader as_loaded{mapped_read, &mapped};
                const Verdict m = examine(as_loaded, mapped.window.length);
                if (m == INFECTED || m == ALREADY_DISINFECTED) {
                    out.found.push_back({p, extent, m, 0, true});
                    return;
                }
            }
        }
        if (v == INFECTED || v == ALREADY_DISINFECTED || v == NOT_IDENTIFIED || failed)
            out.found.push_back({p, length, v, read_errno, false});
        else
            ++out.not_programs;  // no verdict, no PE image, or bytes it names past its end
    }

    // The first candidate past the budget gets a line; it and the rest are counted.
    void stop(uint64_t p, uint64_t length) {
        over = true;
        out.found.push_back({p, length, NO_VERDICT, 0, false});
    }

    bool is_candidate(uint64_t p, const uint8_t* at) {
        if (p == 0 && options.skip_start) return false;
        if (!options.ignore_sig) return load_le32(at + MARKER_OFFSET) == INFECTION_MARKER;
        const uint64_t pe = p + load_le32(at + E_LFANEW);
        if (pe + 4 > counted.in.size) return false;
        uint8_t sig[4];
        return counted.read(pe, sig, 4) == 4 && load_le32(sig) == PE_SIGNATURE;
    }
};

// Searches and checks the candidates that start in [start, end).
CarveResult carve_chunk(const CarveInput& in, const CarveOptions& options, uint64_t start,
                        uint64_t end, ImageFile& f, uint8_t* buffer, uint8_t* headers) {
    CarveResult out;
    const int64_t budget =
        static_cast<int64_t>(CARVE_WORK_FACTOR * (end - start) + 2 * CARVE_CANDIDATE_COST);
    ChunkWork work{options, Counted{in}, f, out, budget};
    std::vector<uint32_t> hits;
    uint64_t data_end = 0;  // below it, all is data
    for (uint64_t b = start; b < end; b += BLOCK) {
        if (in.data_at != nullptr && b >= data_end) {
            b = std::max(b, in.data_at(in.context, b, &data_end));
            if (b >= end) break;
        }
        const uint32_t want =
            static_cast<uint32_t>(std::min<uint64_t>(BLOCK + IMAGE_HEAD_SIZE, in.size - b));
        const int64_t got = work.counted.read(b, buffer, want);
        if (got < 0) break;  // the file's own check tells of a failed read
        // A candidate needs its 64-byte DOS header inside the region.
        const uint64_t here = std::min<uint64_t>(end - b, BLOCK);
        const uint32_t limit = got < IMAGE_HEAD_SIZE
                                   ? 0
                                   : static_cast<uint32_t>(std::min<uint64_t>(
                                         here, uint64_t(got) - IMAGE_HEAD_SIZE + 1));
        uint32_t from = 0;
#ifdef ZANKU_HAVE_AVX2_CARVE
        static const bool avx2 = __builtin_cpu_supports("avx2");
        if (avx2) {
            hits.clear();
            from = search_avx2(buffer, limit, options.ignore_sig, hits);
            for (uint32_t at : hits)
                if (buffer[at + 1] == 'Z' && work.is_candidate(b + at, buffer + at))
                    work.check(b + at, buffer + at, headers);
        }
#endif
        // The "Z" of each "MZ" by memchr, which the C library runs at the speed of memory:
        // in random bytes one byte in 256 is a "Z".
        const uint8_t* z = buffer + from + 1;
        const uint8_t* const z_end = buffer + limit + 1;
        while (z < z_end) {
            z = static_cast<const uint8_t*>(std::memchr(z, 'Z', static_cast<size_t>(z_end - z)));
            if (z == nullptr) break;
            const uint32_t at = static_cast<uint32_t>(z - 1 - buffer);
            if (buffer[at] == 'M' && work.is_candidate(b + at, buffer + at))
                work.check(b + at, buffer + at, headers);
            ++z;
        }
        if (static_cast<uint64_t>(got) < want) break;
    }
    out.bytes_read = work.counted.bytes_read;
    out.reads = work.counted.reads;
    return out;
}

}  // namespace

CarveResult carve_region(const CarveInput& in, const CarveOptions& options) {
    const uint64_t chunk = carve_chunk_size(options);
    const uint64_t chunks = (in.size + chunk - 1) / chunk;
    std::vector<CarveResult> parts(chunks);
    std::atomic<uint64_t> next{0};
    auto run = [&] {
        auto f = std::make_unique<ImageFile>();
        auto buffer = std::make_unique<uint8_t[]>(BLOCK + IMAGE_HEAD_SIZE);
        auto headers = std::make_unique<uint8_t[]>(HEADERS_MAX);
        for (uint64_t k; (k = next.fetch_add(1)) < chunks;)
            parts[k] = carve_chunk(in, options, k * chunk, std::min(in.size, (k + 1) * chunk), *f,
                                   buffer.get(), headers.get());
    };
    const unsigned threads =
        static_cast<unsigned>(std::min<uint64_t>(std::max(options.threads, 1u), chunks));
    if (threads <= 1) {
        run();
    } else {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(run);
        for (std::thread& t : pool) t.join();
    }
    CarveResult all;
    for (CarveResult& r : parts) {
        all.found.insert(all.found.end(), r.found.begin(), r.found.end());
        all.candidates += r.candidates;
        all.not_programs += r.not_programs;
        all.not_checked += r.not_checked;
        all.bytes_read += r.bytes_read;
        all.reads += r.reads;
    }
    return all;
}

uint64_t carve_chunk_size(const CarveOptions& options) {
    return std::max<uint64_t>({options.chunk, options.max_size / 2, 1});
}

uint64_t carve_bytes_bound(uint64_t size, const CarveOptions& options) {
    const uint64_t chunks = size / carve_chunk_size(options) + 1;
    return (CARVE_WORK_FACTOR + 3) * size + chunks * 2 * CARVE_CANDIDATE_COST;
}

std::vector<uint64_t> carve_candidates_plain(const uint8_t* bytes, uint64_t size, bool ignore_sig) {
    std::vector<uint64_t> found;
    for (uint64_t p = 1; p + IMAGE_HEAD_SIZE <= size; ++p) {
        if (bytes[p] != 'M' || bytes[p + 1] != 'Z') continue;
        if (!ignore_sig) {
            if (load_le32(bytes + p + MARKER_OFFSET) == INFECTION_MARKER) found.push_back(p);
            continue;
        }
        const uint64_t pe = p + load_le32(bytes + p + E_LFANEW);
        if (pe + 4 <= size && load_le32(bytes + pe) == PE_SIGNATURE) found.push_back(p);
    }
    return found;
}
