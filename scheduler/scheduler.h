// Who checks the files a walk selects: the walking thread itself, or worker threads while the
// calling thread walks. With workers, the walk hands each selected file over in walk order,
// as its listed entry (its directory's descriptor and its name); the workers check files with
// a record and a report buffer of their own; the walking thread writes the report lines in
// walk order, its own lines among them. Standard output and the tally are so the ones a scan
// on one thread gives, byte for byte.
//
// Bounds: at most 64 files a worker are pending (at most 1,024), each with its path and its
// report lines, at most 64 KiB of them and the last line added (a check that has more, such as
// an archive with many members, waits until its file is the next to be written, and its lines
// so far go out then); the walk's own lines wait in a buffer of at most 64 KiB; the directories of
// pending files stay open, one descriptor each, within what RLIMIT_NOFILE leaves beside the
// directory search's share.
//
// On Linux, where the kernel lets this process have io_uring rings, a worker that falls behind
// the walk (it takes 32 files at once, as on a cold cache) makes a ring of its own and from
// then on opens the files it takes through it, a batch in one submission with their heads
// read, into the ring's own file table (platform/ring_posix.h): no open or close of theirs
// takes the lock of the descriptor table that all threads share. A worker holds one
// descriptor more for its ring; the files of a ring are out of RLIMIT_NOFILE's count.
// Elsewhere, and with ZANKU_IO_URING=0, the workers open files as the walking thread does.
//
// SIGINT and SIGTERM stop the scan by the stop rule (stop_scan, scheduler.cpp): the lines of
// the checks that ended are written, the files whose checks did not are named. Workers on
// POSIX hosts only; the Windows build checks every file on the walking thread.
#pragma once

#include <memory>

#include "select/walker.h"

// The walk's user: counts each file as examined and checks it, or hands it to the workers
// (WalkStep::STOP once a stop was asked for).
class Scheduler final : public WalkUser {
  public:
    // Checks with up to `jobs` jobs, listers among them (0: a worker a processor this process
    // may run on, at most 16, and their listers beside); fewer when the descriptor limit cannot
    // hold their files and the directories of their pending files. Past the workers small
    // files keep busy, the others check files only while checks are long. It catches SIGINT and
    // SIGTERM; with workers, from now on the calling thread's report lines are held until their
    // turn. One job, or no thread that could be started: files are checked on the calling
    // thread, and a stop is made in the signal's handler.
    explicit Scheduler(int jobs);
    // The jobs Scheduler(jobs) checks with, should its workers start.
    static int jobs_for(int jobs);
    // Ends the workers, should finish not have, and puts back the signal handling it found.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Whether files are checked on workers.
    bool parallel() const { return parallel_; }
    // The files checked at once: the workers, or 1.
    int jobs() const { return parallel_ ? jobs_ : 1; }

    WalkStep file(const char* path, const ListedEntry* listed) override;

    // Whether a stop was asked for.
    bool stopped() const;

    // With workers, waits until `fd` has something to read (or its end, or an error), writing
    // the lines of pending files as their checks end meanwhile: a walk fed names as they come
    // has each name's lines out before it waits for the next, and a stop signal is seen even
    // while nothing comes. False when a stop was asked for; true at once without workers.
    bool wait_readable(int fd) const;

    // Waits for every pending check, writes the remaining lines and ends the workers, and puts
    // back the signal handling it found. Returns the signal that stopped the scan, or 0: after a
    // stop the lines and names of the stop rule are written, the workers are left running, and
    // the caller is to end the process by the signal at once.
    int finish();

    // The workers, their files and their lines while it has workers; scheduler.cpp's own.
    struct Pipeline;

  private:
    // Puts back the signal handling of a scan on one thread.
    void end_stops_in_handler();

    int jobs_ = 1;
    bool parallel_ = false;
    std::unique_ptr<Pipeline> pipeline_;
    // On one thread, where a stop is made in the signal's handler: the file being checked.
    struct OneThread;
    std::unique_ptr<OneThread> one_;
};
