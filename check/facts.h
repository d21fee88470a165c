// The facts a JSON report object gives of what it names (output/report.h FileFacts): gathered
// only for an object that is written, each from the bytes the check read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "output/report.h"
#include "platform/platform.h"

// A file on disk open as `h`: the file system's size, times and inode, and unless `v` is a
// Read Error the SHA-256 of its bytes as read through `h` now (none when a read fails or the
// size changes meanwhile, which the note says).
void gather_file_facts(FileHandle h, Verdict v, FileFacts* f);

// The SHA-256 of `size` bytes in memory into f->sha256.
void hash_memory(const void* data, size_t size, FileFacts* f);

// The SHA-256 of the `size` bytes that `read` gives from offset 0 into f->sha256; none where
// a read fails or falls short. `read` returns the bytes read, or a negative value.
using FactsReadFn = int64_t (*)(void* context, uint64_t offset, void* buffer, size_t count);
void hash_reader(FactsReadFn read, void* context, uint64_t size, FileFacts* f);
