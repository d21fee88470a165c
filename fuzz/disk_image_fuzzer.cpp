// The disk image reader on arbitrary bytes, read from memory as a raw disk image, under small
// limits so that each run is quick: whatever the input, the scan ends, every file shown has a
// path inside a partition, and its reads stay within the count asked for and its size. An
// input that starts as an E01 is a set: the segment files one after the other, each from its
// own signature on, handed over as files of their own (as the scan hands them); a VMDK is
// its own one extent.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "disk_image/disk_image_scan.h"

#ifdef ZANKU_LVM
// libvslvm leaks a logical volume's values when the metadata fail to parse part-way, inside its
// own open, before the reader holds anything of them: not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libvslvm_logical_volume_values_initialize\n";
}
#endif

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

struct Image {
    const uint8_t* data;
    size_t size;
};

int64_t read_memory(void* handle, uint64_t offset, void* buffer, size_t count) {
    const Image& m = *static_cast<Image*>(handle);
    if (offset >= m.size) return 0;
    const size_t n = m.size - offset < count ? static_cast<size_t>(m.size - offset) : count;
    std::memcpy(buffer, m.data + offset, n);
    return static_cast<int64_t>(n);
}

struct State {
    DiskImageLimits limits;
    uint64_t files = 0;
    uint64_t problems = 0;
};

int on_file(void* context, const DiskImageFile& f) {
    State& s = *static_cast<State*>(context);
    ++s.files;
    require(f.path != nullptr && f.path[0] == 'p');
    require(f.file_system != nullptr);
    (void)std::strlen(f.path);
    if (f.stream != nullptr) require(std::strstr(f.path, f.stream) != nullptr);
    // The head, as the check reads it, a block in the middle and the end.
    uint8_t buffer[4096];
    const uint64_t at[] = {0, f.size / 2, f.size > 64 ? f.size - 64 : 0, f.size};
    for (uint64_t offset : at) {
        const int64_t got = f.read(f.handle, offset, buffer, sizeof buffer);
        require(got >= -1 && got <= static_cast<int64_t>(sizeof buffer));
        if (got > 0) require(offset + static_cast<uint64_t>(got) <= f.size);
        if (offset >= f.size) require(got <= 0);
    }
    return 0;
}

void on_problem(void* context, const char* where, DiskImageProblem p, const char* detail) {
    State& s = *static_cast<State*>(context);
    ++s.problems;
    require(where != nullptr && detail != nullptr);
    require(p >= DISK_IMAGE_UNREADABLE && p <= DIRECTORY_MET_AGAIN);
    (void)std::strlen(where);
    (void)std::strlen(detail);
}

// The bytes in a file of their own, or -1.
int memory_file(const uint8_t* data, size_t size) {
    const int fd = memfd_create("part", MFD_CLOEXEC);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return fd;
}

// A container read from the files its input is cut into.
void scan_container(const uint8_t* data, size_t size, DiskImageKind kind, State& s,
                    const DiskImageVisitor& visitor) {
    std::vector<size_t> starts{0};
    if (kind == DISK_IMAGE_EWF) {
        static constexpr char SIGNATURE[] = "EVF\x09\x0d\x0a\xff";
        const std::string_view all(reinterpret_cast<const char*>(data), size);
        for (size_t at = all.find(SIGNATURE, 1); at != std::string_view::npos && starts.size() < 64;
             at = all.find(SIGNATURE, at + 1))
            starts.push_back(at);
    }
    std::vector<int> fds;
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : size;
        const int fd = memory_file(data + starts[i], end - starts[i]);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    if (kind == DISK_IMAGE_VMDK && !fds.empty()) fds.push_back(fds[0]);
    if (!fds.empty()) {
        void* opened = disk_image_open_parts(fds.data(), static_cast<int>(fds.size()), kind);
        require(disk_image_scan_named(opened, "", "", s.limits, visitor) == 0);
    }
    for (size_t i = 0; i < fds.size(); ++i)
        if (i == 0 || fds[i] != fds[0]) close(fds[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The probe must hold on any bytes too.
    const DiskImageKind kind =
        disk_image_probe(data, size < DISK_IMAGE_PROBE_HEAD ? size : DISK_IMAGE_PROBE_HEAD, size);
    if (size >= DISK_IMAGE_PROBE_TAIL)
        (void)disk_image_probe_tail(data + size - DISK_IMAGE_PROBE_TAIL, DISK_IMAGE_PROBE_TAIL);
    State s;
    s.limits.max_entries = 2000;
    s.limits.max_dir_depth = 16;
    Image m{data, size};
    const DiskImageVisitor visitor{on_file, on_problem, &s};
    if (kind == DISK_IMAGE_EWF || kind == DISK_IMAGE_VMDK) {
        scan_container(data, size, kind, s, visitor);
        return 0;
    }
    require(disk_image_scan_reader(read_memory, &m, size, s.limits, visitor) == 0);
    return 0;
}
