// The read window, the forward search and the section lookups.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "analysis/image_file.h"
#include "tests/support/temp_tree.h"

namespace {

// Opens a file into a record as the check does.
class OpenImage {
  public:
    explicit OpenImage(const std::string& path) {
        OpenStatus status;
        handle_ = file_open(path.c_str(), &status);
        const auto size = static_cast<uint32_t>(file_seek(handle_, 0, FILE_END_ORIGIN));
        image_begin(f, ByteSource{SOURCE_FILE, handle_, nullptr, size});
    }
    ~OpenImage() { file_close(handle_); }

    ImageFile f;

  private:
    FileHandle handle_;
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    // Skewed towards the first byte of the value, so the first-byte scan has many false starts.
    for (auto& x : b) x = rng() % 4 == 0 ? 0x8D : static_cast<uint8_t>(rng());
    return b;
}

constexpr uint32_t VALUE = 0x10245C8D;

void plant(std::vector<uint8_t>& b, size_t at) {
    b[at] = 0x8D, b[at + 1] = 0x5C, b[at + 2] = 0x24, b[at + 3] = 0x10;
}

// The search done the obvious way.
uint32_t naive_find(const std::vector<uint8_t>& b, uint32_t from) {
    for (size_t i = from; i + 4 <= b.size(); ++i)
        if (b[i] == 0x8D && b[i + 1] == 0x5C && b[i + 2] == 0x24 && b[i + 3] == 0x10)
            return static_cast<uint32_t>(i);
    return 0;
}

TEST(ReadWindow, CountsAndEnds) {
    TempTree tree;
    std::vector<uint8_t> bytes = random_bytes(20000, 1);
    OpenImage img(tree.write("f", bytes));
    const struct {
        uint32_t offset, count;
    } cases[] = {{0, 16384}, {10000, 10000}, {19999, 1}, {20000, 0}, {20001, 0}, {0xFFFFFFFF, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(read_window(img.f, c.offset), c.count);
        if (c.count > 0) {
            EXPECT_EQ(img.f.window[0], bytes[c.offset]);
        }
    }
}

TEST(ReadWindow, BytesPastAShortLoadReadAsZero) {
    TempTree tree;
    std::vector<uint8_t> bytes(20000, 0xAA);
    OpenImage img(tree.write("f", bytes));
    ASSERT_EQ(read_window(img.f, 0), WINDOW_SIZE);
    ASSERT_EQ(read_window(img.f, 19990), 10u);
    EXPECT_EQ(img.f.window[9], 0xAA);
    for (uint32_t i = 10; i < WINDOW_SIZE; ++i) ASSERT_EQ(img.f.window[i], 0) << i;
}

TEST(FindDword, AgreesWithAPlainSearch) {
    TempTree tree;
    // Plants at offset 0, 1, across the first and second chunk boundaries at every split
    // (the second chunk starts at 16384 - 3 carried bytes), and in the last four bytes.
    std::vector<uint8_t> bytes = random_bytes(40000, 2);
    std::vector<size_t> planted = {0, 1, 9, 16380, 16382, 32764, 32765, 32767, 39996};
    for (size_t at : planted) plant(bytes, at);
    OpenImage img(tree.write("f", bytes));

    std::vector<uint32_t> froms = {0,     1,     2,     16381, 16383, 16384, 32766,
                                   32768, 39995, 39996, 39997, 39999, 40000, 0xFFFFFFFF};
    for (size_t at : planted) froms.push_back(static_cast<uint32_t>(at + 1));
    for (uint32_t from : froms) {
        SCOPED_TRACE(from);
        EXPECT_EQ(find_dword(img.f, from, VALUE), naive_find(bytes, from));
    }
    // A match at offset 0 reads as none.
    EXPECT_EQ(find_dword(img.f, 0, VALUE), 1u);
    std::vector<uint8_t> only_first = std::vector<uint8_t>(100, 0);
    plant(only_first, 0);
    OpenImage img2(tree.write("g", only_first));
    EXPECT_EQ(find_dword(img2.f, 0, VALUE), 0u);
}

TEST(FindDword, EveryHitAgreesWithAPlainSearch) {
    TempTree tree;
    // Dense near misses (8D 5C with the wrong tail) around real hits, so the vector filter
    // passes often and several candidates share one block.
    std::mt19937 rng(3);
    std::vector<uint8_t> bytes = random_bytes(70000, 4);
    for (size_t i = 0; i + 4 <= bytes.size(); i += 1 + rng() % 40) {
        bytes[i] = 0x8D, bytes[i + 1] = 0x5C;
        if (rng() % 3 == 0) bytes[i + 2] = 0x24, bytes[i + 3] = rng() % 2 ? 0x10 : 0x11;
    }
    OpenImage img(tree.write("f", bytes));
    uint32_t from = 0;
    for (int n = 0;; ++n) {
        uint32_t want = naive_find(bytes, from);
        ASSERT_EQ(find_dword(img.f, from, VALUE), want) << "from " << from;
        if (want == 0) {
            EXPECT_GT(n, 100);
            break;
        }
        from = want + 1;
    }
}

TEST(FindDword, NeverRunsPastTheEnd) {
    TempTree tree;
    // The value's first three bytes end the file; a fourth byte would complete it.
    std::vector<uint8_t> bytes(16384 * 2 + 7, 0);
    bytes[bytes.size() - 3] = 0x8D, bytes[bytes.size() - 2] = 0x5C, bytes[bytes.size() - 1] = 0x24;
    OpenImage img(tree.write("f", bytes));
    EXPECT_EQ(find_dword(img.f, 0, VALUE), 0u);
    // Nor past `size` when the file holds more than that.
    plant(bytes, bytes.size() - 3 - 1);
    OpenImage img2(tree.write("g", bytes));
    EXPECT_EQ(find_dword(img2.f, 0, VALUE), bytes.size() - 4);
    img2.f.source.size -= 1;
    EXPECT_EQ(find_dword(img2.f, 0, VALUE), 0u);
}

TEST(FindDword, ReadErrorReadsAsNone) {
    ImageFile f;
    image_begin(f, ByteSource{SOURCE_FILE, -1, nullptr, 100});
    EXPECT_EQ(find_dword(f, 0, VALUE), 0u);
    EXPECT_EQ(read_window(f, 0), 0u);
    EXPECT_EQ(load_view(f, 0), nullptr);
}

// The views hold each block once up to their cap, then let the oldest-loaded go: the bytes are
// always the file's, and the reads are exactly the blocks not held.
TEST(LoadView, EachBlockOnceUpToTheCapThenTheOldestLoadedMakesRoom) {
    const std::vector<uint8_t> bytes = random_bytes(5 * VIEW_BLOCK + 100, 7);
    const struct {
        uint32_t cap;
        std::vector<uint32_t> blocks;  // loaded in this order
        uint64_t reads;
    } cases[] = {
        {VIEW_BLOCKS_HELD, {0, 2, 0, 1, 2, 5, 0, 5}, 4},
        {2, {0, 1, 0, 2, 1, 0, 1}, 5},  // 2 lets 0 go, 0 lets 1 go, 1 lets 2 go
        {1, {0, 0, 1, 0, 5, 5}, 4},
    };
    ImageFile f;  // reused, as from file to file
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        f.view_cap = c.cap;
        image_begin(f, ByteSource{SOURCE_MEMORY, -1, bytes.data(), uint32_t(bytes.size())});
        for (uint32_t block : c.blocks) {
            const uint32_t at = block * VIEW_BLOCK + 37;
            const uint8_t* v = load_view(f, at);
            ASSERT_NE(v, nullptr);
            for (uint32_t i = 0; i < VIEW_REACH; ++i)
                ASSERT_EQ(v[i], at + i < bytes.size() ? bytes[at + i] : 0) << block << " " << i;
        }
        EXPECT_EQ(f.work.reads, c.reads);
    }
}

TEST(SectionLookup, FirstContainingSectionInTableOrder) {
    ImageFile f;
    f.sections[0] = {0x1000, 0x2000, 0x400, 0x500};    // raw shorter than virtual
    f.sections[1] = {0x1800, 0x3000, 0x800, 0x900};    // overlaps entry 0
    f.sections[2] = {0x5000, 0x5000, 0xA00, 0xB00};    // VirtualSize 0
    f.sections[3] = {0x6000, 0x7000, 0xC00, 0xC00};    // SizeOfRawData 0
    f.sections[4] = {0xFFFFF000, 0x10, 0xD00, 0xE00};  // wraps: contains nothing
    f.section_count = 5;
    const struct {
        uint32_t va, offset;
    } to_offset[] = {
        {0x1000, 0x400},  {0x1FFF, 0x13FF},  // past raw_end, still translated
        {0x1800, 0xC00},                     // overlap: entry 0 wins
        {0x2000, 0x1000},                    // entry 0's va_end falls in entry 1
        {0x3000, 0},      {0x5000, 0},      {0x6000, 0xC00}, {0x0FFF, 0}, {0xFFFFF800, 0},
    };
    for (const auto& c : to_offset) EXPECT_EQ(va_to_offset(f, c.va), c.offset) << std::hex << c.va;
    const struct {
        uint32_t offset, va;
    } to_va[] = {
        {0x400, 0x1000},     {0x4FF, 0x10FF}, {0x500, 0},
        {0x800, 0x1800},     {0xA00, 0x5000},  // VirtualSize 0 does not matter for offsets
        {0xC00, 0},                            // SizeOfRawData 0 holds no offset
        {0xD80, 0xFFFFF080},
    };
    for (const auto& c : to_va) EXPECT_EQ(offset_to_va(f, c.offset), c.va) << std::hex << c.offset;

    for (int16_t count : {int16_t{0}, int16_t{-1}, int16_t{-32768}}) {
        f.section_count = count;
        EXPECT_EQ(va_to_offset(f, 0x1000), 0u);
        EXPECT_EQ(offset_to_va(f, 0x400), 0u);
    }
}

}  // namespace
