#include "check/readers.h"

#include "check/sums.h"
#include "platform/sha256.h"

namespace {

// One row for each kind of container the build reads.
const ReaderKind* const KINDS[] = {
#ifdef ZANKU_ARCHIVES
    &ARCHIVE_READER,
#endif
#ifdef ZANKU_IMAGES
    &DISK_IMAGE_READER,
#endif
};

const ReaderKind* kind_of(int kind) {
    for (const ReaderKind* k : KINDS)
        if (k->kind == kind) return k;
    return nullptr;
}

void read_in_child(int kind, const int* fds, int count, std::string_view argument,
                   SandboxWriter& out) {
    if (const ReaderKind* k = kind_of(kind)) k->read(fds, count, argument, out);
}

void open_in_child(int kind, const int* fds, int count, std::string_view argument) {
    const ReaderKind* k = kind_of(kind);
    if (k && k->open) k->open(fds, count, argument);
}

void prepare_child() {
    for (const ReaderKind* k : KINDS)
        if (k->prepare) k->prepare();
}

}  // namespace

void readers_start(int jobs) {
    SandboxSettings s;
    s.reader = read_in_child;
    s.open = open_in_child;
    s.prepare = prepare_child;
    // One limit for every child, as any child may read any kind the scan reads.
    bool first = true;
    for (const ReaderKind* k : KINDS) {
        if (!k->wanted()) continue;
        s.memory_limit = first ? k->memory() : limit_add(s.memory_limit, k->memory());
        first = false;
    }
    // The hash's library loads what it needs before the children are forked.
#ifdef ZANKU_SHA256
    sha256_prepare();
#endif
    // A spawner that cannot be forked leaves sandbox_read to fail each container.
    sandbox_start(s);
    // Set after the fork: in the children, which the spawner forks, containers met inside
    // containers are read where they are.
    for (const ReaderKind* k : KINDS)
        if (k->wanted()) k->sandboxed(jobs);
}

void readers_finish() {
    sandbox_finish();
}
