// A scan whose file checks run on worker threads while the calling thread walks. The walk hands
// each selected file over in walk order, as its directory's descriptor and its name; the
// workers check files with a record and a report buffer of their own; the walking thread
// writes the report lines in walk order, its own lines among them. Standard output and the
// tally are so the ones a scan on one thread gives, byte for byte.
//
// Bounds: at most 64 files a worker are pending (at most 1,024), each with its path and its
// report lines; the walk's own lines wait in a buffer of at most 64 KiB; the directories of
// pending files stay open, one descriptor each, within what RLIMIT_NOFILE leaves beside the
// directory search's share.
//
// SIGINT and SIGTERM stop the scan: no file is started after them, and the lines of the
// files checked before the first that was not are written. POSIX only.
#pragma once

#include <cstdint>

// What a visitor returns once the scan was asked to stop; the walk ends with it.
inline constexpr int PARALLEL_STOPPED = -2;

// Workers parallel_start would start for `wanted` jobs under the descriptor limit: fewer when
// the limit cannot hold their files and the directories of their pending files.
int parallel_jobs_allowed(int wanted);

// Starts `jobs` workers (at least 2) and catches SIGINT and SIGTERM; from now on the calling
// thread's report lines are held until their turn. False when no thread could be started.
bool parallel_start(int jobs);

// The walk's user (WalkUser) for a parallel scan: counts `path` as examined and hands it to
// the workers. PARALLEL_STOPPED once a stop was asked for, else 0.
int parallel_examine(const char* path);

// Whether a stop was asked for.
bool parallel_stopped();

// Waits for every pending check, writes the remaining lines and ends the workers. Returns the
// signal that stopped the scan, or 0: after a stop only the lines of the files checked before
// the first that was not are written, the workers are left running, and the caller is to end
// the process by the signal at once.
int parallel_finish();
