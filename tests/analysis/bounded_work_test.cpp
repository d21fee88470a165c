// The check's work bounded by the file's size, with every verdict the plain reference gives:
// the crafted files that once cost work growing with the square of their size, the fixture
// builder's images and thousands of seeded mutations of them; and the same verdict whether the
// bytes come from a file or from memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "analysis/image_file.h"
#include "check/check_file.h"
#include "output/report.h"
#include "tests/analysis/reference_check.h"
#include "tests/analysis/work_bound.h"
#include "tests/support/capture.h"
#include "tests/support/pe_builder.h"
#include "tests/support/scan_flags.h"
#include "tests/support/temp_tree.h"

namespace {

using pe::Bytes;
using pe::cat;

constexpr uint32_t SLOT = 0x00500000;  // top byte 00, unlike the E8 behind each frame jump

struct Named {
    std::string name;
    Bytes bytes;
};

Verdict examine_bytes(ImageFile& f, const Bytes& b) {
    return examine_source(f, ByteSource{SOURCE_MEMORY, -1, b.data(), uint32_t(b.size())},
                          examine_options());
}

Verdict examine_bytes(const Bytes& b) {
    ImageFile f;
    return examine_bytes(f, b);
}

// The fixture builder's images, and variants that reach each answer of the second search.
std::vector<Named> fixture_images() {
    std::vector<Named> out = {
        {"clean", pe::make_clean().build()},
        {"infected", pe::make_infected().build()},
        {"disinfected", pe::make_disinfected().build()},
        {"infected_slot", pe::make_infected_slot().build()},
        {"disinfected_slot", pe::make_disinfected_slot().build()},
        {"not_identified_slot", pe::make_not_identified_slot().build()},
        {"unrecognized", pe::make_unrecognized().build()},
        {"header_only", pe::make_header_only().build()},
    };
    // The slot form confirmed by a jmp [slot_va] in the first section, after a decoy.
    pe::PeImage jump = pe::make_not_identified_slot();
    const Bytes nis = jump.build();
    const Bytes push = {0xFF, 0x35};
    const auto at = std::search(nis.begin(), nis.end(), push.begin(), push.end());
    const Bytes slot(at + 2, at + 6);
    jump.put(pe::TEXT_RAW + 0x300, cat({{0x90, 0x90}, slot, {0xFF, 0x25}, slot}));
    out.push_back({"slot_jump_in_first_section", jump.build()});
    // At the first section's edges: from its first byte, to its last, and one byte over.
    const uint32_t text_end = pe::TEXT_RAW + pe::SECTION_LEN;
    for (uint32_t edge_at : {pe::TEXT_RAW, text_end - 6, text_end - 5}) {
        pe::PeImage edge = pe::make_not_identified_slot();
        edge.put(edge_at, cat({{0xFF, 0x25}, slot}));
        out.push_back({"slot_jump_at_" + std::to_string(edge_at), edge.build()});
    }
    return out;
}

TEST(BoundedWork, SecondSearchAtTheFirstSectionsEdges) {
    const uint32_t text_end = pe::TEXT_RAW + pe::SECTION_LEN;
    const std::pair<uint32_t, Verdict> cases[] = {
        {pe::TEXT_RAW, INFECTED}, {text_end - 6, INFECTED}, {text_end - 5, NOT_IDENTIFIED}};
    std::vector<Named> images = fixture_images();
    for (const auto& [at, expected] : cases) {
        auto it = std::find_if(images.begin(), images.end(), [&](const Named& n) {
            return n.name == "slot_jump_at_" + std::to_string(at);
        });
        ASSERT_NE(it, images.end());
        EXPECT_EQ(examine_bytes(it->bytes), expected) << it->name;
        EXPECT_EQ(reference::check_bytes(it->bytes), expected) << it->name;
    }
}

// Crafted files small enough for the reference, and with hits of each kind mixed.
std::vector<Named> crafted_images(uint32_t length) {
    std::vector<Named> out = {
        {"slot_loops_same", pe::make_slot_loops(length, SLOT, false).build()},
        {"slot_loops_distinct", pe::make_slot_loops(length, SLOT, true).build()},
        {"anchor_eb_fe", pe::make_repeated(length, cat({pe::LEA_EBX_ESP10, {0xEB, 0xFE}})).build()},
        {"anchor_ret", pe::make_repeated(length, cat({pe::LEA_EBX_ESP10, pe::RET})).build()},
    };
    // Distinct slots, one of which also stands behind FF 25 near the end of the section: the
    // hits before it wait, and its answer decides.
    pe::PeImage late = pe::make_slot_loops(length, SLOT, true);
    late.put(pe::TEXT_RAW + length - 32, cat({{0xFF, 0x25}, pe::le32(SLOT + 7), pe::NOP}));
    out.push_back({"slot_loops_late_jump", late.build()});
    // The same slot past the first section's end, for an earlier hit: NOT_IDENTIFIED first.
    pe::PeImage past = pe::make_slot_loops(length, SLOT, true);
    past.file_size = pe::TEXT_RAW + length + 16;
    past.put(pe::TEXT_RAW + length + 4, pe::le32(SLOT + 3));
    out.push_back({"slot_loops_past_section", past.build()});
    // Traces that bounce between two blocks, from hits 9 and 13 bytes apart.
    out.push_back(
        {"block_pairs", pe::make_block_pairs(pe::TEXT_RAW + 4 * length, length, 2, 9, 1).build()});
    out.push_back({"block_pairs_13",
                   pe::make_block_pairs(pe::TEXT_RAW + 4 * length, length / 2, 5, 13, 2).build()});
    // The slot value at file offset 0 ends every second search for it with nothing found.
    Bytes zero = pe::make_slot_loops(length, SLOT, false).build();
    const Bytes z = pe::le32(SLOT);
    std::copy(z.begin(), z.end(), zero.begin());
    out.push_back({"slot_at_offset_0", zero});
    return out;
}

void expect_as_reference(const Named& c, ScanFlags flags = 0) {
    ScanFlagsScope scope(flags);
    const Verdict want = reference::check_bytes(c.bytes);
    const Verdict got = examine_bytes(c.bytes);
    EXPECT_EQ(got, want) << c.name << " flags " << flags;
}

TEST(BoundedWork, AgreesWithTheReferenceOnFixturesAndCraftedFiles) {
    for (const Named& c : fixture_images()) expect_as_reference(c);
    for (uint32_t length : {0x800u, 0x2000u, 0x8000u})
        for (const Named& c : crafted_images(length)) {
            expect_as_reference(c);
            expect_as_reference(c, IGNORE_SIG);
        }
}

// Byte changes aimed at what the check reads: header fields, the tracer's instructions, slot
// values and FF 25 before them, jumps, truncation.
Bytes mutate(Bytes b, std::mt19937& rng) {
    auto pick = [&](uint32_t n) { return n == 0 ? 0u : static_cast<uint32_t>(rng() % n); };
    auto place = [&](const Bytes& piece) {
        if (b.size() < piece.size()) return;
        const uint32_t at = pick(static_cast<uint32_t>(b.size() - piece.size() + 1));
        std::copy(piece.begin(), piece.end(), b.begin() + at);
    };
    // A value already in the file, so that slots and their neighbours repeat.
    auto some_dword = [&]() {
        return b.size() < 4 ? 0u : load_le32(b.data() + pick(static_cast<uint32_t>(b.size() - 3)));
    };
    const int changes = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < changes; ++i) {
        switch (pick(10)) {
            case 0:
                if (!b.empty())
                    b[pick(static_cast<uint32_t>(b.size()))] = static_cast<uint8_t>(rng());
                break;
            case 1:
                if (b.size() > 0x200) b[0x80 + pick(0x180)] ^= static_cast<uint8_t>(1u << pick(8));
                break;
            case 2:
                place(pe::LEA_EBX_ESP10);
                break;
            case 3:
                place(cat({{0xFF, 0x25}, pe::le32(some_dword())}));
                break;
            case 4:
                place(pe::le32(some_dword()));
                break;
            case 5:
                place({static_cast<uint8_t>(0xE8 + pick(2)), static_cast<uint8_t>(rng()),
                       static_cast<uint8_t>(pick(2) ? 0 : 0xFF), static_cast<uint8_t>(0), 0});
                break;
            case 6:
                place({0xEB, static_cast<uint8_t>(rng())});
                break;
            case 7: {
                static const Bytes tokens[] = {pe::SUB_EBP_EBP, pe::PUSH_EBX_14, pe::XCHG_EBX8_EBP,
                                               pe::PUSHAD,      pe::RET,         {0x70},
                                               {0xFF, 0x15},    {0x81, 0xED}};
                place(tokens[pick(8)]);
                break;
            }
            case 8:
                b.resize(pick(static_cast<uint32_t>(b.size() + 1)));
                break;
            default:
                if (b.size() > 8) {
                    // Copy a stretch of the file elsewhere in it.
                    const uint32_t len = 1 + pick(40);
                    if (b.size() > len) {
                        const uint32_t from = pick(static_cast<uint32_t>(b.size() - len));
                        place(Bytes(b.begin() + from, b.begin() + from + len));
                    }
                }
                break;
        }
    }
    return b;
}

