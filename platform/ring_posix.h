// Opens that take no descriptor of the process's table: a worker thread's own io_uring ring,
// whose files are opened into the ring's own table (direct descriptors) and their heads read
// in the same submission, a batch at a time. Threads of one process share one descriptor
// table, whose lock every open and close takes: past a few threads small files wait for it
// more than they are read. file_open takes an entry opened ahead (ListedEntry::ahead) as a
// ring handle, which the file calls serve from the head read; a file the head does not hold
// whole, or that a library or a reader child reads, gets a process descriptor of the same
// open file (file_descriptor). Linux with liburing only; elsewhere nothing is usable.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Files a ring opens at a time, and the bytes of each read at once: the container probes' head.
inline constexpr int FILE_RING_SLOTS = 32;
inline constexpr uint32_t FILE_RING_HEAD = 4096;

// Whether rings can be had here: built with them, and the kernel lets this process make one
// with the calls used (none under a seccomp filter or kernel.io_uring_disabled, nor with
// ZANKU_IO_URING=0 in the environment). Asked once; any thread may ask.
bool file_ring_usable();
// ZANKU_IO_URING=1: a worker makes its ring at once, not only once it falls behind.
bool file_ring_at_once();

// Makes the calling thread's ring (false when it cannot be had, and files open as without),
// and ends it with the files it holds.
bool file_ring_start();
void file_ring_stop();

// One file to open ahead: by its name in the directory `dir_fd`, never following a link.
struct RingOpen {
    int dir_fd;
    const char* name;
    bool noatime;  // O_NOATIME: the kernel has not refused it in this directory
};

// Opens `count` files (at most FILE_RING_SLOTS) into the calling thread's ring and reads
// their heads, in one submission, and waits for them all; file i is entry `ahead` i. The files
// a former call opened are closed first.
void file_ring_open_ahead(const RingOpen* files, int count);

// Closes the files the calling thread's ring holds: asked before the thread sleeps.
void file_ring_release();

// For file_posix.cpp: the handle of file `ahead`, a process descriptor of it when its head did
// not hold it whole, or -1 when it is to be opened as without a ring (its open failed).
FileHandle file_ring_take(int ahead);
bool file_ring_handle(FileHandle h);
int64_t file_ring_seek(FileHandle h, uint32_t offset, int origin);
int32_t file_ring_read(FileHandle h, void* buffer, uint32_t count);
int32_t file_ring_read_at(FileHandle h, uint32_t offset, void* buffer, uint32_t count);
int file_ring_descriptor(FileHandle h);
void file_ring_close(FileHandle h);
