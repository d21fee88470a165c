// Containers opened from the descriptors the scanning process opened: each file named to its
// library as /proc/self/fd/N, so that the library reads these files and no other (it never
// globs for segments nor looks extents up by name in a directory).
#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "disk_image/walk.h"

#ifndef ZANKU_IMAGE_CONTAINERS
// The Windows build's libtsk reads raw images only.
TSK_IMG_INFO* open_container(const int*, int, DiskImageKind kind, bool* incomplete,
                             std::string* error) {
    *incomplete = false;
    *error = disk_image_not_read_here(kind);
    return nullptr;
}
#else
#define LIBVMDK_HAVE_BFIO 1
#include <libbfio.h>
#include <libewf.h>
#include <libvmdk.h>

namespace {

std::string fd_name(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

std::string ewf_text(libewf_error_t* e) {
    char b[512] = "";
    if (e != nullptr) libewf_error_sprint(e, b, sizeof b);
    libewf_error_free(&e);
    return b;
}

std::string vmdk_text(libvmdk_error_t* e) {
    char b[512] = "";
    if (e != nullptr) libvmdk_error_sprint(e, b, sizeof b);
    libvmdk_error_free(&e);
    return b;
}

struct Ewf {
    libewf_handle_t* handle = nullptr;
    uint64_t sector = 512;
    uint64_t chunk = 32768;               // bytes
    std::unordered_set<uint64_t> failed;  // chunks whose read failed
};

// Whether libewf counted a checksum error over bytes [offset, end).
bool ewf_error_within(Ewf& ewf, uint64_t offset, uint64_t end) {
    libewf_error_t* e = nullptr;
    uint32_t errors = 0;
    if (libewf_handle_get_number_of_checksum_errors(ewf.handle, &errors, &e) != 1) {
        libewf_error_free(&e);
        return true;
    }
    for (uint32_t i = 0; i < errors; ++i) {
        uint64_t first = 0;
        uint64_t sectors = 0;
        if (libewf_handle_get_checksum_error(ewf.handle, i, &first, &sectors, &e) != 1) {
            libewf_error_free(&e);
            return true;
        }
        if (first * ewf.sector < end && (first + sectors) * ewf.sector > offset) return true;
    }
    return false;
}

// A chunk that no segment holds (a segment missing) or whose checksum fails comes back from
// libewf as zeros, counted as a checksum error: a read that meets one fails instead. Read a
// chunk at a time, so that a chunk that failed is failed again without asking libewf, whose
// failing path drops a chunk buffer each time (the file system probes read the same sectors
// again and again).
int64_t ewf_read(void* h, uint64_t offset, void* buffer, size_t count) {
    Ewf& ewf = *static_cast<Ewf*>(h);
    size_t done = 0;
    while (done < count) {
        const uint64_t at = offset + done;
        const uint64_t chunk = at / ewf.chunk;
        if (ewf.failed.count(chunk) != 0) return -1;
        const size_t piece =
            static_cast<size_t>(std::min<uint64_t>(count - done, (chunk + 1) * ewf.chunk - at));
        libewf_error_t* e = nullptr;
        const ssize_t got = libewf_handle_read_random(ewf.handle, static_cast<char*>(buffer) + done,
                                                      piece, static_cast<off64_t>(at), &e);
        if (got < 0) libewf_error_free(&e);
        if (got < 0 || ewf_error_within(ewf, at, at + static_cast<uint64_t>(got))) {
            ewf.failed.insert(chunk);
            return -1;
        }
        done += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < piece) break;
    }
    return static_cast<int64_t>(done);
}

void ewf_release(void* h) {
    Ewf* ewf = static_cast<Ewf*>(h);
    libewf_handle_close(ewf->handle, nullptr);
    libewf_handle_free(&ewf->handle, nullptr);
    delete ewf;
}

TSK_IMG_INFO* open_ewf(const int* fds, int count, bool* incomplete, std::string* error) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(fd_name(fds[i]));
    std::vector<char*> list;
    for (std::string& n : names) list.push_back(n.data());
    Ewf* ewf = new Ewf;
    libewf_error_t* e = nullptr;
    if (libewf_handle_initialize(&ewf->handle, &e) != 1) {
        *error = ewf_text(e);
        delete ewf;
        return nullptr;
    }
    size64_t size = 0;
    uint32_t sector = 0;
    if (libewf_handle_open(ewf->handle, list.data(), count, LIBEWF_OPEN_READ, &e) != 1 ||
        libewf_handle_get_media_size(ewf->handle, &size, &e) != 1 ||
        libewf_handle_get_bytes_per_sector(ewf->handle, &sector, &e) != 1) {
        *error = ewf_text(e);
        libewf_handle_free(&ewf->handle, nullptr);
        delete ewf;
        return nullptr;
    }
    if (sector != 0) ewf->sector = sector;
    // A chunk that cannot be read is then counted as a checksum error too, which fails the
    // read here.
    libewf_handle_set_read_zero_chunk_on_error(ewf->handle, 1, nullptr);
    size32_t chunk = 0;
    if (libewf_handle_get_chunk_size(ewf->handle, &chunk, nullptr) == 1 && chunk != 0)
        ewf->chunk = chunk;
    // Its last segment holds no closing section: segments past it are missing.
    *incomplete = libewf_handle_segment_files_corrupted(ewf->handle, nullptr) == 1;
    TSK_IMG_INFO* img =
        open_external(ewf_read, ewf, size, static_cast<unsigned int>(ewf->sector), ewf_release);
    if (img == nullptr) ewf_release(ewf);
    return img;
}

