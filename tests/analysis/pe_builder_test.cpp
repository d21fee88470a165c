// The fixture builder's images, read back by an independent PE parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "tests/support/pe_builder.h"
#include "tests/support/temp_tree.h"

namespace {

// Tests the image builder in two ways. An external Python parser reads built files, and its
// printed header fields must equal the text expected_fields derives from the same PeImage; a
// second test inspects built bytes directly. Whole strings are compared, so field order, spacing
// and number base must match the parser's output exactly.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "popen failed";
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// What the parser should print for `img`, from the builder's own fields.
std::string expected_fields(const pe::PeImage& img) {
    std::ostringstream o;
    // The hex base stays in force for every later integer, the section count included: 0xC8 prints
    // as c8, without a prefix.
    o << std::hex;
    o << "e_magic 5a4d\n"
      << "e_lfanew " << img.e_lfanew << "\n"
      << "signature 4550\n"
      << "machine 14c\n"
      << "sections " << img.sections.size() << "\n"
      << "magic 10b\n"
      << "entry " << img.entry_rva << "\n"
      << "base " << img.image_base << "\n";
    for (const pe::Section& s : img.sections)
        o << "section " << s.name << " " << s.virtual_address << " " << s.virtual_size << " "
          << s.raw_offset << " " << s.raw_size << "\n";
    return o.str();
}

// Each section gets its own name, address, virtual size and raw offset, so mixed-up table entries
// show. For i = 4 that is .s4 at RVA 0x5000, virtual size 0x304, raw offset 0xC00.
pe::PeImage many_sections() {
    pe::PeImage img;
    img.e_lfanew = 0xC8;
    img.image_base = 0x10000000;
    img.entry_rva = 0x2010;
    for (uint32_t i = 0; i < 5; ++i)
        img.sections.push_back(
            {".s" + std::to_string(i), 0x1000 * (i + 1), 0x300 + i, 0x400 + 0x200 * i, 0x200});
    return img;
}

TEST(PeBuilder, ImagesParseWithIndependentParser) {
    TempTree tree;
    const struct {
        const char* name;
        pe::PeImage img;
    } cases[] = {
        {"clean", pe::make_clean()},
        {"infected", pe::make_infected()},
        {"disinfected", pe::make_disinfected()},
        {"infected_slot", pe::make_infected_slot()},
        {"disinfected_slot", pe::make_disinfected_slot()},
        {"not_identified_slot", pe::make_not_identified_slot()},
        {"many_sections", many_sections()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tree.write(c.name, c.img.build());
        // Redirecting stderr puts the parser's error text into the compared string, so a failed
        // run shows its message in the mismatch.
        EXPECT_EQ(run(std::string(ZANKU_PYTHON3) + " " + ZANKU_PE_FIELDS + " " + path + " 2>&1"),
                  expected_fields(c.img));
    }
}

TEST(PeBuilder, PlacesCodeAtAddressesAndOffsets) {
    pe::PeImage img = pe::make_clean();
    uint32_t off = img.put_va(pe::DEFAULT_BASE + pe::ZK_RVA + 0x10, pe::LEA_EBX_ESP10);
    EXPECT_EQ(off, pe::ZK_RAW + 0x10);
    img.put(0x20, {0xAB});
    pe::Bytes b = img.build();
    EXPECT_EQ(b.size(), pe::ZK_RAW + pe::SECTION_LEN);
    EXPECT_EQ(pe::Bytes(b.begin() + off, b.begin() + off + 4), pe::LEA_EBX_ESP10);
    EXPECT_EQ(b[0x20], 0xAB);
    EXPECT_EQ(pe::Bytes(b.begin() + 0x1C, b.begin() + 0x20), pe::le32(pe::MARKER));
    EXPECT_THROW(img.offset_of(pe::DEFAULT_BASE + 0x2000), std::out_of_range);

    // The same PeImage is built again with changed fields. A length of 0x60 still covers 0x1C to
    // 0x1F, so the absent marker can be checked as four zero bytes.
    img.marked = false;
    img.file_size = 0x60;
    b = img.build();
    EXPECT_EQ(b.size(), 0x60u);
    EXPECT_EQ(pe::Bytes(b.begin() + 0x1C, b.begin() + 0x20), pe::Bytes(4, 0));
}

}  // namespace
