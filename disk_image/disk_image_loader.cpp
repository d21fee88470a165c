// The program's side of the disk image reader: the module found beside the program, never
// through the environment or the library search path, and called through its table.
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "disk_image/disk_image_scan.h"

namespace {

// Null until a load succeeds, then kept for the life of the process.
const DiskImageApi* api = nullptr;
// Owns the text disk_image_load returns for most failures: that pointer holds only until a later
// call assigns this string again.
std::string load_error;

// The directory of the running program, with its trailing '/', or "".
std::string program_dir() {
    char b[4096];
    const ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
    // readlink writes no terminating zero, so the string is built from the length it returns.
    if (n <= 0) return std::string();
    std::string path(b, static_cast<size_t>(n));
    // "/opt/z/bin/prog" gives "/opt/z/bin/"; with no slash, npos + 1 wraps to 0 and the result is
    // empty.
    return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

// Null on success, else the reason. Once loaded, further calls return at once; after a failure, a
// call searches again.
const char* disk_image_load() {
    if (api) return nullptr;
    const std::string dir = program_dir();
    if (dir.empty()) return "cannot find the program's own directory";
    static const char* const PLACES[] = {"zankuchk-disk-image.so",
                                         "../lib/zankuchk/modules/zankuchk-disk-image.so"};
    load_error = "the disk image reader is not installed";
    for (const char* place : PLACES) {
        const std::string path = dir + place;
        // Only an absent file passes the search on: one that is there but fails to load ends it,
        // so its own error is reported.
        if (access(path.c_str(), F_OK) != 0) continue;
        // RTLD_NOW makes an unresolved function fail here, with a message, not at its first call
        // in mid-scan.
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* why = dlerror();
            load_error = why ? why : "cannot load the disk image reader";
            return load_error.c_str();
        }
        using Entry = const DiskImageApi* (*)();
        auto entry = reinterpret_cast<Entry>(dlsym(module, ZANKU_DISK_IMAGE_API));
        if (!entry) {
            load_error = "the disk image reader is of another version";
            return load_error.c_str();
        }
        // The module is never closed, as calls through the table run its code.
        api = entry();
        return nullptr;
    }
    return load_error.c_str();
}

// This and the three calls below use the table unchecked: disk_image_load must have returned null
// first.
int disk_image_scan_fd(int fd, const char* path, uint64_t size, DiskImageKind kind,
                       const DiskImageLimits& limits, const DiskImageVisitor& visitor) {
    return api->scan_fd(fd, path, size, kind, limits, visitor);
}

int disk_image_scan_reader(DiskImageReadFn read, void* handle, uint64_t size,
                           const DiskImageLimits& limits, const DiskImageVisitor& visitor) {
    return api->scan_reader(read, handle, size, limits, visitor);
}

void* disk_image_open_parts(const int* fds, int count, DiskImageKind kind) {
    return api->open_parts(fds, count, kind);
}

int disk_image_scan_named(void* opened, const char* missing, const char* why,
                          const DiskImageLimits& limits, const DiskImageVisitor& visitor) {
    return api->scan_named(opened, missing, why, limits, visitor);
}
