// The archive reader on archives the ordinary tools write from the fixture builder's images:
// every member delivered with exactly its bytes, from every container, from a file and from
// memory, nested; and an outcome for every archive that cannot be read whole.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/marker.h"
#include "archive/archive_scan.h"
#include "tests/support/pe_builder.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_tree.h"

namespace {

using pe::Bytes;
using Chain = std::vector<std::string>;

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr int SKIPPED = 77;  // pack.py: the format's tool is not installed

struct Member {
    std::string name;
    Bytes bytes;
    uint64_t padded_to = 0;  // zeros behind the bytes up to this size, written by the packer
};

// Packs `members` with tests/archive/pack.py; nullopt when the format's tool is missing.
std::optional<Bytes> pack(const std::string& format, const std::vector<Member>& members,
                          const std::vector<std::string>& options = {}) {
    TempTree t;
    std::vector<std::string> argv = {ZANKU_PYTHON3, ZANKU_PACK, format, t.path("out")};
    argv.insert(argv.end(), options.begin(), options.end());
    for (size_t i = 0; i < members.size(); ++i) {
        std::string source = t.write("src/" + std::to_string(i), members[i].bytes);
        if (members[i].padded_to)
            source = "zeros:" + std::to_string(members[i].padded_to) + ":" + source;
        argv.push_back(members[i].name + "=" + source);
    }
    const Outcome o = run_program(argv);
    if (o.status == SKIPPED) return std::nullopt;
    EXPECT_EQ(o.status, 0) << format << ": " << o.err;
    return read_all(t.path("out"));
}

#define PACK_OR_SKIP(var, ...)                                              \
    const std::optional<Bytes> var##_packed = pack(__VA_ARGS__);            \
    if (!var##_packed) GTEST_SKIP() << "no tool installed for this format"; \
    const Bytes& var = *var##_packed

bool marked(const uint8_t* data, size_t size) {
    return size >= IMAGE_HEAD_SIZE && data[MARKER_OFFSET] == (pe::MARKER & 0xFF) &&
           data[0x1D] == (pe::MARKER >> 8 & 0xFF) && data[0x1E] == (pe::MARKER >> 16 & 0xFF) &&
           data[0x1F] == pe::MARKER >> 24;
}

struct Problem {
    Chain chain;
    ArchiveProblem problem;
    std::string detail;
};

// What a scan showed the visitor. The visitor asks for a member whole as the file check
// would: when its head is marked, or for every member of at least 64 bytes under -IgnoreSig.
struct Record {
    bool ignore_sig = false;
    int stop_after = -1;  // answer -7 to this many-th head
    std::vector<std::pair<Chain, Bytes>> heads;
    std::map<Chain, Bytes> checked;  // the members that got to the check, whole
    std::vector<Problem> problems;
    std::optional<Chain> pending;  // the member whose whole call may follow
    int result = 0;
};

Chain chain_of(const char* const* names, int count) {
    return Chain(names, names + count);
}

int on_member(void* context, const ArchiveMember& m) {
    Record& r = *static_cast<Record*>(context);
    const Chain chain = chain_of(m.names, m.name_count);
    // A problem can keep the whole call away; then the next call is the next member's head.
    if (r.pending == chain && m.whole) {
        r.pending.reset();
        EXPECT_TRUE(r.checked.emplace(chain, Bytes(m.data, m.data + m.size)).second);
        return 0;
    }
    r.pending.reset();
    // The head holds at least the marker test's bytes, unless it is the whole member.
    EXPECT_TRUE(m.whole || m.size >= IMAGE_HEAD_SIZE);
    r.heads.emplace_back(chain, Bytes(m.data, m.data + m.size));
    if (r.stop_after >= 0 && static_cast<int>(r.heads.size()) == r.stop_after) return -7;
    if (!(r.ignore_sig ? m.size >= IMAGE_HEAD_SIZE : marked(m.data, m.size))) return ARCHIVE_PASS;
    if (m.whole) {
        EXPECT_TRUE(r.checked.emplace(chain, Bytes(m.data, m.data + m.size)).second);
        return ARCHIVE_PASS;
    }
    r.pending = chain;
    return ARCHIVE_WHOLE;
}

void on_problem(void* context, const char* const* names, int count, ArchiveProblem p,
                const char* detail) {
    Record& r = *static_cast<Record*>(context);
    r.problems.push_back({chain_of(names, count), p, detail});
}

Record scan(const Bytes& archive, const ArchiveLimits& limits = {}, bool ignore_sig = false,
            int stop_after = -1) {
    Record r;
    r.ignore_sig = ignore_sig;
    r.stop_after = stop_after;
    const ArchiveVisitor v = {on_member, on_problem, &r, IMAGE_HEAD_SIZE};
    r.result = archive_scan_memory(archive.data(), archive.size(), limits, v);
    EXPECT_TRUE(!r.pending || !r.problems.empty()) << "a member asked for never came whole";
    return r;
}

Record scan_file(const Bytes& archive, const ArchiveLimits& limits = {}, bool ignore_sig = false) {
    TempTree t;
    const int fd = open(t.write("archive", archive).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    Record r;
    r.ignore_sig = ignore_sig;
    const ArchiveVisitor v = {on_member, on_problem, &r, IMAGE_HEAD_SIZE};
    r.result = archive_scan_fd(fd, limits, v);
    close(fd);
    return r;
}

std::string describe(const std::vector<Problem>& problems) {
    std::string s;
    for (const Problem& p : problems) {
        s += "[";
        for (const std::string& n : p.chain) s += "/" + n;
        s += "] " + std::to_string(static_cast<int>(p.problem)) + " " + p.detail + "\n";
    }
    return s;
}

pe::PeImage unmarked_image() {
    pe::PeImage img = pe::make_infected();
    img.marked = false;
    return img;
}

// Every kind of image the check tells apart, an unmarked one, members shorter than a head and
// shorter than a tar block.
const std::vector<Member>& images() {
    static const std::vector<Member> list = {
        // Longer than a head, shorter than a tar block: the nested-tar probe sees only a head.
        {"between.bin", Bytes(200, 'b')},
        {"infected.exe", pe::make_infected().build()},
        {"disinfected.exe", pe::make_disinfected().build()},
        {"slot.exe", pe::make_infected_slot().build()},
        {"not_identified.exe", pe::make_clean().build()},
        {"unrecognized.exe", pe::make_unrecognized().build()},
        {"unmarked.exe", unmarked_image().build()},
        {"header_only.exe", pe::make_header_only().build()},
        {"readme.txt", Bytes{'s', 'h', 'o', 'r', 't', '\n'}},
    };
    return list;
}

// The members a check gets whole: the marked ones, or under -IgnoreSig every one of at least
// a head's length.
std::map<Chain, Bytes> expected_checked(const std::vector<Member>& members, bool ignore_sig,
                                        const Chain& prefix = {}) {
    std::map<Chain, Bytes> m;
    for (const Member& member : members) {
        const Bytes& b = member.bytes;
        if (ignore_sig ? b.size() >= IMAGE_HEAD_SIZE : marked(b.data(), b.size())) {
            Chain c = prefix;
            c.push_back(member.name);
            m[c] = b;
        }
    }
    return m;
}

const Member& image(const std::string& name) {
    for (const Member& m : images())
        if (m.name == name) return m;
    throw std::runtime_error(name);
}

// ---- Every container ----

class Containers : public testing::TestWithParam<const char*> {};

TEST_P(Containers, DeliverEveryMemberWithItsBytes) {
    PACK_OR_SKIP(archive, GetParam(), images());
    for (bool ignore_sig : {false, true}) {
        for (bool from_file : {false, true}) {
            SCOPED_TRACE(std::string(ignore_sig ? "-IgnoreSig" : "default") +
                         (from_file ? ", from a file" : ", from memory"));
            const Record r =
                from_file ? scan_file(archive, {}, ignore_sig) : scan(archive, {}, ignore_sig);
            EXPECT_EQ(r.result, 0);
            EXPECT_TRUE(r.problems.empty()) << describe(r.problems);
            EXPECT_EQ(r.checked, expected_checked(images(), ignore_sig));
            // Every member shows its head once, a true prefix of its bytes.
            std::map<Chain, Bytes> heads(r.heads.begin(), r.heads.end());
            ASSERT_EQ(heads.size(), images().size());
            for (const Member& m : images()) {
                const Bytes& head = heads[{m.name}];
                ASSERT_LE(head.size(), m.bytes.size()) << m.name;
                EXPECT_TRUE(std::equal(head.begin(), head.end(), m.bytes.begin())) << m.name;
            }
        }
    }
}

TEST_P(Containers, AreRecognisedWhereTheMagicSits) {
    PACK_OR_SKIP(archive, GetParam(), images());
    const std::string format = GetParam();
    // tar and ISO 9660 keep their magic past the head the marker test reads.
    const bool far_magic = format == "tar" || format == "iso";
    EXPECT_EQ(archive_magic(archive.data(), std::min<size_t>(archive.size(), IMAGE_HEAD_SIZE)),
              !far_magic);
    EXPECT_EQ(archive_probe(archive.data(), archive.size()), far_magic);
    EXPECT_TRUE(archive_needs_probe(archive.size()) || !far_magic);
    TempTree t;
    const int fd = open(t.write("archive", archive).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(archive_probe_fd(fd, archive.size()), far_magic);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Formats, Containers,
                         testing::Values("zip", "zip-stored", "tar", "tar.gz", "tar.bz2", "tar.xz",
                                         "7z", "cab", "iso"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             std::string name = param.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(ArchiveMagic, NoImageIsTakenForAnArchive) {
    for (const Member& m : images()) {
        EXPECT_FALSE(
            archive_magic(m.bytes.data(), std::min<size_t>(m.bytes.size(), IMAGE_HEAD_SIZE)))
            << m.name;
        EXPECT_FALSE(archive_probe(m.bytes.data(), m.bytes.size())) << m.name;
    }
    // Magic cut short is no magic.
    const Bytes zip = {'P', 'K', 3, 4};
    EXPECT_TRUE(archive_magic(zip.data(), 4));
    EXPECT_FALSE(archive_magic(zip.data(), 3));
    EXPECT_FALSE(archive_needs_probe(511));
}

// A single compressed file is one member, under the name gzip stores (pack.py's output is
// "out") or else libarchive's "data".
TEST(CompressedFile, IsOneMember) {
    for (const char* format : {"gz", "bz2", "xz", "zst"}) {
        SCOPED_TRACE(format);
        const std::optional<Bytes> archive = pack(format, {image("infected.exe")});
        if (!archive) continue;
        EXPECT_TRUE(archive_magic(archive->data(), IMAGE_HEAD_SIZE));
        const Record r = scan(*archive);
        EXPECT_TRUE(r.problems.empty()) << describe(r.problems);
        const std::string name = std::string(format) == "gz" ? "out" : "data";
        EXPECT_EQ(r.checked, (std::map<Chain, Bytes>{{{name}, image("infected.exe").bytes}}));
    }
}

// ---- Nesting ----

TEST(Nested, ArchivesInsideArchivesAreRead) {
    PACK_OR_SKIP(inner7z, "7z", {image("infected.exe"), image("unmarked.exe")});
    PACK_OR_SKIP(zip, "zip", {{"inner.7z", inner7z}, image("disinfected.exe")});
    const Record two = scan(zip);
    EXPECT_TRUE(two.problems.empty()) << describe(two.problems);
    EXPECT_EQ(two.checked,
              (std::map<Chain, Bytes>{{{"inner.7z", "infected.exe"}, image("infected.exe").bytes},
                                      {{"disinfected.exe"}, image("disinfected.exe").bytes}}));

    // Three levels, each of another kind: the default depth.
    PACK_OR_SKIP(targz, "tar.gz", {image("slot.exe")});
    PACK_OR_SKIP(middle, "zip", {{"c.tar.gz", targz}});
    PACK_OR_SKIP(outer, "tar", {{"b.zip", middle}, {"d/x.7z", zip}});
    const Record three = scan(outer);
    EXPECT_TRUE(three.problems.empty()) << describe(three.problems);
    EXPECT_EQ(three.checked,
              (std::map<Chain, Bytes>{
                  {{"b.zip", "c.tar.gz", "slot.exe"}, image("slot.exe").bytes},
                  {{"d/x.7z", "inner.7z", "infected.exe"}, image("infected.exe").bytes},
                  {{"d/x.7z", "disinfected.exe"}, image("disinfected.exe").bytes}}));
}

TEST(Nested, TheDepthLimitIsReported) {
    Bytes archive = pe::make_infected().build();
    std::string name = "x.exe";
    for (const char* level : {"d.zip", "c.zip", "b.zip", "a.zip"}) {
        PACK_OR_SKIP(next, "zip", {{name, archive}});
        archive = next;
        name = level;
    }
    // The scanned file is a.zip: b, c and d are the nested levels 2 to 4.
    const Record limited = scan(archive);
    EXPECT_TRUE(limited.checked.empty());
    ASSERT_EQ(limited.problems.size(), 1u) << describe(limited.problems);
    EXPECT_EQ(limited.problems[0].chain, (Chain{"b.zip", "c.zip", "d.zip"}));
    EXPECT_EQ(limited.problems[0].problem, ArchiveProblem::NESTING_TOO_DEEP);

    ArchiveLimits deeper;
    deeper.max_depth = 4;
    const Record r = scan(archive, deeper);
    EXPECT_TRUE(r.problems.empty()) << describe(r.problems);
    EXPECT_EQ(r.checked, (std::map<Chain, Bytes>{
                             {{"b.zip", "c.zip", "d.zip", "x.exe"}, pe::make_infected().build()}}));
}

// ---- Names are kept as stored ----

TEST(Names, AreDeliveredByteForByte) {
    const std::vector<std::string> names = {
        "in\x01ter\x1b[31m\x7f.exe",
        "../../escape.exe",
        "/abs/path.exe",
        "dir/./x.exe",
        "tab\there.exe",
    };
    for (const char* format : {"zip", "tar", "tar.gz"}) {
        SCOPED_TRACE(format);
        std::vector<Member> members;
        for (const std::string& n : names) members.push_back({n, image("infected.exe").bytes});
        const std::optional<Bytes> archive = pack(format, members);
        ASSERT_TRUE(archive);
        const Record r = scan(*archive);
        EXPECT_EQ(r.checked, expected_checked(members, false)) << describe(r.problems);
    }
    // A name that is no UTF-8, as tar can store it.
    const std::vector<Member> raw = {{"\xff\xfe.exe", image("infected.exe").bytes}};
    const std::optional<Bytes> tar = pack("tar", raw);
    ASSERT_TRUE(tar);
    EXPECT_EQ(scan(*tar).checked, expected_checked(raw, false));
}

// ---- Hostile archives ----

struct Expected {
    Chain chain;
    ArchiveProblem problem;
};

struct HostileCase {
    const char* name;
    const char* format;
    std::vector<Member> members;
    std::vector<std::string> options;
    ArchiveLimits limits;
    std::vector<Expected> problems;
    std::vector<std::string> checked;  // top-level members that reach the check whole
};

ArchiveLimits limits(uint64_t member, uint64_t total = uint64_t{1} << 30, uint64_t count = 100000) {
    ArchiveLimits l;
    l.max_member_size = member;
    l.max_archive_bytes = total;
    l.max_members = count;
    return l;
}

Member padded(const std::string& name, const std::string& image_name, uint64_t size) {
    return {name, image(image_name).bytes, size};
}

// n members of `size` bytes, named prefix0, prefix1, ..., with `image_name`'s bytes in front.
std::vector<Member> numbered(const std::string& prefix, const std::string& image_name, int n,
                             uint64_t size) {
    std::vector<Member> m;
    for (int i = 0; i < n; ++i) {
        std::string name = prefix;
        name += std::to_string(i);
        m.push_back(padded(name, image_name, size));
    }
    return m;
}

const std::vector<HostileCase>& hostile_cases() {
    static const std::vector<HostileCase> cases = {
        // A marked program padded past the member limit is told, never dropped; the scan goes
        // on with the next member. The zip states the size, the gzip stream does not.
        {"bomb_member_stated",
         "zip",
         {padded("bomb.exe", "infected.exe", 256 * MiB), image("disinfected.exe")},
         {},
         ArchiveLimits{},
         {{{"bomb.exe"}, ArchiveProblem::MEMBER_OVER_LIMIT}},
         {"disinfected.exe"}},
        {"bomb_member_unstated",
         "gz",
         {padded("bomb.exe", "infected.exe", 40 * MiB)},
         {},
         limits(4 * MiB),
         {{{"out"}, ArchiveProblem::MEMBER_OVER_LIMIT}},
         {}},
        // Exactly at the limit is within it; an unmarked member of any size costs nothing.
        {"member_at_limit",
         "zip-stored",
         {padded("at.exe", "infected.exe", MiB), padded("over.exe", "infected.exe", MiB + 1),
          padded("big.exe", "unmarked.exe", 8 * MiB)},
         {},
         limits(MiB),
         {{{"over.exe"}, ArchiveProblem::MEMBER_OVER_LIMIT}},
         {"at.exe"}},
        // Passing over members of a compressed tar decompresses them: the budget sees it.
        {"bomb_total_passed_over",
         "tar.gz",
         numbered("zero", "unmarked.exe", 8, 4 * MiB),
         {},
         limits(64 * MiB, 16 * MiB),
         {{{}, ArchiveProblem::DATA_OVER_LIMIT}},
         {}},
        // Marked members read whole fill the budget to the byte, the next one is over it.
        {"bomb_total_read",
         "zip",
         numbered("m", "infected.exe", 6, 4 * MiB),
         {},
         limits(8 * MiB, 16 * MiB),
         {{{}, ArchiveProblem::DATA_OVER_LIMIT}},
         {"m0", "m1", "m2", "m3"}},
        {"bomb_total_unstated",
         "gz",
         {padded("zero", "unmarked.exe", 40 * MiB)},
         {},
         limits(64 * MiB, 16 * MiB),
         {{{}, ArchiveProblem::DATA_OVER_LIMIT}},
         {}},
        // A stated size that is false.
        {"size_stated_smaller",
         "zip-stored",
         {image("infected.exe"), image("disinfected.exe")},
         {"--lie=-100"},
         ArchiveLimits{},
         {{{"infected.exe"}, ArchiveProblem::DAMAGED_ARCHIVE}},
         {"disinfected.exe"}},
        {"size_stated_larger",
         "zip-stored",
         {image("infected.exe"), image("disinfected.exe")},
         {"--lie=100"},
         ArchiveLimits{},
         {{{"infected.exe"}, ArchiveProblem::DAMAGED_ARCHIVE}},
         {"disinfected.exe"}},
        {"encrypted_zip",
         "zip-encrypted",
         {image("infected.exe"), image("readme.txt")},
         {},
         ArchiveLimits{},
         {{{"infected.exe"}, ArchiveProblem::MEMBER_ENCRYPTED},
          {{"readme.txt"}, ArchiveProblem::MEMBER_ENCRYPTED}},
         {}},
        {"encrypted_7z",
         "7z-encrypted",
         {image("infected.exe")},
         {},
         ArchiveLimits{},
         {{{"infected.exe"}, ArchiveProblem::MEMBER_ENCRYPTED}},
         {}},
        {"encrypted_7z_headers",
         "7z-headers-encrypted",
         {image("infected.exe")},
         {},
         ArchiveLimits{},
         {{{}, ArchiveProblem::MEMBER_ENCRYPTED}},
         {}},
        // 100,000 tiny members pass at the default limit; one fewer allowed is told.
        {"many_members", "zip", {{"tiny", {'x'}}}, {"--repeat=100000"}, ArchiveLimits{}, {}, {}},
        {"too_many_members",
         "zip",
         {{"tiny", {'x'}}},
         {"--repeat=100000"},
         limits(64 * MiB, uint64_t{1} << 30, 99999),
         {{{}, ArchiveProblem::MEMBERS_OVER_LIMIT}},
         {}},
    };
    return cases;
}

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class Hostile : public testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, EndsWithItsOutcome) {
    const HostileCase& c = GetParam();
    PACK_OR_SKIP(archive, c.format, c.members, c.options);
    const Record r = scan(archive, c.limits);
    EXPECT_EQ(r.result, 0);
    std::vector<std::pair<Chain, ArchiveProblem>> got, want;
    for (const Problem& p : r.problems) got.emplace_back(p.chain, p.problem);
    for (const Expected& e : c.problems) want.emplace_back(e.chain, e.problem);
    EXPECT_EQ(got, want) << describe(r.problems);
    std::vector<std::string> checked;
    for (const auto& [chain, bytes] : r.checked) {
        ASSERT_EQ(chain.size(), 1u);
        checked.push_back(chain[0]);
        for (const Member& m : c.members)
            if (m.name == chain[0] && !m.padded_to) {
                EXPECT_EQ(bytes, m.bytes) << chain[0];
            }
        EXPECT_LE(bytes.size(), c.limits.max_member_size);
    }
    EXPECT_EQ(checked, c.checked);
}

INSTANTIATE_TEST_SUITE_P(Archives, Hostile, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<HostileCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(Hostile, ManyMembersAllShowTheirHeads) {
    PACK_OR_SKIP(archive, "zip", {{"tiny", {'x'}}}, {"--repeat=100000"});
    const Record r = scan(archive);
    EXPECT_EQ(r.heads.size(), 100000u);
    EXPECT_EQ(r.heads.back().first, Chain{"tiny.99999"});
}

TEST(Hostile, NotAnArchiveIsDamaged) {
    Bytes zip_garbage = {'P', 'K', 3, 4};
    zip_garbage.resize(200, 0xA5);
    Bytes gzip_garbage = {0x1F, 0x8B, 8, 0};
    gzip_garbage.resize(200, 0x5A);
    for (const Bytes& b : {pe::make_infected().build(), zip_garbage, gzip_garbage, Bytes{}}) {
        const Record r = scan(b);
        EXPECT_TRUE(r.checked.empty());
        ASSERT_FALSE(r.problems.empty());
        EXPECT_EQ(r.problems.back().problem, ArchiveProblem::DAMAGED_ARCHIVE);
        EXPECT_TRUE(r.problems.back().chain.empty());
    }
}

TEST(Hostile, AnEmptyArchiveIsTold) {
    for (const char* format : {"zip", "tar", "7z"}) {
        SCOPED_TRACE(format);
        const std::optional<Bytes> archive = pack(format, {});
        if (!archive) continue;
        const Record r = scan(*archive);
        ASSERT_EQ(r.problems.size(), 1u) << describe(r.problems);
        EXPECT_EQ(r.problems[0].problem, ArchiveProblem::NO_MEMBERS);
    }
    // A single compressed empty file: its one member has no byte, nothing to examine.
    for (const char* format : {"gz", "bz2", "xz", "zst"}) {
        SCOPED_TRACE(format);
        const std::optional<Bytes> archive = pack(format, {{"empty", {}}});
        if (!archive) continue;
        const Record r = scan(*archive);
        EXPECT_TRUE(r.heads.empty() && r.checked.empty());
        ASSERT_EQ(r.problems.size(), 1u) << describe(r.problems);
        EXPECT_EQ(r.problems[0].problem, ArchiveProblem::NO_MEMBERS);
        // Cut short, the same stream is damaged.
        const Record cut = scan(Bytes(archive->begin(), archive->end() - 1));
        ASSERT_FALSE(cut.problems.empty());
        EXPECT_EQ(cut.problems.back().problem, ArchiveProblem::DAMAGED_ARCHIVE) << format;
    }
}

TEST(Hostile, TheVisitorStopsTheScan) {
    PACK_OR_SKIP(archive, "zip", images());
    const Record r = scan(archive, {}, false, 2);
    EXPECT_EQ(r.result, -7);
    EXPECT_EQ(r.heads.size(), 2u);
}

// Truncated and byte-flipped archives of every kind: the scan ends, and a marked member is
// never lost in silence: its exact bytes reach the check, or a problem is told.
class Damaged : public testing::TestWithParam<const char*> {};

void expect_nothing_silent(const Bytes& archive, const std::string& what) {
    SCOPED_TRACE(what);
    const Record r = scan(archive);
    if (!r.problems.empty()) return;
    // A flipped name may rename a member; its bytes must still reach the check.
    std::vector<Bytes> seen;
    for (const auto& [chain, bytes] : r.checked) seen.push_back(bytes);
    for (const auto& [chain, bytes] : expected_checked(images(), false)) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), bytes), seen.end())
            << chain[0] << " lost without a problem; heads: " << r.heads.size();
    }
}

TEST_P(Damaged, NothingIsLostInSilence) {
    PACK_OR_SKIP(archive, GetParam(), images());
    const size_t n = archive.size();
    for (size_t cut :
         {size_t{0}, size_t{10}, size_t{100}, size_t{600}, n / 3, n / 2, n - 100, n - 1}) {
        if (cut >= n) continue;
        expect_nothing_silent(Bytes(archive.begin(), archive.begin() + cut),
                              "cut at " + std::to_string(cut));
    }
    // Header bytes: the start, an ISO image's volume descriptor, the end where a directory
    // or checked data sit (zip, 7z, CAB). Member data are not flipped where no check could tell:
    // tar and ISO 9660 keep none, and libarchive stops a compressed tar at its end-of-archive
    // blocks, before the gzip or xz check of the stream.
    const std::string format = GetParam();
    std::vector<size_t> flips;
    for (size_t i = 0; i < 64; i += 3) flips.push_back(i);
    if (format == "iso")
        for (size_t i = 32768; i < 32768 + 200; i += 7) flips.push_back(i);
    if (format == "zip" || format == "7z" || format == "cab")
        for (size_t i = 1; i <= 128 && i < n; i += 5) flips.push_back(n - i);
    for (size_t at : flips) {
        Bytes b = archive;
        b[at] ^= 0xFF;
        expect_nothing_silent(b, "byte " + std::to_string(at) + " flipped");
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Damaged,
                         testing::Values("zip", "tar", "tar.gz", "tar.xz", "7z", "cab", "iso"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             std::string name = param.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

}  // namespace
