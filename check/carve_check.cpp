#include "check/carve_check.h"

#include <cerrno>
#include <cstring>

#include "carve/carve.h"
#include "check/check_file.h"
#include "output/carve_report.h"

namespace {

int32_t read_file(void* context, uint64_t offset, void* buffer, uint32_t count) {
    return file_read_at64(*static_cast<FileHandle*>(context), offset, buffer, count);
}

}  // namespace

void carve_file(FileHandle handle, const char* path) {
    const int64_t size = file_size64(handle);
    if (size < 0) return;  // the file's own check told of it
    CarveInput in{read_file, &handle, static_cast<uint64_t>(size)};
    CarveOptions o = check_options.carve;
    o.ignore_sig = check_options.ignore_sig;
    const CarveResult r = carve_region(in, o);
    for (const CarvedProgram& c : r.found) {
        if (c.verdict == NO_VERDICT)
            report_carve_not_checked(path, c.offset, c.length);
        else
            report_carved_verdict(c.verdict, path, c.offset, c.length,
                                  c.read_errno != 0 ? std::strerror(c.read_errno) : nullptr);
    }
    note_carved(CarveCounts{r.candidates, r.not_programs, r.not_checked});
}
