// The volume walk: a disk image opened through the library or read through us, its volume
// system's partitions (or the one file system at its start), each file system handed to the
// directory walk.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/byte_order.h"

#include "disk_image/disk_image_scan.h"
#include "disk_image/walk.h"

namespace {

// ---- Images the library reads through us ----

// A TSK_IMG_INFO that the library fills in (tsk_img_open_external) and reads through `read`.
struct ExternalImage {
    TSK_IMG_INFO info;  // first, as the library casts between the two
    DiskImageReadFn read;
    void* handle;
    void (*release)(void* handle);
};

ssize_t external_read(TSK_IMG_INFO* img, TSK_OFF_T off, char* buf, size_t len) {
    ExternalImage* e = reinterpret_cast<ExternalImage*>(img);
    if (off < 0) return -1;
    return static_cast<ssize_t>(e->read(e->handle, static_cast<uint64_t>(off), buf, len));
}

void external_close(TSK_IMG_INFO* img) {
    ExternalImage* e = reinterpret_cast<ExternalImage*>(img);
    if (e->release != nullptr) e->release(e->handle);
    delete e;
}

void external_stat(TSK_IMG_INFO*, FILE*) {}

}  // namespace

TSK_IMG_INFO* open_external(DiskImageReadFn read, void* handle, uint64_t size,
                            unsigned int sector_size, void (*release)(void*)) {
    ExternalImage* e = new ExternalImage{};
    e->read = read;
    e->handle = handle;
    TSK_IMG_INFO* img = tsk_img_open_external(e, static_cast<TSK_OFF_T>(size), sector_size,
                                              external_read, external_close, external_stat);
    // Only once the library holds it does its close release the handle.
    if (img == nullptr)
        delete e;
    else
        e->release = release;
    return img;
}

namespace {

// A disk image seen through another as if it were `size` bytes long: reads past its end give
// nothing (and the library an error for what lies there).
int64_t read_within(void* handle, uint64_t offset, void* buffer, size_t count) {
    TSK_IMG_INFO* img = static_cast<TSK_IMG_INFO*>(handle);
    const uint64_t size = static_cast<uint64_t>(img->size);
    if (offset >= size) return 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count, size - offset));
    return static_cast<int64_t>(
        tsk_img_read(img, static_cast<TSK_OFF_T>(offset), static_cast<char*>(buffer), want));
}

// Claimed sizes beyond this are taken for this.
constexpr uint64_t MOST_CLAIMED = uint64_t{1} << 56;

// How far the partition table of `img` says the disk goes: the GPT's backup header, or the
// end of the DOS table's last primary entry; 0 when neither says.
uint64_t table_extent(TSK_IMG_INFO* img, bool gpt) {
    uint8_t b[512];
    const bool got = tsk_img_read(img, gpt ? 512 : 0, reinterpret_cast<char*>(b), sizeof b) ==
                     static_cast<ssize_t>(sizeof b);
    tsk_error_reset();
    if (!got) return 0;
    if (gpt) return std::min<uint64_t>(load_le64(b + 32), MOST_CLAIMED / 512) * 512 + 512;
    if (b[510] != 0x55 || b[511] != 0xAA) return 0;
    uint64_t end = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = b + 446 + 16 * i;
        if (e[4] != 0)
            end = std::max<uint64_t>(end, uint64_t{load_le32(e + 8)} + load_le32(e + 12));
    }
    return end * 512;
}

}  // namespace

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

// Whether the image begins with a file system's boot sector (as the probe tells one).
bool boot_sector_at_start(TSK_IMG_INFO* img) {
    uint8_t sector[512];
    const bool boot = tsk_img_read(img, 0, reinterpret_cast<char*>(sector), sizeof sector) ==
                          static_cast<ssize_t>(sizeof sector) &&
                      disk_image_boot_sector(sector, sizeof sector);
    tsk_error_reset();
    return boot;
}