struct Vmdk {
    libvmdk_handle_t* handle = nullptr;
    libbfio_pool_t* pool = nullptr;
};

int64_t vmdk_read(void* h, uint64_t offset, void* buffer, size_t count) {
    Vmdk& v = *static_cast<Vmdk*>(h);
    libvmdk_error_t* e = nullptr;
    const ssize_t got = libvmdk_handle_read_buffer_at_offset(v.handle, buffer, count,
                                                             static_cast<off64_t>(offset), &e);
    if (got < 0) libvmdk_error_free(&e);
    return got < 0 ? -1 : got;
}

void vmdk_release(void* h) {
    Vmdk* v = static_cast<Vmdk*>(h);
    libvmdk_handle_close(v->handle, nullptr);
    libvmdk_handle_free(&v->handle, nullptr);
    if (v->pool != nullptr) libbfio_pool_free(&v->pool, nullptr);
    delete v;
}

// fds[0] the descriptor (or the monolithic file holding it), then each extent's file in the
// descriptor's order.
TSK_IMG_INFO* open_vmdk(const int* fds, int count, std::string* error) {
    Vmdk* v = new Vmdk;
    libvmdk_error_t* e = nullptr;
    libbfio_error_t* be = nullptr;
    const std::string descriptor = fd_name(fds[0]);
    bool ok = libvmdk_handle_initialize(&v->handle, &e) == 1 &&
              libvmdk_handle_open(v->handle, descriptor.c_str(), LIBVMDK_OPEN_READ, &e) == 1;
    if (ok && libbfio_pool_initialize(&v->pool, 0, LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES,
                                      &be) != 1)
        ok = false;
    for (int i = 1; ok && i < count; ++i) {
        const std::string name = fd_name(fds[i]);
        libbfio_handle_t* file = nullptr;
        int entry = 0;
        if (libbfio_file_initialize(&file, &be) != 1 ||
            libbfio_file_set_name(file, name.c_str(), name.size() + 1, &be) != 1 ||
            libbfio_pool_append_handle(v->pool, &entry, file, LIBBFIO_OPEN_READ, &be) != 1) {
            if (file != nullptr) libbfio_handle_free(&file, nullptr);
            ok = false;
        }
    }
    size64_t size = 0;
    ok = ok && libvmdk_handle_open_extent_data_files_file_io_pool(v->handle, v->pool, &e) == 1 &&
         libvmdk_handle_get_media_size(v->handle, &size, &e) == 1;
    if (!ok) {
        *error = e != nullptr ? vmdk_text(e) : "cannot hand its extents over";
        if (be != nullptr) libbfio_error_free(&be);
        vmdk_release(v);
        return nullptr;
    }
    TSK_IMG_INFO* img = open_external(vmdk_read, v, size, 512, vmdk_release);
    if (img == nullptr) vmdk_release(v);
    return img;
}

}  // namespace

TSK_IMG_INFO* open_container(const int* fds, int count, DiskImageKind kind, bool* incomplete,
                             std::string* error) {
    *incomplete = false;
    error->clear();
    tsk_error_reset();
    if (count < 1) {
        *error = "nothing to open";
        return nullptr;
    }
    if (kind == DISK_IMAGE_EWF) return open_ewf(fds, count, incomplete, error);
    if (kind == DISK_IMAGE_VMDK) return open_vmdk(fds, count, error);
    const TSK_IMG_TYPE_ENUM type = kind == DISK_IMAGE_AFF   ? TSK_IMG_TYPE_AFF_ANY
                                   : kind == DISK_IMAGE_VHD ? TSK_IMG_TYPE_VHD_VHD
                                                            : TSK_IMG_TYPE_RAW;
    const std::string name = fd_name(fds[0]);
    TSK_IMG_INFO* img = tsk_img_open_utf8_sing(name.c_str(), type, 0);
    if (img == nullptr) *error = library_error();
    return img;
}
#endif
