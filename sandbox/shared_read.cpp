/*
 * Reads one container with several child processes at once and merges their records into the
 * single ordered stream that the relay gets. run() starts the children, then loops: pass() hands
 * on what is due, poll() waits on the children that may send more, and take_frames() feeds their
 * frames to take(), which checks and queues them. A failed child can lower the limit that pass()
 * and wants() share, so the others are read no further than they are needed.
 */
#include "sandbox/shared_read.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

// The records held for children ahead of the merge, each, before it is read no further.
constexpr size_t MOST_HELD = size_t{4} << 20;
constexpr const char* DOES_NOT_PARSE = "record that does not parse";
constexpr int MOST_SHARES = 64;

// The children to make room for: none beyond one when `shares` is out of bounds, as run()
// then starts none.
size_t room_for(int shares) {
    return shares >= 1 && shares <= MOST_SHARES ? static_cast<size_t>(shares) : 1;
}

// The digit test comes first because strtoull skips spaces and takes a sign: "-1" would come back
// as the largest uint64. "12x" fails on what follows the digits, and a number too large on errno,
// which strtoull does not clear on success.
bool parse_position(const char* s, uint64_t* v) {
    if (*s < '0' || *s > '9') return false;
    char* end = nullptr;
    errno = 0;
    *v = std::strtoull(s, &end, 10);
    return errno == 0 && *end == '\0';
}

}  // namespace

ShareMerge::ShareMerge(int shares, SandboxOwner owner, uint64_t max_records, SandboxRelay relay,
                       void* context)
    : all_(static_cast<size_t>(shares)),
      shares_(shares),
      owner_(owner),
      max_records_(max_records),
      relay_(relay),
      context_(context) {}

const char* ShareMerge::take(int who, const Record& r, const std::string& payload) {
    Share& s = all_[static_cast<size_t>(who)];
    ++frames_;
    if (s.ended) return DOES_NOT_PARSE;
    if (r.type == RECORD_END) {
        s.ended = true;
        return nullptr;
    }
    if (r.type == RECORD_AT) {
        uint64_t p = 0;
        // The same position may be marked twice; a step back is refused.
        if (!parse_position(r.detail, &p) || p < s.position) return DOES_NOT_PARSE;
        s.position = p;
        return nullptr;
    }
    // Counted before the limit test, so records dropped past the limit still use up the maximum,
    // which the children share.
    if (++records_ > max_records_) return "too many records";
    // Past where a failed child stopped: a reading by one child would not have got there.
    if (s.position > limit_) return nullptr;
    // Only at a position of its own, and never one already passed.
    if (owner_(s.position, shares_) != who || s.position < next_) return DOES_NOT_PARSE;
    s.held_bytes += payload.size();
    s.held.emplace_back(s.position, payload);
    return nullptr;
}

ShareMerge::Passed ShareMerge::pass(SandboxClock::time_point deadline, int* who) {
    // Out go the records at `next_` of its owner, then `next_` moves on while its owner has
    // passed it.
    for (uint64_t steps = 0;; ++steps) {
        if (next_ > limit_) return Passed::DONE;
        bool all_done = true;
        for (const Share& s : all_) all_done = all_done && s.ended && s.held.empty();
        if (all_done) return Passed::DONE;
        const int owner = owner_(next_, shares_);
        Share& o = all_[static_cast<size_t>(owner)];
        while (!o.held.empty() && o.held.front().first == next_) {
            Record r;
            const std::string& p = o.held.front().second;
            if (!record_decode(p.data(), p.size(), &r) || !relay_(context_, r)) {
                *who = owner;
                return Passed::FAULT;
            }
            // `p` refers into the queue, so its size has to come off before pop_front() destroys
            // it.
            o.held_bytes -= p.size();
            o.held.pop_front();
        }
        // A child standing at next_ may still send records for it. With next_ at 5, an owner
        // marked 5 is waited for, while one marked 8 lets next_ go on to 6.
        if (o.held.empty() && !o.ended && o.position <= next_) return Passed::WAIT;
        // Once every child has ended, straight to the next position held.
        bool ended = true;
        uint64_t least = NOWHERE;
        for (const Share& s : all_) {
            ended = ended && s.ended;
            if (!s.held.empty()) least = std::min(least, s.held.front().first);
        }
        // While a child still runs, a position in between may yet get records, so next_ moves by
        // one. With all ended, next_ at 3 and queues starting at 10 and 12, it goes straight to
        // 10.
        next_ = ended && least != NOWHERE ? least : next_ + 1;
        if ((steps & 0xFFFF) == 0xFFFF && SandboxClock::now() >= deadline) return Passed::WAIT;
    }
}

// Failures at 40, 25 and 30, in that order, return true, true and false and leave the limit at 25.
// On a tie the earlier report stands.
bool ShareMerge::fail(int who) {
    Share& s = all_[static_cast<size_t>(who)];
    s.ended = true;
    if (s.position >= limit_) return false;
    limit_ = s.position;
    return true;
}

