#include "check/readers.h"

#include <string_view>

#include "check/check_file.h"
#include "sandbox/sandbox.h"
#ifdef ZANKU_ARCHIVES
#include "check/archive_check.h"
#endif
#ifdef ZANKU_IMAGES
#include "check/disk_image_check.h"
#include "check/disk_image_job.h"
#endif

namespace {

void read_in_child(int kind, const int* fds, int count, std::string_view argument,
                   SandboxWriter& out) {
    switch (kind & 0xFF) {
#ifdef ZANKU_ARCHIVES
        case READER_KIND_ARCHIVE:
            archive_read_in_child(kind, fds, count, argument, out);
            break;
#endif
#ifdef ZANKU_IMAGES
        case READER_KIND_DISK_IMAGE:
            disk_image_read_in_child(kind, fds, count, argument, out);
            break;
#endif
        default:
            break;
    }
}

void open_in_child(int kind, const int* fds, int count, std::string_view argument) {
#ifdef ZANKU_IMAGES
    if ((kind & 0xFF) == READER_KIND_DISK_IMAGE)
        disk_image_open_in_child(kind, fds, count, argument);
#else
    (void)kind, (void)fds, (void)count, (void)argument;
#endif
}

void prepare_child() {
#ifdef ZANKU_ARCHIVES
    archive_prepare_child();
#endif
}

uint64_t saturated_sum(uint64_t a, uint64_t b) {
    return a + b < a ? 0 : a + b;
}

}  // namespace

void readers_start() {
    SandboxSettings s;
    s.reader = read_in_child;
    s.open = open_in_child;
    s.prepare = prepare_child;
    // One limit for every child, as any child may read either kind: a disk image's reader
    // reads archives in it too, each held whole beside the archive reader's own buffers.
    uint64_t memory = 0;
#ifdef ZANKU_ARCHIVES
    const ArchiveLimits& limits = check_options.archive_limits;
    if (check_options.archives) memory = archive_reader_memory(limits);
#endif
#ifdef ZANKU_IMAGES
    if (check_options.disk_images && (memory != 0 || !check_options.archives)) {
        memory = saturated_sum(memory, disk_image_reader_memory());
#ifdef ZANKU_ARCHIVES
        if (check_options.archives && memory != 0)
            memory = saturated_sum(memory, limits.max_member_size);
#endif
    }
#endif
    s.memory_limit = memory;
    // A spawner that cannot be forked leaves sandbox_read to fail each container.
    sandbox_start(s);
    // Set after the fork: in the children, which the spawner forks, containers met inside
    // containers are read where they are.
#ifdef ZANKU_ARCHIVES
    if (check_options.archives) archive_readers_sandboxed();
#endif
#ifdef ZANKU_IMAGES
    if (check_options.disk_images) disk_image_readers_sandboxed();
#endif
}

void readers_finish() {
    sandbox_finish();
}
