// The Windows build checks every file on the walking thread.
#include "analysis/file_check.h"
#include "output/tally.h"
#include "scheduler/scheduler.h"

namespace {

int examine_here(const char* path, const ListedEntry* listed) {
    note_file_examined();
    return check_file(path, listed);
}

}  // namespace

Scheduler::Scheduler(int) {}

Scheduler::~Scheduler() = default;

WalkUser Scheduler::user() const {
    return examine_here;
}

bool Scheduler::stopped() const {
    return false;
}

// Nothing is pending on one thread: a list read may block at once.
bool Scheduler::wait_readable(int) const {
    return true;
}

int Scheduler::finish() {
    return 0;
}
