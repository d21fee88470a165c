// The viral code tracer: follows one anchor hit through the viral code's opening and the
// way the host's code reaches it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/image_file.h"
#include "output/report.h"

inline constexpr int TRACE_STEP_LIMIT = 64;

// How far one trace has come; the states follow the code's order and a trace only moves on.
// Each state names what has been recognised and what the trace waits for next.
enum TraceState : int {
    AT_ANCHOR = 0,       // lea ebx, [esp+0x10]; waits for sub ebp, ebp (2B ED)
    EBP_CLEARED = 1,     // waits for sub ebp, imm32 (81 ED i32)
    FRAME_RECORDED = 2,  // frame_va taken from the sub; waits for FF 35 i32 or FF 73 14
    SLOT_RECORDED = 3,   // slot_va taken from the push; waits for xchg [ebx+d8], ebp (87 6B)
    OPENING_SEEN = 4,    // the xchg ends the opening; decided in the same step
    AT_HOST_ENTRY = 5,   // at the host's entry code; waits for call rel32 (E8)
    IN_CALLED_CODE = 6,  // waits for pushad (60)
    PUSHAD_SEEN = 7,     // waits for lea ebx, [esp+0x10] (8D 5C 24 10)
    FINAL_TESTS = 8,     // the final tests have been made; the trace ends
};

// What the trace of one hit ends in. A hit of the slot form whose byte test failed waits for
// the second search of its slot_va; that answer depends on the value and the file alone, so
// one pass over the file answers it for many hits (SlotSearch).
struct HitOutcome {
    Verdict verdict;   // INFECTED, ALREADY_DISINFECTED, NOT_IDENTIFIED, READ_ERROR or NO_VERDICT
    bool awaits_slot;  // verdict is NO_VERDICT and the second search for slot_va decides
    uint32_t slot_va;
};

// Traces the hit at file offset `anchor` up to its verdict or its second search.
HitOutcome trace_hit(ImageFile& f, uint32_t anchor, uint32_t entry_va);

// The second search for many values at once. For a value v it looks at the occurrences of v
// in the file in ascending order: one at offset 0 ends it with nothing found; one that starts
// less than 2 bytes after the first section's raw_start is passed over; one that ends past
// that section's raw_end gives NOT_IDENTIFIED; one behind the bytes FF 25 gives INFECTED;
// nothing found gives NO_VERDICT (the hit is given up). A read error reads as the end.
//
// Hits wait in order, at most SLOT_BATCH of them and of distinct values in the table; when
// either is full, or a verdict comes, one pass over the file answers every value waiting,
// and the first waiting hit with a verdict decides. Answers are kept for later hits until
// more than SLOT_BATCH / 2 values are held after a pass. So a file of n bytes with h hits
// that reach the second search costs at most 1 + h / 32,768 passes of n bytes each; memory is
// the table (2 * SLOT_BATCH entries of 8 bytes, 1 MiB), the waiting list (4 bytes a hit, at
// most 256 KiB), a filter of 8 KiB and one pass buffer of WINDOW_SIZE bytes.
inline constexpr uint32_t SLOT_BATCH = 65536;

struct SlotEntry {
    uint32_t value;
    int8_t answer;  // a Verdict once a pass has answered it, SLOT_OPEN before
    bool used;
};

struct SlotSearch {
    std::vector<SlotEntry> table;   // open addressing; empty until the first hit waits
    uint32_t count = 0;             // values in the table
    std::vector<uint32_t> waiting;  // slot_va of each waiting hit, in hit order
    std::unique_ptr<uint8_t[]> buffer;
};

// Takes the next hit in order that awaits the second search of `slot_va`. NO_VERDICT means
// that the search goes on with the next hit; anything else is the file's verdict (that of a
// hit waiting before this one, or this one's).
Verdict slot_search_add(ImageFile& f, SlotSearch& s, uint32_t slot_va);

// Answers every waiting hit; the first verdict among them in hit order, or NO_VERDICT.
Verdict slot_search_finish(ImageFile& f, SlotSearch& s);
