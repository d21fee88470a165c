// qcow and qcow2 virtual disks, through libqcow: the disk each holds is read as a raw image,
// its clusters decompressed by the library as they are read.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "disk_image/walk.h"

#ifdef ZANKU_QCOW
// Its bfio calls are declared only when asked for.
#define LIBQCOW_HAVE_BFIO 1
#include <libqcow.h>

#include "disk_image/bfio.h"
#endif

namespace {

constexpr char QCOW_MAGIC[] = "QFI\xfb";

bool is_qcow(TSK_IMG_INFO* img) {
    char magic[4];
    const bool yes = tsk_img_read(img, 0, magic, sizeof magic) == sizeof magic &&
                     std::memcmp(magic, QCOW_MAGIC, sizeof magic) == 0;
    tsk_error_reset();
    return yes;
}

void unreadable(const DiskImageVisitor& visitor, const std::string& why) {
    visitor.problem(visitor.context, "", DISK_IMAGE_UNREADABLE, why.c_str());
}

#ifdef ZANKU_QCOW
uint64_t be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Whether a qcow2 header's level-1 table covers its disk, as qemu requires: the library reads
// past the table's end for an offset beyond it. Version 1 sizes its table from the disk.
bool header_plausible(TSK_IMG_INFO* img) {
    uint8_t h[48];
    if (tsk_img_read(img, 0, reinterpret_cast<char*>(h), sizeof h) != sizeof h) {
        tsk_error_reset();
        return false;
    }
    if (be(h + 4, 4) == 1) return true;
    const uint64_t cluster_bits = be(h + 20, 4), size = be(h + 24, 8), l1 = be(h + 36, 4);
    if (cluster_bits < 9 || cluster_bits > 21) return false;
    // Each level-1 entry maps a level-2 table of cluster_size / 8 clusters.
    const uint64_t per_entry_bits = 2 * cluster_bits - 3;
    const uint64_t needed =
        (size >> per_entry_bits) + ((size & ((uint64_t{1} << per_entry_bits) - 1)) != 0);
    return l1 >= needed;
}

int64_t qcow_read(void* file, uint64_t offset, void* buffer, size_t count) {
    libqcow_error_t* error = nullptr;
    const ssize_t got = libqcow_file_read_buffer_at_offset(
        static_cast<libqcow_file_t*>(file), buffer, count, static_cast<off64_t>(offset), &error);
    libqcow_error_free(&error);
    return got;
}

// The library's error as one line: its last part, which says what failed.
std::string qcow_error(libqcow_error_t** error) {
    char text[512] = "";
    if (*error != nullptr) libqcow_error_sprint(*error, text, sizeof text);
    libqcow_error_free(error);
    return one_line(text, "not a qcow disk image the library reads");
}

// Why the open file cannot be read as it is, or "". `chained`: its backing file is given.
std::string refused(libqcow_file_t* file, bool chained, const char* backing_why) {
    libqcow_error_t* error = nullptr;
    size_t backing = 0;
    if (libqcow_file_get_utf8_backing_filename_size(file, &backing, &error) != 1)
        libqcow_error_free(&error);
    // Its unallocated clusters are the backing file's.
    if (backing > 1 && !chained)
        return backing_why != nullptr && *backing_why != '\0' ? backing_why
                                                              : "its backing file is not read";
    uint32_t method = 0;
    if (libqcow_file_get_encryption_method(file, &method, &error) != 1) return qcow_error(&error);
    if (method != LIBQCOW_ENCRYPTION_METHOD_NONE) return "it is encrypted";
    // A qcow disk holding another at its start may map its own clusters there: read once.
    char magic[4];
    if (qcow_read(file, 0, magic, sizeof magic) == sizeof magic &&
        std::memcmp(magic, QCOW_MAGIC, sizeof magic) == 0)
        return "a qcow disk image holding another at its start";
    return "";
}

// An overlay and the backing files under it, each open over its own bfio handle.
struct Chain {
    std::vector<libqcow_file_t*> files;
    std::vector<libbfio_handle_t*> ios;
    ~Chain() {
        for (libqcow_file_t*& f : files) {
            libqcow_file_close(f, nullptr);
            libqcow_file_free(&f, nullptr);
        }
        for (libbfio_handle_t*& io : ios) libbfio_handle_free(&io, nullptr);
    }
};

// Opens `io` into the chain (which then owns it); "" or why not.
std::string open_link(Chain& chain, libbfio_handle_t* io, bool chained, const char* backing_why) {
    libqcow_file_t* file = nullptr;
    libqcow_error_t* error = nullptr;
    if (io == nullptr) return "cannot read it";
    chain.ios.push_back(io);
    if (libqcow_file_initialize(&file, &error) != 1) return qcow_error(&error);
    if (libqcow_file_open_file_io_handle(file, io, LIBQCOW_OPEN_READ, &error) != 1) {
        libqcow_file_free(&file, nullptr);
        return qcow_error(&error);
    }
    chain.files.push_back(file);
    return refused(file, chained, backing_why);
}

int scan_qcow(TSK_IMG_INFO* img, const DiskImageLimits& limits, const DiskImageVisitor& visitor) {
    if (!header_plausible(img)) {
        unreadable(visitor, "its level-1 table does not cover its disk");
        return 0;
    }
    Chain chain;
    const int backing = limits.backing_count;
    std::string why = open_link(chain, bfio_over_image(img, 0, static_cast<uint64_t>(img->size)),
                                backing > 0, limits.backing_why);
    for (int i = 0; why.empty() && i < backing; ++i) {
        const int fd = limits.backing_fds[i];
        struct stat st;
        void* handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
        if (fstat(fd, &st) != 0) {
            why = "a backing file cannot be read";
            break;
        }
        char magic[4];
        if (disk_image_read_fd(handle, 0, magic, sizeof magic) != sizeof magic ||
            std::memcmp(magic, QCOW_MAGIC, sizeof magic) != 0) {
            why = "its backing file is not a qcow disk image";
            break;
        }
        why = open_link(chain,
                        bfio_over(disk_image_read_fd, handle, 0, static_cast<uint64_t>(st.st_size)),
                        i + 1 < backing, nullptr);
        if (!why.empty()) why = "its backing file: " + why;
    }
    libqcow_error_t* error = nullptr;
    for (size_t i = 1; why.empty() && i < chain.files.size(); ++i)
        if (libqcow_file_set_parent_file(chain.files[i - 1], chain.files[i], &error) != 1)
            why = qcow_error(&error);
    uint64_t size = 0;
    if (why.empty() && libqcow_file_get_media_size(chain.files[0], &size, &error) != 1)
        why = qcow_error(&error);
    if (!why.empty()) {
        unreadable(visitor, why);
        return 0;
    }
    // What the disk holds is read as any other disk image: its backing files are its own.
    DiskImageLimits inner = limits;
    inner.backing_fds = nullptr;
    inner.backing_count = 0;
    inner.backing_why = nullptr;
    return disk_image_scan_reader(qcow_read, chain.files[0], size, inner, visitor);
}
#endif

}  // namespace

bool qcow_scan(TSK_IMG_INFO* img, const DiskImageLimits& limits, const DiskImageVisitor& visitor,
               int* result) {
    if (!is_qcow(img)) return false;
#ifdef ZANKU_QCOW
    *result = scan_qcow(img, limits, visitor);
#else
    (void)limits;
    unreadable(visitor, "qcow disk images are not read by this build");
    *result = 0;
#endif
    return true;
}
