// The volume walk: a disk image opened through the library or read through us, its volume
// system's partitions (or the one file system at its start), each file system handed to the
// directory walk.
#include <cstring>
#include <string>

#include "disk_image/disk_image_scan.h"
#include "disk_image/walk.h"

namespace {

// ---- Images the library reads through us ----

// A TSK_IMG_INFO that the library fills in (tsk_img_open_external) and reads through `read`.
struct ExternalImage {
    TSK_IMG_INFO info;  // first, as the library casts between the two
    DiskImageReadFn read;
    void* handle;
};

ssize_t external_read(TSK_IMG_INFO* img, TSK_OFF_T off, char* buf, size_t len) {
    ExternalImage* e = reinterpret_cast<ExternalImage*>(img);
    if (off < 0) return -1;
    return static_cast<ssize_t>(e->read(e->handle, static_cast<uint64_t>(off), buf, len));
}

void external_close(TSK_IMG_INFO* img) {
    delete reinterpret_cast<ExternalImage*>(img);
}

void external_stat(TSK_IMG_INFO*, FILE*) {}

}  // namespace

TSK_IMG_INFO* open_external(DiskImageReadFn read, void* handle, uint64_t size) {
    ExternalImage* e = new ExternalImage{};
    e->read = read;
    e->handle = handle;
    TSK_IMG_INFO* img = tsk_img_open_external(e, static_cast<TSK_OFF_T>(size), 512, external_read,
                                              external_close, external_stat);
    if (img == nullptr) delete e;
    return img;
}

std::string library_error() {
    const char* s = tsk_error_get();
    std::string text = s ? s : "";
    tsk_error_reset();
    // One line for the report, whatever the library wrote.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

void problem(Scan& s, const std::string& where, DiskImageProblem p, const std::string& detail) {
    s.visitor.problem(s.visitor.context, where.c_str(), p, detail.c_str());
}

namespace {

int scan_image(TSK_IMG_INFO* img, const DiskImageLimits& limits, const DiskImageVisitor& visitor) {
    if (int r = 0; qcow_scan(img, limits, visitor, &r)) return r;
    Scan s{limits, visitor};
    s.image_size = static_cast<uint64_t>(img->size);
    // The library's detection, finding both a GPT and its protective DOS table, drops the
    // DOS one without freeing its partition list: a GPT is asked for by name.
    char sector[8];
    const bool gpt = tsk_img_read(img, 512, sector, sizeof sector) == sizeof sector &&
                     std::memcmp(sector, "EFI PART", 8) == 0;
    tsk_error_reset();
    TSK_VS_INFO* vs = tsk_vs_open(img, 0, gpt ? TSK_VS_TYPE_GPT : TSK_VS_TYPE_DETECT);
    if (vs == nullptr) {
        tsk_error_reset();
        TSK_FS_INFO* fs = tsk_fs_open_img(img, 0, TSK_FS_TYPE_DETECT);
        if (fs == nullptr) {
            if (xfs_walk(s, img, 0, s.image_size, "p0") || lvm_walk(s, img, 0, s.image_size, "p0"))
                return s.result;
            uint8_t head[2048];
            const ssize_t got = tsk_img_read(img, 0, reinterpret_cast<char*>(head), sizeof head);
            const char* kind =
                got > 0 ? volume_not_opened(head, static_cast<size_t>(got)) : nullptr;
            if (kind != nullptr) {
                tsk_error_reset();
                problem(s, "p0", VOLUME_NOT_OPENED, kind);
            } else {
                problem(s, "", DISK_IMAGE_UNREADABLE, library_error());
            }
            return 0;
        }
        walk_fs(s, fs, "p0");
        tsk_fs_close(fs);
        tsk_error_reset();
        return s.result;
    }
    int index = 0;
    for (TSK_PNUM_T i = 0; i < vs->part_count && !s.stopped; ++i) {
        const TSK_VS_PART_INFO* part = tsk_vs_part_get(vs, i);
        if (part == nullptr || (part->flags & TSK_VS_PART_FLAG_ALLOC) == 0) continue;
        std::string name = std::to_string(++index);
        name.insert(name.begin(), 'p');
        s.partition = index;
        s.partition_start = static_cast<uint64_t>(part->start) * vs->block_size;
        TSK_FS_INFO* fs = tsk_fs_open_vol(part, TSK_FS_TYPE_DETECT);
        if (fs == nullptr) {
            const std::string error = library_error();
            const uint64_t length = static_cast<uint64_t>(part->len) * vs->block_size;
            if (xfs_walk(s, img, s.partition_start, length, name) ||
                lvm_walk(s, img, s.partition_start, length, name))
                continue;
            uint8_t head[2048];
            const ssize_t got =
                tsk_vs_part_read(part, 0, reinterpret_cast<char*>(head), sizeof head);
            tsk_error_reset();
            const char* kind =
                got > 0 ? volume_not_opened(head, static_cast<size_t>(got)) : nullptr;
            if (kind != nullptr)
                problem(s, name, VOLUME_NOT_OPENED, kind);
            else
                problem(s, name, FILE_SYSTEM_UNREADABLE, error);
            continue;
        }
        walk_fs(s, fs, name);
        tsk_fs_close(fs);
        tsk_error_reset();
    }
    tsk_vs_close(vs);
    tsk_error_reset();
    return s.result;
}

// Scans the image `img` as it was opened (null: it could not be) and closes it.
int scan_opened(TSK_IMG_INFO* img, const DiskImageLimits& limits, const DiskImageVisitor& visitor) {
    if (img == nullptr) {
        const std::string error = library_error();
        visitor.problem(visitor.context, "", DISK_IMAGE_UNREADABLE, error.c_str());
        return 0;
    }
    const int r = scan_image(img, limits, visitor);
    tsk_img_close(img);
    tsk_error_reset();
    return r;
}

}  // namespace

void* disk_image_open_named(const char* path, DiskImageKind kind) {
    // The library's own detection tries each format in turn and leaks the handle of each that
    // fails, so the format is named.
    const TSK_IMG_TYPE_ENUM type = kind == DISK_IMAGE_EWF    ? TSK_IMG_TYPE_EWF_EWF
                                   : kind == DISK_IMAGE_AFF  ? TSK_IMG_TYPE_AFF_ANY
                                   : kind == DISK_IMAGE_VMDK ? TSK_IMG_TYPE_VMDK_VMDK
                                   : kind == DISK_IMAGE_VHD  ? TSK_IMG_TYPE_VHD_VHD
                                                             : TSK_IMG_TYPE_RAW;
    return tsk_img_open_utf8_sing(path, type, 0);
}

int disk_image_scan_named(void* opened, const DiskImageLimits& limits,
                          const DiskImageVisitor& visitor) {
    return scan_opened(static_cast<TSK_IMG_INFO*>(opened), limits, visitor);
}

int disk_image_scan_fd(int fd, const char* path, uint64_t size, DiskImageKind kind,
                       const DiskImageLimits& limits, const DiskImageVisitor& visitor) {
    if (disk_image_container(kind) || disk_image_split_first_part(path))
        return disk_image_scan_named(disk_image_open_named(path, kind), limits, visitor);
    TSK_IMG_INFO* img =
        open_external(disk_image_read_fd, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), size);
    return scan_opened(img, limits, visitor);
}

int disk_image_scan_reader(DiskImageReadFn read, void* handle, uint64_t size,
                           const DiskImageLimits& limits, const DiskImageVisitor& visitor) {
    TSK_IMG_INFO* img = open_external(read, handle, size);
    return scan_opened(img, limits, visitor);
}
