// Between the two halves of the Linux host layer: the directory search and the file calls
// open with the same care for access times.
#pragma once

// openat with O_NOATIME unless *noatime_refused says the kernel refused it here before; on
// its EPERM (not our file, no CAP_FOWNER) the open is made again without and *noatime_refused
// is set, so a directory of other people's files pays for the failed try only once.
int openat_keeping_atime(int dir_fd, const char* name, int flags, bool* noatime_refused);
