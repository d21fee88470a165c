// LVM2 physical volumes, through libvslvm: each logical volume of the volume group read as a
// volume of its own, named PART/lvm/VG/LV. A volume group with physical volumes besides this
// one is named in a line, not read: its logical volumes may lie on the others.
#include <cstring>

#include "disk_image/walk.h"

#ifdef ZANKU_LVM
// Its bfio calls are declared only when asked for.
#define LIBVSLVM_HAVE_BFIO 1
#include <libvslvm.h>

#include "disk_image/bfio.h"

namespace {

std::string lvm_error(libvslvm_error_t** error, const char* otherwise) {
    char text[512] = "";
    if (*error != nullptr) libvslvm_error_sprint(*error, text, sizeof text);
    libvslvm_error_free(error);
    return one_line(text, otherwise);
}

int64_t volume_read(void* lv, uint64_t offset, void* buffer, size_t count) {
    libvslvm_error_t* error = nullptr;
    const ssize_t got = libvslvm_logical_volume_read_buffer_at_offset(
        static_cast<libvslvm_logical_volume_t*>(lv), buffer, count, static_cast<off64_t>(offset),
        &error);
    libvslvm_error_free(&error);
    return got;
}

// A name from the metadata as one level of a path.
std::string level(std::string name) {
    for (char& c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '?';
    return name.empty() ? "?" : name;
}

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Metadata text longer than this is taken for damage: a volume group's is a few KiB.
constexpr uint64_t MAX_METADATA = uint64_t{16} << 20;

// Whether each metadata area that the label at `label` of the `head` names is within the
// volume and holds text of a believable size: the library allocates what a raw location
// claims before it reads a byte of it.
bool metadata_plausible(TSK_IMG_INFO* img, uint64_t start, uint64_t size, const uint8_t* head,
                        size_t label) {
    const uint32_t at = static_cast<uint32_t>(head[label + 20]) |
                        static_cast<uint32_t>(head[label + 21]) << 8 |
                        static_cast<uint32_t>(head[label + 22]) << 16 |
                        static_cast<uint32_t>(head[label + 23]) << 24;
    // The physical volume header: its identifier and size, then the data areas and the
    // metadata areas, each list ended by a zero entry.
    size_t p = label + at + 40;
    bool metadata = false;
    for (int areas = 0; p + 16 <= 2048 && areas < 16; p += 16, ++areas) {
        const uint64_t offset = le64(head + p), length = le64(head + p + 8);
        if (offset == 0 && length == 0) {
            if (metadata) return true;
            metadata = true;
            continue;
        }
        if (!metadata) continue;
        if (offset >= size || length > size - offset) return false;
        uint8_t mda[512];
        if (tsk_img_read(img, static_cast<TSK_OFF_T>(start + offset), reinterpret_cast<char*>(mda),
                         sizeof mda) != sizeof mda)
            return false;
        if (le64(mda + 32) > length) return false;
        for (size_t r = 40; r + 24 <= sizeof mda; r += 24) {
            const uint64_t text_at = le64(mda + r), text_size = le64(mda + r + 8);
            if (text_at == 0 && text_size == 0) break;
            if (text_size > length || text_size > MAX_METADATA) return false;
        }
    }
    return false;
}

// Metadata the library does not read: the kind alone, as the line shows it.
std::string lvm_refused(libvslvm_error_t** error) {
    libvslvm_error_free(error);
    return "LVM";
}

// The file system in one logical volume, as a partition's.
void walk_volume(Scan& s, libvslvm_logical_volume_t* lv, const std::string& path) {
    libvslvm_error_t* error = nullptr;
    size64_t size = 0;
    if (libvslvm_logical_volume_get_size(lv, &size, &error) != 1) {
        problem(s, path, FILE_SYSTEM_UNREADABLE, lvm_error(&error, "its size cannot be read"));
        return;
    }
    TSK_IMG_INFO* img = open_external(volume_read, lv, size);
    if (img == nullptr) {
        problem(s, path, FILE_SYSTEM_UNREADABLE, library_error());
        return;
    }
    TSK_FS_INFO* fs = tsk_fs_open_img(img, 0, TSK_FS_TYPE_DETECT);
    if (fs != nullptr) {
        walk_fs(s, fs, path);
        tsk_fs_close(fs);
    } else {
        const std::string why = library_error();
        if (!xfs_walk(s, img, 0, size, path)) {
            uint8_t head[2048];
            const ssize_t got = tsk_img_read(img, 0, reinterpret_cast<char*>(head), sizeof head);
            const char* kind = volume_not_opened(head, got);
            if (kind != nullptr)
                problem(s, path, VOLUME_NOT_OPENED, kind);
            else
                problem(s, path, FILE_SYSTEM_UNREADABLE, why);
        }
    }
    tsk_img_close(img);
    tsk_error_reset();
}

void walk_group(Scan& s, libvslvm_handle_t* handle, const std::string& part) {
    libvslvm_error_t* error = nullptr;
    libvslvm_volume_group_t* group = nullptr;
    if (libvslvm_handle_get_volume_group(handle, &group, &error) != 1) {
        problem(s, part, VOLUME_NOT_OPENED, lvm_refused(&error));
        return;
    }
    size_t name_size = 0;
    int pvs = 0, lvs = 0;
    std::string name;
    if (libvslvm_volume_group_get_name_size(group, &name_size, &error) == 1 && name_size > 0 &&
        name_size <= 1024) {
        name.assign(name_size, '\0');
        if (libvslvm_volume_group_get_name(group, name.data(), name_size, &error) != 1)
            name.clear();
        name.resize(std::strlen(name.c_str()));
    }
    libvslvm_error_free(&error);
    if (libvslvm_volume_group_get_number_of_physical_volumes(group, &pvs, &error) != 1 ||
        libvslvm_volume_group_get_number_of_logical_volumes(group, &lvs, &error) != 1) {
        problem(s, part, VOLUME_NOT_OPENED, lvm_refused(&error));
    } else if (pvs != 1) {
        problem(s, part, VOLUME_NOT_OPENED,
                "LVM, volume group " + level(name) + " of " + std::to_string(pvs) +
                    " physical volumes, the others not in this disk image");
    } else {
        const std::string prefix = part + "/lvm/" + level(name) + "/";
        for (int i = 0; i < lvs && !s.stopped; ++i) {
            libvslvm_logical_volume_t* lv = nullptr;
            if (libvslvm_volume_group_get_logical_volume(group, i, &lv, &error) != 1) {
                problem(s, part, VOLUME_NOT_OPENED, lvm_refused(&error));
                continue;
            }
            std::string lv_name;
            if (libvslvm_logical_volume_get_name_size(lv, &name_size, &error) == 1 &&
                name_size > 0 && name_size <= 1024) {
                lv_name.assign(name_size, '\0');
                if (libvslvm_logical_volume_get_name(lv, lv_name.data(), name_size, &error) != 1)
                    lv_name.clear();
                lv_name.resize(std::strlen(lv_name.c_str()));
            }
            libvslvm_error_free(&error);
            walk_volume(s, lv, prefix + level(lv_name));
            libvslvm_logical_volume_free(&lv, nullptr);
        }
    }
    libvslvm_volume_group_free(&group, nullptr);
}

}  // namespace
#endif

bool lvm_walk(Scan& s, TSK_IMG_INFO* img, uint64_t start, uint64_t size, const std::string& part) {
    uint8_t head[2048];
    const ssize_t got = tsk_img_read(img, static_cast<TSK_OFF_T>(start),
                                     reinterpret_cast<char*>(head), sizeof head);
    bool label = false;
    size_t label_at = 0;
    for (size_t at = 0; !label && at + 512 <= static_cast<size_t>(got > 0 ? got : 0); at += 512) {
        label = std::memcmp(head + at, "LABELONE", 8) == 0 &&
                std::memcmp(head + at + 24, "LVM2 001", 8) == 0;
        label_at = at;
    }
#ifdef ZANKU_LVM
    if (!label) return false;
    tsk_error_reset();
    if (!metadata_plausible(img, start, size, head, label_at)) {
        tsk_error_reset();
        problem(s, part, VOLUME_NOT_OPENED, "LVM");
        return true;
    }
    const uint64_t partition_start = s.partition_start;
    libvslvm_handle_t* handle = nullptr;
    libvslvm_error_t* error = nullptr;
    libbfio_handle_t* io = bfio_over_image(img, start, size);
    libbfio_handle_t* pv = bfio_over_image(img, start, size);
    libbfio_pool_t* pool = nullptr;
    int entry = 0;
    // The pool frees the handle it was given.
    bool pooled = false;
    if (pv != nullptr && libbfio_pool_initialize(
                             &pool, 0, LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES, nullptr) == 1)
        pooled = libbfio_pool_append_handle(pool, &entry, pv, LIBBFIO_OPEN_READ, nullptr) == 1;
    if (!pooled && pv != nullptr) libbfio_handle_free(&pv, nullptr);
    if (io == nullptr || !pooled || libvslvm_handle_initialize(&handle, &error) != 1) {
        problem(s, part, VOLUME_NOT_OPENED, lvm_refused(&error));
    } else if (libvslvm_handle_open_file_io_handle(handle, io, LIBVSLVM_OPEN_READ, &error) != 1 ||
               libvslvm_handle_open_physical_volume_files_file_io_pool(handle, pool, &error) != 1) {
        problem(s, part, VOLUME_NOT_OPENED, lvm_refused(&error));
    } else {
        walk_group(s, handle, part);
        s.partition_start = partition_start;
    }
    if (handle != nullptr) {
        libvslvm_handle_close(handle, nullptr);
        libvslvm_handle_free(&handle, nullptr);
    }
    if (pool != nullptr) libbfio_pool_free(&pool, nullptr);
    if (io != nullptr) libbfio_handle_free(&io, nullptr);
    return true;
#else
    (void)s, (void)size, (void)part, (void)label, (void)label_at;
    return false;
#endif
}
