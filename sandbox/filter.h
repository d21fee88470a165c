// What a reader child may do, set once when it starts, before it reads a byte of a container.
#pragma once

#include <cstdint>
#include <string>

// Whether this build installs the system call filter and the memory limit. The sanitizer
// run-times reserve terabytes of address space and make calls of their own (at exit, on a
// report), so those builds run their children without either: isolated by process only.
bool sandbox_filter_built();
bool sandbox_memory_limit_built();

// Sets RLIMIT_AS to the address space the process has now plus `extra` bytes (no limit when
// `extra` is 0 or the build has none), and no core files. False when it could not be set.
bool sandbox_limit_memory(uint64_t extra);

// Sets PR_SET_NO_NEW_PRIVS and installs the filter: reads, seeks and fstat on any descriptor,
// memory without execute rights, writes and messages on `channel` only (a write elsewhere
// fails with EBADF), futexes, the clock, signals to itself, close and exit; an open for
// reading fails with ENOENT, opening nothing. Anything else (opening a file for writing, a
// socket, exec, ptrace, fork, a signal to another process) kills the process with SIGSYS. False,
// with the reason in *why, when it could not be installed.
bool sandbox_install_filter(int channel, std::string* why);

// Drops every capability (effective, permitted, inheritable, ambient and, where it may, the
// bounding set) and, in a process started as root, its groups and user: it runs as
// SANDBOX_NOBODY from then on. Best effort: what the kernel refuses (a user namespace that maps
// no such user) is left as it was, the filter still to come.
constexpr unsigned SANDBOX_NOBODY = 65534;
void sandbox_drop_privileges();
