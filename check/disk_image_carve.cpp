/*
 * Searches one unallocated region of a disk image for programs and reports each under a path made
 * from its place. The walk's visitor calls in here when --carve is on; carve_region reads the
 * region back through read_region, and its findings go to the walk's report once the search has
 * ended.
 */
#include "check/disk_image_carve.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "carve/carve.h"
#include "check/check_file.h"
#include "check/disk_image_walk.h"

namespace {

// Offsets here count from the region's start, not the disk image's. A failed read sets errno
// itself, as the reader's own failure need not leave a meaningful one.
int32_t read_region(void* context, uint64_t offset, void* buffer, uint32_t count) {
    const DiskImageFile& r = *static_cast<const DiskImageFile*>(context);
    const int64_t got = r.read(r.handle, offset, buffer, count);
    if (got < 0) errno = EIO;
    return got < 0 ? -1 : static_cast<int32_t>(got);
}

}  // namespace

int carve_disk_image_region(void* context, const DiskImageFile& region) {
    DiskImageWalk& c = *static_cast<DiskImageWalk*>(context);
    const CarveInput in{read_region, const_cast<DiskImageFile*>(&region), region.size};
    // A copy, so the changes below stay out of the settings other checks share.
    CarveOptions o = check_options.carve;
    o.ignore_sig = check_options.ignore_sig;
    o.threads = 1;  // a reader child runs one thread
    o.skip_start = false;
    const CarveResult r = carve_region(in, o);
    std::vector<const char*> images;
    for (const std::string& s : c.chain) images.push_back(s.c_str());
    // The partition part is the reader's own mark, never a stored name.
    const std::string part = *region.path == '\0' ? std::string("(unpartitioned)")
                                                  : region.path + std::string("(unallocated)");
    for (const CarvedProgram& found : r.found) {
        // Stays UINT64_MAX unless place() writes a block.
        uint64_t block = UINT64_MAX;
        const uint64_t at = region.place(region.handle, found.offset, &block);
        char offset[32];
        // An offset of 1048576 in the disk image gives "@0x100000"; the longest, 16 hex digits,
        // takes 20 bytes with its terminator.
        std::snprintf(offset, sizeof offset, "@0x%" PRIx64, at);
        // Named because `where` keeps only a pointer to its text, which must last until the report
        // call.
        const std::string inside = part + offset;
        DiskImagePath where{images.data(), static_cast<int>(images.size()), inside.c_str()};
        if (*region.path != '\0') {
            where.partition = region.partition;
            where.partition_start = region.partition_start;
            where.file_system = region.file_system;
        }
        where.carved = true;
        where.carved_offset = at;
        where.carved_length = found.length;
        where.carved_block = block;
        where.carved_mapped = found.mapped;
        // A verdict call reports nothing for NO_VERDICT, so a program found but left unexamined
        // gets a limits line instead.
        if (found.verdict == NO_VERDICT)
            c.report.disk_image_line(DISK_LIMITS_REACHED, where, "past the carving work budget");
        else
            c.report.disk_image_verdict(found.verdict, where, nullptr);
    }
    return 0;
}