TEST(BoundedWork, AgreesWithTheReferenceOnMutations) {
    std::vector<Named> seeds = fixture_images();
    for (Named& c : crafted_images(0x600)) seeds.push_back(std::move(c));
    std::mt19937 rng(20240611);
    ImageFile f;       // reused throughout, as a walker's record would be
    ImageFile capped;  // the same, held to a block or two of views
    int decided = 0;
    for (int i = 0; i < 6000; ++i) {
        const Named& seed = seeds[static_cast<size_t>(i) % seeds.size()];
        const Bytes b = mutate(seed.bytes, rng);
        const ScanFlags flags = i % 5 == 0 ? IGNORE_SIG : 0;
        ScanFlagsScope scope(flags);
        const Verdict want = reference::check_bytes(b);
        const Verdict got = examine_bytes(f, b);
        ASSERT_EQ(got, want) << "mutation " << i << " of " << seed.name;
        capped.view_cap = 1 + static_cast<uint32_t>(i) % 2;
        ASSERT_EQ(examine_bytes(capped, b), want) << "mutation " << i << " of " << seed.name;
        ASSERT_TRUE(work_bound::holds(capped.work, b.size(), capped.view_cap));
        decided += want == INFECTED || want == ALREADY_DISINFECTED;
    }
    // The mutations keep reaching the verdicts on viral code, not only the header's failures.
    EXPECT_GT(decided, 600);
}

