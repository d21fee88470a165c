// Disk images read file by file, without mounting, for a check that wants to see the programs
// stored in them: raw and split raw images, E01, AFF, VMDK and VHD/VHDX containers, DOS and
// GPT partition tables, and the file systems The Sleuth Kit's library reads (NTFS, FAT,
// exFAT, ext2/3/4, HFS+ and others); besides, through libraries of their own, qcow disks,
// LVM2 logical volumes and XFS (qcow.cpp, lvm.cpp, xfs.cpp).
//
// Nothing is written anywhere and no stored name is used as a path. Every regular file of
// every file system is handed to the visitor with a way to read its bytes at any offset,
// through the library (fragmented, sparse, compressed and resident data as the file system
// stores them), so no file is ever held whole in memory; on NTFS each named data stream is
// handed over too, and so is every deleted entry whose metadata still point at data.
//
// The library's objects: one image, volume system and file system handle per open disk image
// and partition, and one file handle per file delivered. The image handle and the file system
// handle may be shared by threads (the library guards their caches with locks of its own);
// a file handle and a directory handle may be used by one thread at a time only. This reader
// uses each on the calling thread.
//
// Memory per open disk image: the library's read cache of 32 blocks of 64 KiB (2 MiB), the
// file system's own tables (an ext group descriptor and bitmaps, the NTFS $MFT's run list and
// a bitmap block, a FAT block cache), one directory listing per level being walked (bounded
// by max_entries in total) and the names of the directories above the current one.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "probe/container_probe.h"

#ifdef _WIN32
#include "platform/read_at_win32.h"
#else
#include "platform/read_all_posix.h"
#endif

// Bounds that a hostile disk image cannot pass.
struct DiskImageLimits {
    // Directory entries of every kind listed in one disk image, its partitions together; a
    // directory cycle that the ancestor test misses ends here too.
    uint64_t max_entries = 10000000;
    // Directory levels entered below a file system's root.
    int max_dir_depth = 128;
    // For a qcow overlay read at the top: its chain of backing files, opened by the caller,
    // nearest first; or, none given, why they were not opened (null: not asked for).
    const int* backing_fds = nullptr;
    int backing_count = 0;
    const char* backing_why = nullptr;
};

// Why part of a disk image was not read; each is told to the visitor, never dropped.
enum DiskImageProblem : int {
    // The library cannot open the disk image, or finds neither a volume system nor a file
    // system in it. detail: the library's error text.
    DISK_IMAGE_UNREADABLE = 1,
    // A partition whose file system the library cannot read. detail: its error text.
    FILE_SYSTEM_UNREADABLE,
    // A volume the reader does not open: LVM, BitLocker, LUKS, APFS, a volume shadow copy
    // store. detail: which.
    VOLUME_NOT_OPENED,
    // A directory that cannot be listed (read as far as it goes). detail: the error text.
    DIRECTORY_DAMAGED,
    // max_entries reached: nothing more of the disk image is read.
    ENTRIES_OVER_LIMIT,
    // A directory at max_dir_depth: not entered.
    DIRECTORY_TOO_DEEP,
    // A deleted file whose data cannot be read any more: counted, not news. where: the
    // file's path; detail: why.
    DELETED_UNREADABLE,
    // A container set (an E01's segments) that lacks segments past those opened: each file
    // whose data lie there is a read error. `where`: the caller's word for the first one
    // missing (disk_image_scan_named's `missing`).
    SEGMENT_UNREADABLE,
    // A directory listed before under another name (a hard link), not listed again.
    // detail: the path it was listed at.
    DIRECTORY_MET_AGAIN,
};

// Reads up to `count` bytes at `offset` of the file into `buffer`: the count read (short only
// at the end of the file), or -1 on a read error.
using DiskImageReadFn = int64_t (*)(void* file, uint64_t offset, void* buffer, size_t count);

// A DiskImageReadFn over an open file whose descriptor is `file` (cast to a pointer): pread
// until `count` bytes are read or the file ends, retried when interrupted (on Windows, the
// host layer's handle, read at the offset).
inline int64_t disk_image_read_fd(void* file, uint64_t offset, void* buffer, size_t count) {
#ifdef _WIN32
    return read_at(static_cast<int>(reinterpret_cast<intptr_t>(file)), buffer, count, offset);
#else
    return pread_all(static_cast<int>(reinterpret_cast<intptr_t>(file)), offset, buffer, count);
#endif
}

#ifndef ZANKU_IMAGE_CONTAINERS
// Why a container of `kind` is not read by a build without its libraries (Windows).
inline const char* disk_image_not_read_here(DiskImageKind kind) {
    return kind == DISK_IMAGE_EWF    ? "E01 images are not read by this build"
           : kind == DISK_IMAGE_AFF  ? "AFF images are not read by this build"
           : kind == DISK_IMAGE_VMDK ? "VMDK images are not read by this build"
                                     : "VHD and VHDX images are not read by this build";
}
#endif