// A child whose records pass() waits for passes this test: its queue is empty and its mark is not
// beyond next_. Were it left out, run() would poll without it until the time limit.
bool ShareMerge::wants(int who) const {
    const Share& s = all_[static_cast<size_t>(who)];
    return !s.ended && s.held_bytes <= MOST_HELD && s.position <= limit_;
}

// The job is kept by reference and must outlive this object.
SharedRead::SharedRead(const SandboxJob& job, int shares, SandboxOwner owner, uint64_t max_records,
                       SandboxRelay relay, void* context)
    : job_(job),
      shares_(shares),
      merge_(static_cast<int>(room_for(shares)), owner, max_records, relay, context),
      children_(room_for(shares)),
      budget_(job) {}

void SharedRead::end_all() {
    for (ReaderChild& c : children_)
        if (c.running()) c.end("");
}

// Gives up the whole reading, replacing any failure noted before; failed() instead lets the other
// children go on.
SandboxRead SharedRead::fail(int who, const char* cause) {
    result_.end = SandboxEnd::FAULT;
    result_.detail = children_[static_cast<size_t>(who)].end(cause);
    end_all();
    return result_;
}

void SharedRead::failed(int who, const char* cause) {
    const std::string detail = children_[static_cast<size_t>(who)].end(cause);
    if (merge_.fail(who)) {
        result_.end = SandboxEnd::FAULT;
        result_.detail = detail;
    }
}

const char* SharedRead::take_frames(int who) {
    ReaderChild& c = children_[static_cast<size_t>(who)];
    for (;;) {
        const FrameReader::Next next = c.in().next(&payload_);
        if (next == FrameReader::Next::MORE) return nullptr;
        if (next == FrameReader::Next::TOO_LONG) return "record too long";
        Record r;
        const Heard heard = c.hear(payload_, &r, &result_.unfiltered);
        if (heard == Heard::BAD) return DOES_NOT_PARSE;
        if (heard == Heard::HELLO) continue;
        if (heard == Heard::PROGRESS) {
            budget_.read(c.read());
            continue;
        }
        if (const char* cause = merge_.take(who, r, payload_)) return cause;
    }
}

SandboxRead SharedRead::run() {
    // Has to precede the loop: for a share count out of bounds, children_ holds one element.
    if (shares_ < 1 || shares_ > MOST_SHARES || job_.count < 1 || job_.count > SANDBOX_MAX_PARTS ||
        job_.argument.size() > RECORD_MAX)
        return sandbox_cannot_start(result_);
    for (int i = 0; i < shares_; ++i) {
        ReaderChild& c = children_[static_cast<size_t>(i)];
        if (!c.spawn(true) || !c.send_job(job_, i, shares_)) {
            end_all();
            return sandbox_cannot_start(result_);
        }
    }
    const auto start = SandboxClock::now();
    std::vector<struct pollfd> wait(children_.size());
    // Maps a poll slot to its child, as unwanted children get no slot: with child 1 of three
    // ended, it starts 0, 2.
    std::vector<int> whose(children_.size());
    for (;;) {
        int who = 0;
        const auto deadline = budget_.deadline();
        const ShareMerge::Passed passed = merge_.pass(deadline, &who);
        if (passed == ShareMerge::Passed::DONE) {
            // Those read past a failed child's place end here.
            for (ReaderChild& c : children_) c.end("");
            return result_;
        }
        if (passed == ShareMerge::Passed::FAULT) return fail(who, DOES_NOT_PARSE);
        // Then more from each child not far ahead.
        size_t n = 0;
        for (int i = 0; i < shares_; ++i) {
            if (!merge_.wants(i)) continue;
            whose[n] = i;
            wait[n++] = {children_[static_cast<size_t>(i)].fd(), POLLIN, 0};
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SandboxClock::now());
        if (left.count() <= 0) return fail(merge_.waiting_for(), "time limit");
        sandbox_coalesce(merge_.frames(), start);
        // The added millisecond makes up for the fraction cut off above. A wait of 90000 ms is cut
        // to 60000, and the next round works out the rest.
        const int r =
            poll(wait.data(), n, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
        if (r < 0 && errno == EINTR) continue;
        for (size_t k = 0; k < n; ++k) {
            if (wait[k].revents == 0) continue;
            ReaderChild& c = children_[static_cast<size_t>(whose[k])];
            const FrameReader::Fill got = c.in().fill(c.fd());
            if (got == FrameReader::Fill::AGAIN) continue;
            // A child that sent its end record is no longer polled, so a pipe closing here means
            // it stopped early.
            if (got == FrameReader::Fill::END)
                failed(whose[k], nullptr);
            else if (const char* cause = take_frames(whose[k]))
                failed(whose[k], cause);
        }
    }
}