TEST(BoundedWork, FileAndMemoryGiveTheSameVerdict) {
    TempTree tree;
    std::vector<Named> all = fixture_images();
    for (Named& c : crafted_images(0x4000)) all.push_back(std::move(c));
    for (const Named& c : all) {
        SCOPED_TRACE(c.name);
        const std::string path = tree.write(c.name + ".exe", c.bytes);
        const Verdict v = examine_bytes(c.bytes);
        EXPECT_EQ(check(path), expected_line(v, path));
        EXPECT_EQ(v, reference::check_bytes(c.bytes));
    }
}

// The crafted files at the sizes that once took seconds to an hour: the bytes read, the steps
// and the passes stay within the bounds image_file.h and tracer.h state.
TEST(BoundedWork, CraftedFilesStayWithinTheBound) {
    struct Case {
        const char* name;
        pe::PeImage image;
        Verdict expected;
    };
    const Case cases[] = {
        {"slot loops, one slot, 256 KiB", pe::make_slot_loops(256u << 10, SLOT, false),
         NOT_IDENTIFIED},
        {"slot loops, distinct slots, 1 MiB", pe::make_slot_loops(1u << 20, SLOT, true),
         NOT_IDENTIFIED},
        {"anchor and EB FE, 1 MiB",
         pe::make_repeated(1u << 20, cat({pe::LEA_EBX_ESP10, {0xEB, 0xFE}})), NOT_IDENTIFIED},
        {"anchor and C3, 1 MiB", pe::make_repeated(1u << 20, cat({pe::LEA_EBX_ESP10, pe::RET})),
         NOT_IDENTIFIED},
        {"bouncing between blocks 3 apart, 1 MiB",
         pe::make_block_pairs(1u << 20, VIEW_BLOCK, 3, 9, 1), NOT_IDENTIFIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = c.image.build();
        const uint64_t n = b.size();
        ImageFile f;
        EXPECT_EQ(examine_bytes(f, b), c.expected);
        // The header, the anchor search once, each view block once, one pass.
        EXPECT_LE(f.work.bytes_read,
                  64 + WINDOW_SIZE + n + (n / VIEW_BLOCK + 1) * (VIEW_BLOCK + VIEW_REACH) + n);
        EXPECT_LE(f.work.passes, 1u);
        // Hits stand at least 4 bytes apart; each takes at most TRACE_STEP_LIMIT + 1 steps.
        EXPECT_LE(f.work.steps, (n / 4 + 1) * (TRACE_STEP_LIMIT + 1));
        EXPECT_TRUE(work_bound::holds(f.work, n));
    }
}

// Past 16 MiB, blocks 1,024 apart once shared a view slot, and a trace bouncing between them
// reloaded 17 KiB at every step: the files below took minutes. Read from sparse files, their
// bytes and read calls stay within the bound for any size, each view block read once.
TEST(BoundedWork, BouncingBetweenBlocksPastSixteenMiB) {
    struct Case {
        uint32_t size;
        uint32_t distance;  // in blocks
        uint32_t every;     // blocks with hits
    };
    const Case cases[] = {{32u << 20, VIEW_BLOCKS_KEPT, 61},
                          {64u << 20, VIEW_BLOCKS_KEPT, 97},
                          {64u << 20, 3 * VIEW_BLOCKS_KEPT, 89}};
    TempTree tree;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size >> 20) + " MiB, " + std::to_string(c.distance));
        const pe::PeImage img = pe::make_block_pairs(c.size, VIEW_BLOCK, c.distance, 9, c.every);
        const std::string path = tree.path("pairs.exe");
        ASSERT_TRUE(pe::write_sparse(path, img));
        OpenStatus status;
        const FileHandle h = file_open(path.c_str(), &status);
        ASSERT_GE(h, 0);
        ImageFile f;
        EXPECT_EQ(examine_source(f, ByteSource{SOURCE_FILE, h, nullptr, c.size}, examine_options()),
                  NOT_IDENTIFIED);
        file_close(h);
        EXPECT_GT(f.work.hits, 10000u);
        EXPECT_TRUE(work_bound::holds(f.work, c.size))
            << f.work.bytes_read << " bytes in " << f.work.reads << " reads, " << f.work.steps
            << " steps";
        // Each bounce ends where it began: the anchor, the lea, P, R, P again, the last look.
        EXPECT_EQ(f.work.steps, f.work.hits * 5);
    }
}