// What the visitor is shown of one file; valid during the call only.
struct DiskImageFile {
    // "p1/dir/name" (p0 for a file system at offset 0 with no volume system), with
    // ":stream" after a file's or a directory's name for an NTFS named stream ("p1/:stream"
    // for the root's). Names as the library gives them (UTF-8 for the Windows file systems;
    // an NTFS name that is not valid UTF-16 as WTF-8), never decoded further.
    const char* path;
    const char* stream;        // the stream's own name, or null
    int partition;             // 1, 2, ... in the volume system's order; 0 with none
    uint64_t partition_start;  // bytes from the disk image's start
    const char* file_system;   // the library's name for it: "ntfs", "fat32", "ext4", ...
    uint64_t inode;            // the library's metadata address
    bool deleted;              // its name or metadata are no longer allocated
    uint64_t size;
    DiskImageReadFn read;
    void* handle;  // the first argument of `read`
    // Why reads fail (a file whose data cannot be reached: every read fails), or what the
    // verdict should say beside (a deleted file whose record was used again); "" for none.
    const char* detail = "";
    // For the JSON report: the times the file system keeps (seconds since 1970 UTC; kept_times
    // bit i for times[i], in the order modified, accessed, changed, created), the NTFS
    // attribute of the data (type and id, as icat's INODE-TYPE-ID takes them), and where the
    // data start in this disk image when they lie in one piece.
    uint8_t kept_times = 0;
    int64_t times[4] = {};
    uint32_t nanoseconds[4] = {};
    bool has_attribute = false;
    uint32_t attribute_type = 0;
    uint32_t attribute_id = 0;
    bool has_data_offset = false;
    uint64_t data_offset = 0;
    // For a region handed to `unallocated`: the disk image's byte of the region's byte
    // `offset`, and in *block the file system's block holding it (UINT64_MAX outside one).
    uint64_t (*place)(void* handle, uint64_t offset, uint64_t* block) = nullptr;
};

struct DiskImageVisitor {
    // Called for each regular file and each stream. A negative result stops the scan and
    // becomes its result.
    int (*file)(void* context, const DiskImageFile& f);
    // `where` is a path as a file's ("p2", "p1/dir") or "" for the disk image itself; for
    // DELETED_UNREADABLE it is the file's path. `detail` a short text or "".
    void (*problem)(void* context, const char* where, DiskImageProblem p, const char* detail);
    void* context;
    // Whether to enter the directory at `path` (as a file's); null enters every one.
    bool (*enter)(void* context, const char* path) = nullptr;
    // Called in the walk's order for each name that may stand for a file, before its metadata
    // are read: whether this scan reads it (a scan shared by several readers). Each call that
    // answers yes is followed by `owned_end` once the entry is done. Null reads every one.
    bool (*own)(void* context) = nullptr;
    void (*owned_end)(void* context) = nullptr;
    // Called before the library loads what every reader of a shared scan loads (a name that
    // is not a regular file's, a partition's file system): one that fails there has got that
    // far. Null when the scan is not shared.
    void (*mark)(void* context) = nullptr;
    // --carve: called after each file system's walk with its unallocated blocks as one region
    // (`path` the partition, "p1"), and for each stretch outside every partition (`path` "",
    // no file system); `inode`, `deleted` and `stream` mean nothing there. Null: not carved.
    int (*unallocated)(void* context, const DiskImageFile& region) = nullptr;
};

// Recognising a disk image: probe/container_probe.h, in the program itself.

// ---- Reading ----

// Whether `path` names the first part of a split raw image: its name ends in ".001", the
// others following as ".002", ".003"...
inline bool disk_image_split_first_part(const char* path) {
    const size_t len = std::strlen(path);
    return len > 4 && std::strcmp(path + len - 4, ".001") == 0;
}

// Reads the disk image in the open file `fd` of `size` bytes, by offset; a container through
// its library from `fd` alone, a first part of a split raw image (".001") through the
// library by `path`. Returns 0 when the scan ended, however it ended (problems go to the
// visitor), or the visitor's negative result.
int disk_image_scan_fd(int fd, const char* path, uint64_t size, DiskImageKind kind,
                       const DiskImageLimits& limits, const DiskImageVisitor& visitor);

// As disk_image_scan_fd for a raw disk image read through `read` (a file inside another
// disk image, say).
int disk_image_scan_reader(DiskImageReadFn read, void* handle, uint64_t size,
                           const DiskImageLimits& limits, const DiskImageVisitor& visitor);

// A container in two steps, for a reader that must open every file it will read before it
// may open none: the container in the open file fds[0] opened as `kind` with its other files
// (an E01's later segments in their order, a VMDK's extent files in its descriptor's order)
// in fds[1..count-1], each through its descriptor only (the library is never given a name
// that it could look others up beside); then scanned and closed. A set that lacks segments
// past those given is told to the visitor first (SEGMENT_UNREADABLE at `missing`, `why` its
// detail), and every read of data they held fails; one that could not be opened is told why.
void* disk_image_open_parts(const int* fds, int count, DiskImageKind kind);
int disk_image_scan_named(void* opened, const char* missing, const char* why,
                          const DiskImageLimits& limits, const DiskImageVisitor& visitor);

// ---- Loading ----

// The reader above, with The Sleuth Kit's library and the many libraries that one pulls in,
// is a module of its own (zankuchk-disk-image.so, beside the program in a build tree or in
// ../lib/zankuchk/modules/ once installed), loaded only for a scan that asks for disk
// images, so that every other scan starts without them.
struct DiskImageApi {
    int (*scan_fd)(int fd, const char* path, uint64_t size, DiskImageKind kind,
                   const DiskImageLimits& limits, const DiskImageVisitor& visitor);
    int (*scan_reader)(DiskImageReadFn read, void* handle, uint64_t size,
                       const DiskImageLimits& limits, const DiskImageVisitor& visitor);
    void* (*open_parts)(const int* fds, int count, DiskImageKind kind);
    int (*scan_named)(void* opened, const char* missing, const char* why,
                      const DiskImageLimits& limits, const DiskImageVisitor& visitor);
};

// The module's one exported name.
#define ZANKU_DISK_IMAGE_API "zanku_disk_image_api"

// Loads the module, once, before any of the functions above is called: null when it is
// loaded, or why it could not be.
const char* disk_image_load();
