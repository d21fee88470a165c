// The bytes no file holds, for --carve: each file system's unallocated blocks read in block
// order as one stream (as blkls lays them out), and each stretch outside every partition.
#include <algorithm>
#include <vector>

#include "disk_image/walk.h"

namespace {

// A free space this fragmented is carved over its first runs only: 96 MiB of them.
constexpr size_t MAX_RUNS = size_t{1} << 22;

struct Run {
    uint64_t stream;  // the run's first byte in the stream
    uint64_t block;   // its first block
    uint64_t bytes;
};

// The stream of one region: runs of blocks of `fs` or, with no file system, one stretch of
// the disk image read through `img` at `base`.
struct Stream {
    TSK_FS_INFO* fs = nullptr;
    TSK_IMG_INFO* img = nullptr;
    uint64_t base = 0;  // the disk image's byte of the file system's start or the stretch's
    uint64_t block_size = 0;
    std::vector<Run> runs;
    uint64_t size = 0;
    bool cut = false;  // past MAX_RUNS
};

TSK_WALK_RET_ENUM collect(const TSK_FS_BLOCK* b, void* ptr) {
    Stream& s = *static_cast<Stream*>(ptr);
    if (!s.runs.empty() && s.runs.back().block + s.runs.back().bytes / s.block_size == b->addr) {
        s.runs.back().bytes += s.block_size;
    } else {
        if (s.runs.size() == MAX_RUNS) {
            s.cut = true;
            return TSK_WALK_STOP;
        }
        s.runs.push_back({s.size, static_cast<uint64_t>(b->addr), s.block_size});
    }
    s.size += s.block_size;
    return TSK_WALK_CONT;
}

// The run holding stream byte `offset` (offset < size).
const Run& run_at(const Stream& s, uint64_t offset) {
    auto it = std::upper_bound(s.runs.begin(), s.runs.end(), offset,
                               [](uint64_t o, const Run& r) { return o < r.stream; });
    return *(it - 1);
}

int64_t stream_read(void* handle, uint64_t offset, void* buffer, size_t count) {
    const Stream& s = *static_cast<const Stream*>(handle);
    size_t done = 0;
    while (done < count && offset + done < s.size) {
        const Run& r = run_at(s, offset + done);
        const uint64_t within = offset + done - r.stream;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count - done, r.bytes - within));
        char* to = static_cast<char*>(buffer) + done;
        const TSK_OFF_T at = static_cast<TSK_OFF_T>(r.block * s.block_size + within);
        const ssize_t got = s.fs != nullptr
                                ? tsk_fs_read(s.fs, at, to, n)
                                : tsk_img_read(s.img, static_cast<TSK_OFF_T>(s.base) + at, to, n);
        if (got != static_cast<ssize_t>(n)) {
            tsk_error_reset();
            return -1;
        }
        done += n;
    }
    return static_cast<int64_t>(done);
}

uint64_t stream_place(void* handle, uint64_t offset, uint64_t* block) {
    const Stream& s = *static_cast<const Stream*>(handle);
    if (s.runs.empty() || offset >= s.size) {
        *block = UINT64_MAX;
        return s.base;
    }
    const Run& r = run_at(s, offset);
    const uint64_t at = r.block * s.block_size + offset - r.stream;
    *block = s.fs != nullptr ? at / s.block_size : UINT64_MAX;
    return s.base + at;
}

void deliver(Scan& s, Stream& stream, const std::string& path) {
    if (stream.size == 0) return;
    // One reader of a shared disk image carves it, in its place in the walk.
    if (s.visitor.own != nullptr && !s.visitor.own(s.visitor.context)) return;
    DiskImageFile f{};
    f.path = path.c_str();
    f.partition = s.partition;
    f.partition_start = s.partition_start;
    f.file_system = stream.fs != nullptr ? s.file_system : nullptr;
    f.size = stream.size;
    f.read = stream_read;
    f.handle = &stream;
    f.place = stream_place;
    const int r = s.visitor.unallocated(s.visitor.context, f);
    if (s.visitor.owned_end != nullptr) s.visitor.owned_end(s.visitor.context);
    if (r < 0) {
        s.result = r;
        s.stopped = true;
    }
}

}  // namespace

void carve_unallocated(Scan& s, TSK_FS_INFO* fs, const std::string& part) {
    if (s.visitor.unallocated == nullptr || s.stopped) return;
    Stream stream;
    stream.fs = fs;
    stream.base = static_cast<uint64_t>(fs->offset);
    stream.block_size = fs->block_size;
    if (tsk_fs_block_walk(fs, fs->first_block, fs->last_block,
                          static_cast<TSK_FS_BLOCK_WALK_FLAG_ENUM>(TSK_FS_BLOCK_WALK_FLAG_UNALLOC |
                                                                   TSK_FS_BLOCK_WALK_FLAG_AONLY),
                          collect, &stream) != 0)
        tsk_error_reset();
    deliver(s, stream, part);
}

void carve_outside(Scan& s, TSK_IMG_INFO* img, uint64_t start, uint64_t length) {
    if (s.visitor.unallocated == nullptr || s.stopped || length == 0) return;
    Stream stream;
    stream.img = img;
    stream.base = start;
    stream.block_size = 1;
    stream.runs.push_back({0, 0, length});
    stream.size = length;
    deliver(s, stream, "");
}
