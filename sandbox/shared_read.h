// A container read by several children at once (sandbox_read_shared): the merge that puts their
// records back in the order of their positions, and the reading that feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/child.h"
#include "sandbox/record.h"
#include "sandbox/sandbox.h"

// The records of `shares` children, each sent at the positions it marks (RECORD_AT), handed
// on in the order of their positions, those of one position in the order they came, each
// position's from the child the owner names. A child that has passed a position, or ended,
// lets the next one through. Knows no process: the frames are given to it.
class ShareMerge {
  public:
    // How pass() left off.
    enum class Passed : uint8_t {
        WAIT,   // for more from the owner of next()
        DONE,   // every child ended and every record went out
        FAULT,  // the relay refused a record: its child is at fault
    };

    ShareMerge(int shares, SandboxOwner owner, uint64_t max_records, SandboxRelay relay,
               void* context);

    // One frame of child `who` after its hello, `payload` the record's. Null, or the cause
    // by which `who` is at fault: a record at another child's position or one already passed,
    // a position going back, anything after its end, too many records.
    const char* take(int who, const Record& r, const std::string& payload);
    // Hands on every record that may go now. FAULT puts the child at fault in *who. Looks at
    // the clock now and then, and stops (WAIT) once it is past `deadline`.
    Passed pass(SandboxClock::time_point deadline, int* who);

    // Child `who` failed: it is taken as ended where it last told, its records up to there
    // stand, and nothing past the earliest such place goes out (a reading by one child would
    // have ended there). Whether this is now that earliest failure.
    bool fail(int who);

    // Whether more is to be read from `who` now: it has not ended and is not far ahead.
    bool wants(int who) const;
    // The child whose records go out next, which a reading waits for.
    int waiting_for() const { return owner_(next_, shares_); }
    // The position whose records go out next.
    uint64_t next() const { return next_; }
    uint64_t records() const { return records_; }
    // Frames taken, marks of positions included: what the batching wait counts.
    uint64_t frames() const { return frames_; }

  private:
    struct Share {
        std::deque<std::pair<uint64_t, std::string>> held;  // each record at its position
        size_t held_bytes = 0;
        uint64_t position = 0;  // its last RECORD_AT: nothing more will come before it
        bool ended = false;
    };

    std::vector<Share> all_;
    int shares_;
    SandboxOwner owner_;
    uint64_t max_records_;
    SandboxRelay relay_;
    void* context_;
    uint64_t next_ = 0;
    uint64_t records_ = 0;
    uint64_t frames_ = 0;
    static constexpr uint64_t NOWHERE = UINT64_MAX;
    uint64_t limit_ = NOWHERE;  // the last position that goes out, once a child failed
};

// The reading itself: `shares` fresh children, each reading the container alone, their frames
// into one ShareMerge until every child ended or one is at fault, which ends them all.
class SharedRead {
  public:
    SharedRead(const SandboxJob& job, int shares, SandboxOwner owner, uint64_t max_records,
               SandboxRelay relay, void* context);
    SandboxRead run();

  private:
    SandboxRead fail(int who, const char* cause);
    // Child `who` failed by `cause`: the others are read on to where it stopped.
    void failed(int who, const char* cause);
    void end_all();
    // Takes every whole frame that child `who` has sent; null, or the cause it is at fault by.
    const char* take_frames(int who);

    const SandboxJob& job_;
    int shares_;
    ShareMerge merge_;
    std::vector<ReaderChild> children_;
    SandboxBudget budget_;
    SandboxRead result_;
    std::string payload_;
};
