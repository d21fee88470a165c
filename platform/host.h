// The host around the scan, beyond files and directories: what the driver and the scheduler
// ask of the system. One implementation per host (host_posix.cpp, host_win32.cpp).
#pragma once

// Processors this process may run on; 1 where the host cannot tell.
int processors_available();

// Whether standard error is a terminal.
bool stderr_is_terminal();

// Standard input read as bytes, as it comes (Windows would turn CR LF into LF).
void stdin_binary();

#ifndef _WIN32
// How many descriptors the process may hold: RLIMIT_NOFILE's soft limit, with "unlimited"
// and anything past 1 << 20 taken as 1 << 20. The directory search and the scheduler share
// them out.
long descriptor_limit();
#endif

// A list of names to read as it comes: its descriptor ("-" is standard input, read as bytes),
// or -1 with errno set.
int list_open(const char* name);

// Up to `n` bytes of what has arrived on `fd`, waiting only while nothing has: the count, 0
// at the end, -1 with errno set (EINTR when a signal came first).
long list_read(int fd, void* buffer, unsigned n);

// Ends the process as the signal `sig` would have ended it, had nothing caught it; also from
// the handler of `sig`.
[[noreturn]] void end_by_signal(int sig);

// What stops a scan from outside: SIGINT and SIGTERM, caught until release_stop_signals
// (POSIX; Windows has no such signals to catch). A signal ignored when caught (a background
// job's SIGINT) stays ignored. `now`, when set, is called by the handler once the signal is
// noted, on whatever thread it lands: it must be async-signal-safe, and may end the process.
void catch_stop_signals(void (*now)(int sig) = nullptr);
void release_stop_signals();
// The signal that came since catch_stop_signals, or 0.
int stop_signal_caught();