// Past the views' cap the oldest-loaded block makes room: a record held to a few blocks (as a
// file past 64 MiB is held to VIEW_BLOCKS_HELD) reloads what it let go, gives the reference's
// verdict, and stays within the bound for its cap.
TEST(BoundedWork, ViewsHeldToTheirCapAgreeWithTheReference) {
    std::vector<Named> all = fixture_images();
    for (uint32_t length : {0x2000u, 0x8000u})
        for (Named& c : crafted_images(length)) all.push_back(std::move(c));
    std::vector<Verdict> want[2];
    for (const Named& c : all) {
        for (int ignoring = 0; ignoring < 2; ++ignoring) {
            ScanFlagsScope scope(ignoring ? IGNORE_SIG : 0);
            want[ignoring].push_back(reference::check_bytes(c.bytes));
        }
    }
    for (uint32_t cap : {1u, 2u, 3u, 8u}) {
        ImageFile f;  // reused, so that the held blocks of one file meet the next
        f.view_cap = cap;
        for (size_t i = 0; i < all.size(); ++i) {
            for (int ignoring = 0; ignoring < 2; ++ignoring) {
                SCOPED_TRACE(all[i].name + ", cap " + std::to_string(cap) +
                             (ignoring ? ", -IgnoreSig" : ""));
                ScanFlagsScope scope(ignoring ? IGNORE_SIG : 0);
                EXPECT_EQ(examine_bytes(f, all[i].bytes), want[ignoring][i]);
                EXPECT_TRUE(work_bound::holds(f.work, all[i].bytes.size(), cap))
                    << f.work.bytes_read << " bytes in " << f.work.reads << " reads";
            }
        }
    }
    // Bouncing between blocks 4 apart, one block held: the pair is read again at every bounce,
    // past what each block read once would cost, and within what the steps allow.
    const Bytes pairs = pe::make_block_pairs(pe::TEXT_RAW + 4 * 0x8000, 0x8000, 2, 9, 1).build();
    const uint64_t n = pairs.size();
    const uint64_t once = work_bound::bytes_read(n, 1, n / VIEW_BLOCK + 1);
    for (uint32_t cap : {1u, VIEW_BLOCKS_HELD}) {
        SCOPED_TRACE(cap);
        ImageFile f;
        f.view_cap = cap;
        EXPECT_EQ(examine_bytes(f, pairs), NOT_IDENTIFIED);
        EXPECT_TRUE(work_bound::holds(f.work, n, cap));
        if (cap == 1)
            EXPECT_GT(f.work.bytes_read, once);
        else
            EXPECT_LE(f.work.bytes_read, once);
    }
}

