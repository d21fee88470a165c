// The sandbox's processes: the spawner, which the scanning process forks while it has no other
// thread, and the reader children the spawner forks (their main is here too), with the
// descriptor passing between them. Internal to the sandbox module.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sandbox/sandbox.h"

// A job as it goes to a child, followed on its stream by the argument's bytes.
struct JobHeader {
    uint32_t kind;
    uint32_t count;     // descriptors sent with it
    uint32_t argument;  // bytes of the argument that follow it on the stream
    uint16_t share;     // which of `shares` children reading it together this one is
    uint16_t shares;
    uint64_t size;
};

// In a reader child: opens its count of bytes read while it still may (before it gives up
// being dumpable), then counts from each container's start for `out`; and what is due to be
// told of it, appended to a frame about to go out.
void progress_open();
void progress_begin(SandboxWriter* out);
void progress_append(std::string& frame);

// A child whose allocation in our own code failed ends with this status.
inline constexpr int EXIT_NO_MEMORY = 120;

// Forks the spawner with `settings`, which every child it forks runs by. False when it could not.
bool spawner_start(const SandboxSettings& settings);
// Ends the spawner, which kills and waits for every child left.
void spawner_finish();
bool spawner_running();
// The settings of spawner_start, for the parent's side.
const SandboxSettings& spawner_settings();

// A new child, long-lived or for one container alone (which it opens before its filter): its
// pid and its end of the socket. False when none could be made.
bool spawner_spawn(bool alone, pid_t* pid, int* fd);
// Kills `pid` if it still runs and waits for it. False when the spawner does not know it.
bool spawner_kill(pid_t pid, int* status, int64_t* max_rss_kib);

// One message on `sock` with `count` descriptors; false when it did not all go.
bool send_with_fds(int sock, const void* data, size_t size, const int* fds, int count);
// All `size` bytes on the stream `sock`; false when the other end is gone.
bool send_all(int sock, const char* data, size_t size);
