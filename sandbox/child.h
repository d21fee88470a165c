// The scanning process's side of one reader child: its socket, the frames taken out of it, the
// rule for its hello, its end and the cause it is told by. Internal to the sandbox module.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "sandbox/record.h"
#include "sandbox/sandbox.h"

using SandboxClock = std::chrono::steady_clock;

// The frames of a stream, taken out whole as its bytes come in.
class FrameReader {
  public:
    enum class Fill : uint8_t { READ, AGAIN, END };
    enum class Next : uint8_t { FRAME, MORE, TOO_LONG };

    // Reads once what `fd` has: AGAIN when interrupted or nothing is there, END at the end of
    // the stream or on an error.
    Fill fill(int fd);
    void append(const char* data, size_t size) { in_.append(data, size); }
    // The next whole frame's payload into *payload; MORE when it has not all come, TOO_LONG
    // when its length is over RECORD_MAX.
    Next next(std::string* payload);
    bool empty() const { return in_.empty(); }
    void clear() { in_.clear(); }

  private:
    std::string in_;  // bytes received and not yet taken out
};

// What a child's frame is to its reading.
enum class Heard : uint8_t {
    RECORD,    // a record of the reader's or RECORD_END / RECORD_AT, after the hello
    HELLO,     // its hello, the first frame
    PROGRESS,  // a RECORD_READ: ReaderChild::read() has what it says
    BAD,       // a frame that does not parse, or a hello out of its turn
};

class ReaderChild {
  public:
    enum class Got : uint8_t { FRAME, END_OF_STREAM, TIME_OUT, TOO_LONG };

    ReaderChild() = default;
    ReaderChild(const ReaderChild&) = delete;
    ReaderChild& operator=(const ReaderChild&) = delete;
    ~ReaderChild();

    // A new child from the spawner; false when none could be made.
    bool spawn(bool alone);
    bool running() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    FrameReader& in() { return in_; }

    // The job and its argument, on the child's stream.
    bool send_job(const SandboxJob& job, int share = 0, int shares = 1);
    // The next frame's payload into *payload, waiting until `deadline`. `records` and `start`:
    // the container's so far, for the batching wait (sandbox_coalesce).
    Got next_frame(SandboxClock::time_point deadline, std::string* payload, uint64_t records = 0,
                   SandboxClock::time_point start = {});
    // Decodes a frame into *r. A child says hello once, before anything else; the first child in
    // the scan without its filter although the build has one puts why in *unfiltered.
    Heard hear(const std::string& payload, Record* r, std::string* unfiltered);
    // Ends the child and says why it failed: `cause`, or from its wait status where null.
    std::string end(const char* cause);
    // Closes the socket without ending the child, which the spawner then ends with the rest.
    void forget();
    // The bytes it last said it has read for its container.
    uint64_t read() const { return read_; }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool hello_ = false;
    uint64_t read_ = 0;
    FrameReader in_;
};

// Before the parent waits on a child that has sent `records` of a container begun at `start`.
void sandbox_coalesce(uint64_t records, SandboxClock::time_point start);

// When the reading of a container begun now runs out of time: a floor, and 1 s for every
// 4 MiB of the bytes its files hold (their allocated blocks, within the size the job names)
// or, for a job by_reads, of those the child says it has read, within the same bound.
class SandboxBudget {
  public:
    explicit SandboxBudget(const SandboxJob& job);
    SandboxClock::time_point deadline() const;
    // A child's word on what it has read; the most any child said counts.
    void read(uint64_t bytes);

  private:
    SandboxClock::time_point start_;
    uint64_t held_ = 0;  // what the container's files hold
    bool by_reads_ = false;
    uint64_t read_ = 0;
};

SandboxRead sandbox_cannot_start(SandboxRead result);
