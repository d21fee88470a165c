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

#ifndef _WIN32
#include <unistd.h>
#endif

// Bounds that a hostile disk image cannot pass.
struct DiskImageLimits {
    // Directory entries of every kind listed in one disk image, its partitions together; a
    // directory cycle that the ancestor test misses ends here too.
    uint64_t max_entries = 10000000;
    // Directory levels entered below a file system's root.
    int max_dir_depth = 128;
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
};

// Reads up to `count` bytes at `offset` of the file into `buffer`: the count read (short only
// at the end of the file), or -1 on a read error.
using DiskImageReadFn = int64_t (*)(void* file, uint64_t offset, void* buffer, size_t count);

#ifndef _WIN32
// A DiskImageReadFn over an open file whose descriptor is `file` (cast to a pointer): pread
// until `count` bytes are read or the file ends, retried when interrupted.
inline int64_t disk_image_read_fd(void* file, uint64_t offset, void* buffer, size_t count) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(file));
    size_t done = 0;
    while (done < count) {
        const ssize_t got = pread(fd, static_cast<char*>(buffer) + done, count - done,
                                  static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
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
};

// Recognising a disk image: probe/container_probe.h, in the program itself.

// ---- Reading ----

// Whether `path` names the first part of a split raw image: its name ends in ".001", the
// others following as ".002", ".003"...
inline bool disk_image_split_first_part(const char* path) {
    const size_t len = std::strlen(path);
    return len > 4 && std::strcmp(path + len - 4, ".001") == 0;
}

// Reads the disk image in the open file `fd` of `size` bytes, by offset; a container, or a
// first part of a split raw image (".001"), is opened through the library by `path`
// instead. Returns 0 when the scan ended, however it ended (problems go to the visitor), or
// the visitor's negative result.
int disk_image_scan_fd(int fd, const char* path, uint64_t size, DiskImageKind kind,
                       const DiskImageLimits& limits, const DiskImageVisitor& visitor);

// As disk_image_scan_fd for a raw disk image read through `read` (a file inside another
// disk image, say).
int disk_image_scan_reader(DiskImageReadFn read, void* handle, uint64_t size,
                           const DiskImageLimits& limits, const DiskImageVisitor& visitor);

// disk_image_scan_fd by name in two steps, for a reader that must open every file it will
// read before it may open none: the container (or raw first part) at `path` opened as `kind`
// (null when it could not be, the library's error kept for the scan), then scanned and
// closed; a null `opened` tells the visitor why it could not be opened.
void* disk_image_open_named(const char* path, DiskImageKind kind);
int disk_image_scan_named(void* opened, const DiskImageLimits& limits,
                          const DiskImageVisitor& visitor);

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
    void* (*open_named)(const char* path, DiskImageKind kind);
    int (*scan_named)(void* opened, const DiskImageLimits& limits, const DiskImageVisitor& visitor);
};

// The module's one exported name.
#define ZANKU_DISK_IMAGE_API "zanku_disk_image_api"

// Loads the module, once, before any of the functions above is called: null when it is
// loaded, or why it could not be.
const char* disk_image_load();
