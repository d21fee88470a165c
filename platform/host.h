// The host around the scan, beyond files and directories: what the driver and the scheduler
// ask of the system. One implementation per host (host_posix.cpp, host_win32.cpp).
#pragma once

#include <string>

// Processors this process may run on; 1 where the host cannot tell.
int processors_available();

// The host's name (gethostname, GetComputerNameA); empty where it cannot be had.
std::string host_name();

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

#ifndef _WIN32
// Standard input and named pipes are read to their end and kept in an unlinked file in this
// directory, then checked as that file: fixed, as the program reads no environment variable,
// and on disk rather than in memory (/tmp is often tmpfs), since a stream may be large.
inline constexpr const char* STREAM_KEEP_DIR = "/var/tmp";

// Whether `path` names a FIFO, following links.
bool names_fifo(const char* path);

// The FIFO `path` opened to be read, without waiting for a writer at the open; -1 with errno
// (ENXIO when it is no FIFO by then).
int fifo_open(const char* path);

enum class KeptEnd : unsigned char { KEPT, TOO_LARGE, READ_FAILED, KEEP_FAILED, STOPPED };
struct KeptStream {
    int fd = -1;  // the bytes kept, read-only where /proc lets the file be opened again
    KeptEnd end = KeptEnd::KEPT;
    int error = 0;  // errno of READ_FAILED and KEEP_FAILED
};

// Reads `fd` to its end (a FIFO: until its writers have come and gone) into an unlinked file
// in STREAM_KEEP_DIR (O_TMPFILE; where that is refused, mkstemp and unlink), at most `max`
// bytes: one more is TOO_LARGE. `wait(context, fd)` is called before each read, and false
// from it (a stop) ends the read. The file is made before the first read, so that a full or
// read-only directory takes nothing of the stream.
KeptStream keep_stream(int fd, unsigned long long max, bool (*wait)(const void*, int),
                       const void* context);
#endif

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
