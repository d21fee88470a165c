// One disk image's walk, as the files that make it share it: the volume walk
// (disk_image_scan.cpp) opens each file system, whose directories are walked
// (directory_walk.cpp), each file's data handed over (file_data.cpp). Internal to the reader.
#pragma once

#include <tsk/libtsk.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "disk_image/disk_image_scan.h"
#include "disk_image/ext_inode.h"

inline constexpr uint32_t NO_DIR = UINT32_MAX;

// The state of one disk image's scan, from its first partition to its last.
struct Scan {
    Scan(const DiskImageLimits& l, const DiskImageVisitor& v) : limits(l), visitor(v) {}
    const DiskImageLimits& limits;
    const DiskImageVisitor& visitor;
    uint64_t image_size = 0;
    uint64_t entries = 0;
    bool stopped = false;  // a limit reached or the visitor's stop
    int result = 0;
    // The partition being walked.
    int partition = 0;
    uint64_t partition_start = 0;
    const char* file_system = "";
    bool shadow_copies_told = false;
    // The path of the directory being walked, then of the entry being met in it.
    std::string path;
    // Each directory of the file system listed so far, once each, and which it is of them.
    struct Listed {
        uint32_t parent;   // NO_DIR for the root
        bool open;         // being walked: the current one or above it
        std::string name;  // the root's: its partition's
    };
    std::vector<Listed> listed;
    std::unordered_map<TSK_INUM_T, uint32_t> listed_at;
    uint32_t current = 0;
    ExtInodes ext_inodes;
};

// Tells the visitor of a problem.
void problem(Scan& s, const std::string& where, DiskImageProblem p, const std::string& detail);

// a + sep + b.
std::string joined(const std::string& a, char sep, const char* b);

// The library's error text, on one line, and the error reset.
std::string library_error();

// ---- A file's data (file_data.cpp) ----

// An attribute's type as stored: a damaged record may hold a value no enumerator names, which
// is not to be loaded as the enum.
inline uint32_t attr_type(const TSK_FS_ATTR* a) {
    uint32_t t;
    static_assert(sizeof t == sizeof a->type, "an attribute type is 32 bits");
    std::memcpy(&t, &a->type, sizeof t);
    return t;
}

// Shows the visitor one file (or `stream` of it, null for none) read through `read`, with
// the times of `file` and the attribute `attr` for the JSON report where given.
void deliver(Scan& s, TSK_INUM_T inode, uint64_t size, DiskImageReadFn read, void* handle,
             const std::string& path, const char* stream, bool deleted, const std::string& detail,
             const TSK_FS_FILE* file = nullptr, const TSK_FS_ATTR* attr = nullptr);

// A file whose data cannot be reached: shown, with reads that fail, so that it is reported as
// a file that could not be read, never passed over in silence; `why` says what failed.
void deliver_unreadable(Scan& s, TSK_INUM_T inode, uint64_t size, const std::string& path,
                        bool deleted, const std::string& why);

// A file of `size` bytes whose data lie inline in its inode (`data`), zeros past them.
void deliver_inline(Scan& s, TSK_INUM_T inode, uint64_t size, const std::vector<uint8_t>& data,
                    const std::string& path, bool deleted);

// The size an unreadable file is shown with: its own or, when that is small or lost with the
// data, enough for the check to try to read the file and say that it could not.
uint64_t claimed_size(TSK_OFF_T size);

// The default data of a regular file, then on NTFS each named $DATA stream; `note` goes with
// each (why a deleted file's record may hold another file's data now), "" for none.
void visit_file(Scan& s, TSK_FS_FILE* file, const std::string& path, bool deleted,
                const std::string& note);

// UTF-16LE as WTF-8 (each unpaired surrogate in its three-byte form, which no valid UTF-8
// holds); *lone set when it holds one.
std::string wtf8_from_utf16(const uint8_t* p, size_t units, bool* lone);

// Whether the NTFS file (or directory) has a named $DATA stream.
bool has_streams(TSK_FS_FILE* file);

// Each named $DATA stream of `file` but `main`, as `path` + ":" + its name.
void visit_streams(Scan& s, TSK_FS_FILE* file, const std::string& path, bool deleted,
                   const TSK_FS_ATTR* main, const std::string& note = "");

// Lists the ext directory `meta` into `out` through the reader's own block map, as the library
// would list it (ext_dir.h); false where the library is to list it instead: not mapped by
// pointers or extents, or a block that the map cannot read.
class ExtDirList;
bool ext_list_dir(TSK_FS_INFO* fs, const TSK_FS_META* meta, ExtDirList& out);

// Why the library is not asked to list the directory `meta`, or null (ext_dir_map_refused
// for an ext directory, null for any other).
const char* dir_map_refused(TSK_FS_INFO* fs, const TSK_FS_META* meta);

// ---- Directories (directory_walk.cpp) ----

// Tells the visitor that the walk got here (DiskImageVisitor::mark).
void mark(Scan& s);

// Walks the file system `fs` of the partition named `part` ("p0", "p1", ...) from its root.
void walk_fs(Scan& s, TSK_FS_INFO* fs, const std::string& part);

// ---- Opening (disk_image_scan.cpp, container_open.cpp) ----

// An image the library reads through `read` on `handle`, `release`d when it is closed.
TSK_IMG_INFO* open_external(DiskImageReadFn read, void* handle, uint64_t size,
                            unsigned int sector_size = 512, void (*release)(void*) = nullptr);

// The container of `kind` in the open file fds[0], its other files in fds[1..count-1] (an
// E01's later segments in order; a VMDK's extents in its descriptor's order): null when it
// cannot be opened, with *error. *incomplete: segments past the last one handed over are
// missing (the set's last segment does not close it).
TSK_IMG_INFO* open_container(const int* fds, int count, DiskImageKind kind, bool* incomplete,
                             std::string* error);

// ---- What no file holds (unallocated.cpp), for a visitor that carves ----

// The unallocated blocks of `fs`, the partition `part`, as one stream in block order.
void carve_unallocated(Scan& s, TSK_FS_INFO* fs, const std::string& part);
// `length` bytes at `start` of the disk image that no partition holds.
void carve_outside(Scan& s, TSK_IMG_INFO* img, uint64_t start, uint64_t length);

// ---- Recognising (probe.cpp) ----

// What sits at a partition's start that no file system driver of the library opens: its name,
// or null; `got` the bytes read into `b` (none when not above 0).
const char* volume_not_opened(const uint8_t* b, int64_t got);

// ---- Other kinds, through libraries of their own ----

// A qcow or qcow2 disk image (qcow.cpp): false when `img` is none; else its disk scanned (or
// told why not) and *result the scan's result.
bool qcow_scan(TSK_IMG_INFO* img, const DiskImageLimits& limits, const DiskImageVisitor& visitor,
               int* result);

// An LVM2 physical volume at `start` of `img`, `size` bytes, the partition `part` (lvm.cpp):
// false when there is none or this build does not read LVM; else each logical volume's file
// system walked as `part`/lvm/VG/LV, or told why not.
bool lvm_walk(Scan& s, TSK_IMG_INFO* img, uint64_t start, uint64_t size, const std::string& part);

// An XFS file system at `start` of `img`, `size` bytes, walked as the partition `part`
// (xfs.cpp): false when there is none or this build does not read XFS.
bool xfs_walk(Scan& s, TSK_IMG_INFO* img, uint64_t start, uint64_t size, const std::string& part);
