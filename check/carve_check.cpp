#include "check/carve_check.h"

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "carve/carve.h"
#include "check/check_file.h"
#include "output/carve_report.h"

namespace {

int32_t read_file(void* context, uint64_t offset, void* buffer, uint32_t count) {
    return file_read_at64(*static_cast<FileHandle*>(context), offset, buffer, count);
}

#if defined(SEEK_DATA) && defined(SEEK_HOLE)
uint64_t data_at(void* context, uint64_t offset, uint64_t* end) {
    const int fd = *static_cast<FileHandle*>(context);
    const off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
        // No data past `offset` (ENXIO), or no word on holes: read on.
        const bool none = errno == ENXIO;
        *end = UINT64_MAX;
        return none ? UINT64_MAX : offset;
    }
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    *end = hole < 0 ? UINT64_MAX : static_cast<uint64_t>(hole);
    return static_cast<uint64_t>(data);
}
#endif

}  // namespace

void carve_file(FileHandle handle, const char* path) {
#ifndef _WIN32
    // Seeks and holes are asked of a descriptor of the process's table (not a worker ring's).
    handle = file_descriptor(handle);
    if (handle < 0) return;
    // The search moves the position (the size, the holes); what reads the file next finds
    // it where the check left it.
    struct Restore {
        int fd;
        off_t at;
        ~Restore() {
            if (at >= 0) lseek(fd, at, SEEK_SET);
        }
    } restore{handle, lseek(handle, 0, SEEK_CUR)};
#endif
    const int64_t size = file_size64(handle);
    if (size < 0) return;  // the file's own check told of it
    CarveInput in{read_file, &handle, static_cast<uint64_t>(size)};
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    in.data_at = data_at;
#endif
    CarveOptions o = check_options.carve;
    o.ignore_sig = check_options.ignore_sig;
    const CarveResult r = carve_region(in, o);
    for (const CarvedProgram& c : r.found) {
        if (c.verdict == NO_VERDICT)
            report_carve_not_checked(path, c.offset, c.length);
        else
            report_carved_verdict(c.verdict, path, c.offset, c.length,
                                  c.read_errno != 0 ? std::strerror(c.read_errno) : nullptr,
                                  c.mapped);
    }
    note_carved(CarveCounts{r.candidates, r.not_programs, r.not_checked});
}