// More hits waiting than one batch holds: the first batch is answered in a pass, the rest in a
// second, and the one hit whose slot stands behind FF 25 decides.
TEST(BoundedWork, HitsBeyondOneBatch) {
    const uint32_t blocks = SLOT_BATCH + 4000;
    const uint32_t length = blocks * 32;
    for (uint32_t jump_to : {100u, SLOT_BATCH + 100}) {
        SCOPED_TRACE(jump_to);
        pe::PeImage img = pe::make_slot_loops(length + 16, SLOT, true);
        img.put(pe::TEXT_RAW + length, cat({{0xFF, 0x25}, pe::le32(SLOT + jump_to)}));
        ImageFile f;
        EXPECT_EQ(examine_bytes(f, img.build()), INFECTED);
        EXPECT_EQ(f.work.passes, jump_to < SLOT_BATCH ? 1u : 2u);
    }
    // No verdict in any batch: two passes, then the anchor search's end.
    ImageFile f;
    EXPECT_EQ(examine_bytes(f, pe::make_slot_loops(length, SLOT, true).build()), NOT_IDENTIFIED);
    EXPECT_EQ(f.work.passes, 2u);
}

// A record reused from file to file keeps nothing of the last one: its views are of the
// earlier file's blocks until the next file's loads replace them.
TEST(BoundedWork, AReusedRecordKeepsNothing) {
    ImageFile f;
    const Bytes infected = pe::make_infected().build();
    Bytes clean = pe::make_clean().build();
    clean.resize(infected.size());
    EXPECT_EQ(examine_bytes(f, infected), INFECTED);
    EXPECT_EQ(examine_bytes(f, pe::make_disinfected().build()), ALREADY_DISINFECTED);
    EXPECT_EQ(examine_bytes(f, infected), INFECTED);
    EXPECT_EQ(examine_bytes(f, clean), NOT_IDENTIFIED);
}

}  // namespace
