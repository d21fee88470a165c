// One disk image read by several reader children at once (--jobs, sandbox_read_shared).
//
// Each child walks the directories the same way and numbers the names that may be files,
// reads the metadata and checks only the files of its blocks (SHARE_BLOCK consecutive names,
// dealt round-robin; long enough that a child's reads stay together in the library's cache)
// and sends their records at position 2n+1 for name n; the walk's own lines are the first
// child's, at 2n before name n. The scanning process relays them in the order of their
// positions: the order of one child reading it all.
#pragma once

#include <cstdint>

#include "sandbox/sandbox.h"

class ImageShare {
  public:
    // The whole disk image, read by this process or by one child.
    ImageShare() = default;
    // The share of `out` (SandboxWriter::share of shares), its positions told through `out`.
    explicit ImageShare(SandboxWriter& out);

    // Which of `shares` children the records at `position` come from (SandboxOwner).
    static int owner(uint64_t position, int shares);

    int index() const { return index_; }
    int count() const { return count_; }
    // Whether at `level` (the disk image's own being 1) the walk is the walk's own: outside the
    // check of a file, with several children reading it.
    bool walk_own(int level) const { return count_ > 1 && level == 1 && !in_file_; }
    // Numbers the next name at `level` that may be a file: whether this child reads it.
    bool own_next(int level);
    // The check of the file that own_next gave this child ended.
    void owned_end(int level);
    // Tells the position of what is sent next, if not told yet. held: a record follows at
    // once, which takes this one along.
    void announce(bool held = false);
    // Places the last records of a child other than the first past every file, at a position
    // of its own.
    void to_end();

  private:
    SandboxWriter* out_ = nullptr;
    int index_ = 0;
    int count_ = 1;
    uint64_t files_ = 0;               // files of the disk image met so far
    uint64_t position_ = 0;            // of what would be sent now
    uint64_t announced_ = UINT64_MAX;  // the last position told
    bool in_file_ = false;             // in the check of a file of its own
};
