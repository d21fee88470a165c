// The reader children of the scan (sandbox/sandbox.h): one spawner for every kind of
// container the build reads, started once with the check's options, each child reading
// archives and disk images alike.
#pragma once

// The kinds of container, in the low byte of the sandbox's kind number; the bits above are
// the kind's own.
inline constexpr int READER_KIND_ARCHIVE = 1;
inline constexpr int READER_KIND_DISK_IMAGE = 2;

// Starts the spawner with check_options as they are (--archives, --images); from then on
// every archive and disk image is read in a child. To be called while the process has no
// other thread, after the disk image module is loaded, so that every child has it mapped
// already; should it fail, each container gets its reader's failure line. readers_finish ends
// them all.
void readers_start();
void readers_finish();
