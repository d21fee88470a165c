// The archive reader on arbitrary bytes, from memory, under small limits so that each run is
// quick: whatever the input, the scan ends, and what the visitor is shown keeps the reader's
// promises. Heads hold the marker test's bytes unless they are the whole member, a whole
// member comes only when asked for and within the member limit, name chains stay within the
// depth, and no more bytes are delivered whole than the budget allows.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "analysis/marker.h"
#include "archive/archive_scan.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

struct State {
    ArchiveLimits limits;
    uint8_t choice;  // which heads the visitor asks to have whole
    unsigned heads = 0;
    bool pending = false;
    std::vector<const char*> pending_names;
    uint64_t delivered = 0;
};

void check_names(const State& s, const char* const* names, int count, int low) {
    require(count >= low && count <= s.limits.max_depth);
    for (int i = 0; i < count; ++i) {
        require(names[i] != nullptr);
        (void)std::strlen(names[i]);
    }
}

int on_member(void* context, const ArchiveMember& m) {
    State& s = *static_cast<State*>(context);
    check_names(s, m.names, m.name_count, 1);
    require(m.size == 0 || m.data != nullptr);
    if (m.size) (void)(m.data[0] + m.data[m.size - 1]);
    if (s.pending && m.whole && m.name_count == static_cast<int>(s.pending_names.size())) {
        // The second call for the member just asked for, whole and within the limit.
        s.pending = false;
        require(m.size <= s.limits.max_member_size);
        s.delivered += m.size;
        return 0;
    }
    s.pending = false;
    require(m.whole || m.size >= IMAGE_HEAD_SIZE);
    if (m.whole) {
        s.delivered += m.size;
        return ARCHIVE_PASS;
    }
    const bool marked = m.size >= 0x20 && m.data[0x1C] == 0xEE && m.data[0x1D] == 0x7C &&
                        m.data[0x1E] == 0x43 && m.data[0x1F] == 0x18;
    const bool want = marked || (s.choice >> (s.heads++ % 8) & 1);
    if (!want) return ARCHIVE_PASS;
    s.pending = true;
    s.pending_names.assign(m.names, m.names + m.name_count);
    return ARCHIVE_WHOLE;
}

void on_problem(void* context, const char* const* names, int count, ArchiveProblem p,
                const char* detail) {
    State& s = *static_cast<State*>(context);
    check_names(s, names, count, 0);
    require(p >= ArchiveProblem::MEMBER_OVER_LIMIT && p <= ArchiveProblem::DAMAGED_ARCHIVE);
    require(detail != nullptr);
    (void)std::strlen(detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    State s;
    s.limits.max_member_size = 1 << 20;
    s.limits.max_archive_bytes = 8 << 20;
    s.limits.max_members = 2000;
    s.choice = size ? data[size - 1] : 0;
    const ArchiveVisitor v = {on_member, on_problem, &s, IMAGE_HEAD_SIZE};
    require(archive_scan_memory(data, size, s.limits, v) == 0);
    // Heads count against the budget too, so delivered whole bytes stay within it.
    require(s.delivered <= s.limits.max_archive_bytes);
    // The recognisers on the same bytes must not read past them.
    (void)archive_magic(data, size);
    (void)archive_probe(data, size);
    return 0;
}
