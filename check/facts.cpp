#include "check/facts.h"

#include <algorithm>
#include <memory>

#include "platform/sha256.h"

namespace {

// The pieces a hash is read in: few reads of a large file, little memory on each worker.
constexpr uint32_t CHUNK = 128 << 10;

FileFacts::Time from(const FileTime& t) {
    return FileFacts::Time{t.kept, t.seconds, t.nanoseconds};
}

struct HandleRead {
    FileHandle h;
};

int64_t read_handle(void* context, uint64_t offset, void* buffer, size_t count) {
    return file_read_at64(static_cast<HandleRead*>(context)->h, offset, buffer,
                          static_cast<uint32_t>(count));
}

// Reads `size` bytes through `read` into the hash, or with `past_end` on to the end; the
// count read, which stops short at a failed read (*failed) or the end. The hash is set only
// when exactly `size` bytes were read.
uint64_t hash_bytes([[maybe_unused]] FactsReadFn read, [[maybe_unused]] void* context,
                    [[maybe_unused]] uint64_t size, [[maybe_unused]] bool past_end, FileFacts* f,
                    bool* failed) {
    f->sha256[0] = '\0';
    *failed = false;
#ifdef ZANKU_SHA256
    Sha256 hash;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[CHUNK]);
    uint64_t done = 0;
    for (;;) {
        const uint64_t want = past_end ? CHUNK : std::min<uint64_t>(CHUNK, size - done);
        if (want == 0) break;
        const int64_t got = read(context, done, buffer.get(), static_cast<size_t>(want));
        if (got < 0) {
            *failed = true;
            return done;
        }
        if (got == 0) break;
        hash.update(buffer.get(), static_cast<size_t>(got));
        done += static_cast<uint64_t>(got);
    }
    if (done == size) hash.finish(f->sha256);
    return done;
#else
    return 0;
#endif
}

}  // namespace

void gather_file_facts(FileHandle h, Verdict v, FileFacts* f) {
    FileStat before;
    if (!file_stat(h, &before)) return;
    f->has_size = true;
    f->size = before.size;
    f->has_inode = before.has_inode;
    f->inode = before.inode;
    f->modified = from(before.modified);
    f->accessed = from(before.accessed);
    f->changed = from(before.changed);
    f->created = from(before.created);
    if (v == READ_ERROR || !SHA256_BUILT) return;
    // Read to the end, wherever that is now: a file that grew is told apart from one read
    // whole.
    HandleRead context{h};
    bool failed = false;
    const uint64_t got = hash_bytes(read_handle, &context, before.size, true, f, &failed);
    FileStat after;
    if (!failed && got == before.size && file_stat(h, &after) && after.size == before.size) return;
    f->sha256[0] = '\0';
    f->note = failed ? "not read whole for its hash" : "its size changed while it was read";
}

void hash_memory(const void* data, size_t size, FileFacts* f) {
    f->sha256[0] = '\0';
#ifdef ZANKU_SHA256
    Sha256 hash;
    hash.update(data, size);
    hash.finish(f->sha256);
#else
    (void)data;
    (void)size;
#endif
}

void hash_reader(FactsReadFn read, void* context, uint64_t size, FileFacts* f) {
    bool failed;
    if (hash_bytes(read, context, size, false, f, &failed) != size) f->sha256[0] = '\0';
}