// Whether an allocated partition of `vs` starts at the image's start: then the file system
// there is read once, as that partition.
bool partition_at_start(const TSK_VS_INFO* vs) {
    for (TSK_PNUM_T i = 0; i < vs->part_count; ++i) {
        const TSK_VS_PART_INFO* part = tsk_vs_part_get(vs, i);
        if (part != nullptr && (part->flags & TSK_VS_PART_FLAG_ALLOC) != 0 && part->start == 0)
            return true;
    }
    return false;
}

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
    // The library refuses a table with a partition past the end of the image (a disk image
    // cut short): it is opened over the disk as long as the table says, so that what lies
    // within is read and what does not is named.
    TSK_IMG_INFO* whole = nullptr;
    const uint64_t extent = vs == nullptr ? table_extent(img, gpt) : 0;
    if (extent > s.image_size) {
        tsk_error_reset();
        whole = open_external(read_within, img, extent, img->sector_size);
        vs = whole != nullptr ? tsk_vs_open(whole, 0, gpt ? TSK_VS_TYPE_GPT : TSK_VS_TYPE_DETECT)
                              : nullptr;
        if (vs == nullptr && whole != nullptr) {
            tsk_img_close(whole);
            whole = nullptr;
        }
        tsk_error_reset();
    }
    if (vs != nullptr && boot_sector_at_start(img) && !partition_at_start(vs)) {
        // A file system at offset 0 whose boot code happens to hold a plausible table (what
        // mkfs.fat leaves): the file system is what the kernel and the file system tools
        // read, and the table is read too.
        tsk_error_reset();
        TSK_FS_INFO* fs = tsk_fs_open_img(img, 0, TSK_FS_TYPE_DETECT);
        if (fs == nullptr) {
            problem(s, "p0", FILE_SYSTEM_UNREADABLE, library_error());
        } else {
            walk_fs(s, fs, "p0");
            tsk_fs_close(fs);
            tsk_error_reset();
        }
    }
    if (vs == nullptr) {
        tsk_error_reset();
        TSK_FS_INFO* fs = tsk_fs_open_img(img, 0, TSK_FS_TYPE_DETECT);
        if (fs == nullptr) {
            if (xfs_walk(s, img, 0, s.image_size, "p0") || lvm_walk(s, img, 0, s.image_size, "p0"))
                return s.result;
            uint8_t head[2048];
            const ssize_t got = tsk_img_read(img, 0, reinterpret_cast<char*>(head), sizeof head);
            const char* kind = volume_not_opened(head, got);
            if (kind != nullptr) {
                tsk_error_reset();
                problem(s, "p0", VOLUME_NOT_OPENED, kind);
            } else {
                problem(s, "", DISK_IMAGE_UNREADABLE, library_error());
            }
            return 0;
        }
        walk_fs(s, fs, "p0");
        carve_unallocated(s, fs, "p0");
        tsk_fs_close(fs);
        tsk_error_reset();
        return s.result;
    }
    int index = 0;
    for (TSK_PNUM_T i = 0; i < vs->part_count && !s.stopped; ++i) {
        const TSK_VS_PART_INFO* part = tsk_vs_part_get(vs, i);
        if (part != nullptr && (part->flags & TSK_VS_PART_FLAG_UNALLOC) != 0)
            carve_outside(s, img, static_cast<uint64_t>(part->start) * vs->block_size,
                          static_cast<uint64_t>(part->len) * vs->block_size);
        if (part == nullptr || (part->flags & TSK_VS_PART_FLAG_ALLOC) == 0) continue;
        std::string name = std::to_string(++index);
        name.insert(name.begin(), 'p');
        s.partition = index;
        s.partition_start = static_cast<uint64_t>(part->start) * vs->block_size;
        if (s.partition_start >= s.image_size) {
            problem(s, name, FILE_SYSTEM_UNREADABLE, "it starts past the end of the disk image");
            continue;
        }
        mark(s);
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
            const char* kind = volume_not_opened(head, got);
            if (kind != nullptr)
                problem(s, name, VOLUME_NOT_OPENED, kind);
            else
                problem(s, name, FILE_SYSTEM_UNREADABLE, error);
            continue;
        }
        walk_fs(s, fs, name);
        carve_unallocated(s, fs, name);
        tsk_fs_close(fs);
        tsk_error_reset();
    }
    tsk_vs_close(vs);
    if (whole != nullptr) tsk_img_close(whole);
    tsk_error_reset();
    return s.result;
}

// A container opened from its descriptors, or why it could not be.
struct Opened {
    TSK_IMG_INFO* img = nullptr;
    bool incomplete = false;
    std::string error;
};

// Scans the image `img` as it was opened (null: it could not be, `error` says why) and closes
// it.
int scan_opened(TSK_IMG_INFO* img, const std::string& error, const DiskImageLimits& limits,
                const DiskImageVisitor& visitor) {
    if (img == nullptr) {
        visitor.problem(visitor.context, "", DISK_IMAGE_UNREADABLE, error.c_str());
        return 0;
    }
    const int r = scan_image(img, limits, visitor);
    tsk_img_close(img);
    tsk_error_reset();
    return r;
}

}  // namespace

void* disk_image_open_parts(const int* fds, int count, DiskImageKind kind) {
    Opened* o = new Opened;
    o->img = open_container(fds, count, kind, &o->incomplete, &o->error);
    return o;
}

int disk_image_scan_named(void* opened, const char* missing, const char* why,
                          const DiskImageLimits& limits, const DiskImageVisitor& visitor) {
    Opened* o = static_cast<Opened*>(opened);
    if (o == nullptr) return 0;
    // Said before its files, whose reads in the missing part each fail.
    if (o->img != nullptr && o->incomplete)
        visitor.problem(visitor.context, missing, SEGMENT_UNREADABLE, why);
    const int r = scan_opened(o->img, o->error, limits, visitor);
    delete o;
    return r;
}

int disk_image_scan_fd(int fd, const char* path, uint64_t size, DiskImageKind kind,
                       const DiskImageLimits& limits, const DiskImageVisitor& visitor) {
    if (disk_image_container(kind))
        return disk_image_scan_named(disk_image_open_parts(&fd, 1, kind), "",
                                     "segments past the first not opened", limits, visitor);
    if (disk_image_split_first_part(path)) {
        TSK_IMG_INFO* img = tsk_img_open_utf8_sing(path, TSK_IMG_TYPE_RAW, 0);
        return scan_opened(img, img == nullptr ? library_error() : "", limits, visitor);
    }
    TSK_IMG_INFO* img =
        open_external(disk_image_read_fd, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), size);
    return scan_opened(img, img == nullptr ? library_error() : "", limits, visitor);
}

int disk_image_scan_reader(DiskImageReadFn read, void* handle, uint64_t size,
                           const DiskImageLimits& limits, const DiskImageVisitor& visitor) {
    TSK_IMG_INFO* img = open_external(read, handle, size);
    return scan_opened(img, img == nullptr ? library_error() : "", limits, visitor);
}
