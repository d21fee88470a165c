// XFS file systems, which The Sleuth Kit's library does not read, through libfsxfs: its
// directories walked and each regular file's data read through it. The library lists the
// entries in use only: no deleted file of XFS is met.
#include <sys/stat.h>

#include <cstring>

#include "disk_image/walk.h"

#ifdef ZANKU_XFS
// Its bfio calls are declared only when asked for.
#define LIBFSXFS_HAVE_BFIO 1
#include <libfsxfs.h>

#include "disk_image/bfio.h"
#endif

#ifdef ZANKU_XFS
namespace {

// Sizes a regular file may claim beyond its volume's (sparse files), and below which any size
// is taken.
constexpr uint64_t MAX_SPARSE_FACTOR = 64;
// A size is refused only when it is past both bounds. On a 10 MiB volume the factor gives 640 MiB,
// so this 1 GiB floor decides; on a 100 MiB volume the factor gives 6400 MiB and decides.
constexpr uint64_t MIN_SIZE_BOUND = uint64_t{1} << 30;

// Frees the error and leaves the caller's pointer null, so the same variable can serve the next
// library call.
std::string xfs_error(libfsxfs_error_t** error, const char* otherwise) {
    char text[512] = "";
    if (*error != nullptr) libfsxfs_error_sprint(*error, text, sizeof text);
    libfsxfs_error_free(error);
    return one_line(text, otherwise);
}

// The read function that deliver gets for a regular file, with the open entry as its handle: the
// entry must stay open until deliver returns. A failed read comes back as the library's negative
// result, its error text dropped.
int64_t entry_read(void* entry, uint64_t offset, void* buffer, size_t count) {
    libfsxfs_error_t* error = nullptr;
    const ssize_t got = libfsxfs_file_entry_read_buffer_at_offset(
        static_cast<libfsxfs_file_entry_t*>(entry), buffer, count, static_cast<off64_t>(offset),
        &error);
    libfsxfs_error_free(&error);
    return got;
}

// A visitor without this callback takes every file. On false, walk_entry leaves the file before
// its size is read and without calling owned_end.
bool own(Scan& s) {
    return s.visitor.own == nullptr || s.visitor.own(s.visitor.context);
}

void owned_end(Scan& s) {
    if (s.visitor.owned_end != nullptr) s.visitor.owned_end(s.visitor.context);
}

// `ancestors` holds the inode numbers from the root down to the directory being walked, not of
// every directory seen.
struct Walk {
    Scan& s;
    uint64_t volume_size;
    std::vector<uint64_t> ancestors;
};

void walk_dir(Walk& w, libfsxfs_file_entry_t* dir, const std::string& prefix, int depth);

// `entry` stays the caller's: walk_dir frees it after this returns.
void walk_entry(Walk& w, libfsxfs_file_entry_t* entry, const std::string& prefix, int depth) {
    Scan& s = w.s;
    libfsxfs_error_t* error = nullptr;
    size_t name_size = 0;
    uint16_t mode = 0;
    uint64_t inode = 0;
    // The name's size counts its terminating zero, so below 2 means an empty name. When only the
    // range test fails the library has set no error, and the fallback wording is all there is to
    // report.
    if (libfsxfs_file_entry_get_utf8_name_size(entry, &name_size, &error) != 1 || name_size < 2 ||
        name_size > 1024 || libfsxfs_file_entry_get_file_mode(entry, &mode, &error) != 1 ||
        libfsxfs_file_entry_get_inode_number(entry, &inode, &error) != 1) {
        problem(s, prefix, DIRECTORY_DAMAGED, xfs_error(&error, "an entry cannot be read"));
        return;
    }
    std::string name(name_size, '\0');
    if (libfsxfs_file_entry_get_utf8_name(entry, reinterpret_cast<uint8_t*>(name.data()), name_size,
                                          &error) != 1) {
        problem(s, prefix, DIRECTORY_DAMAGED, xfs_error(&error, "a name cannot be read"));
        return;
    }
    // Drops the terminator, and whatever follows an earlier zero byte.
    name.resize(std::strlen(name.c_str()));
    if (name.empty() || name == "." || name == "..") return;
    const std::string path = joined(prefix, '/', name.c_str());
    // Symbolic links, devices and other kinds match neither branch: they are passed over without a
    // report, though walk_dir has counted them.
    if (S_ISREG(mode)) {
        if (!own(s)) return;
        uint64_t size = 0;
        if (libfsxfs_file_entry_get_size(entry, &size, &error) != 1)
            deliver_unreadable(s, inode, claimed_size(0), path, false,
                               "its size cannot be read: " + xfs_error(&error, ""));
        else if (size > MAX_SPARSE_FACTOR * w.volume_size && size > MIN_SIZE_BOUND)
            deliver_unreadable(s, inode, size, path, false, "claims a size past belief");
        else
            deliver(s, inode, size, entry_read, entry, path, nullptr, false, "");
        // Reached from all three branches above, so each file taken by own is ended once.
        owned_end(s);
    } else if (S_ISDIR(mode)) {
        bool cycle = false;
        // With ancestors 128, 131 and 140, an entry of inode 131 would lead round for ever and is
        // refused. A directory met again in another branch is no cycle and is walked again.
        for (uint64_t a : w.ancestors) cycle = cycle || a == inode;
        if (cycle) {
            problem(s, path, DIRECTORY_DAMAGED, "directory cycle");
        } else if (s.visitor.enter != nullptr &&
                   !s.visitor.enter(s.visitor.context, path.c_str())) {
            // Passed over, as the visitor asked.
        } else if (depth + 1 > s.limits.max_dir_depth) {
            // The root is at depth 0: with a limit of 1 its subdirectories are walked, and theirs
            // are reported here.
            problem(s, path, DIRECTORY_TOO_DEEP, "");
        } else {
            w.ancestors.push_back(inode);
            walk_dir(w, entry, path, depth + 1);
            w.ancestors.pop_back();
        }
    }
}

void walk_dir(Walk& w, libfsxfs_file_entry_t* dir, const std::string& prefix, int depth) {
    Scan& s = w.s;
    libfsxfs_error_t* error = nullptr;
    int count = 0;
    if (libfsxfs_file_entry_get_number_of_sub_file_entries(dir, &count, &error) != 1) {
        problem(s, prefix, DIRECTORY_DAMAGED, xfs_error(&error, "cannot be listed"));
        return;
    }
    for (int i = 0; i < count && !s.stopped; ++i) {
        // The count runs over the whole image, not this directory, and includes entries that then
        // fail to open. Setting `stopped` ends the loops of all the levels above too.
        if (++s.entries > s.limits.max_entries) {
            problem(s, "", ENTRIES_OVER_LIMIT, "");
            s.stopped = true;
            break;
        }
        libfsxfs_file_entry_t* entry = nullptr;
        if (libfsxfs_file_entry_get_sub_file_entry_by_index(dir, i, &entry, &error) != 1) {
            problem(s, prefix, DIRECTORY_DAMAGED, xfs_error(&error, "an entry cannot be read"));
            // One bad entry costs only itself; its siblings are still walked.
            continue;
        }
        walk_entry(w, entry, prefix, depth);
        libfsxfs_file_entry_free(&entry, nullptr);
    }
}

}  // namespace
#endif

// True means that the signature was found, even when opening then fails: the problem has been told
// by then.
bool xfs_walk(Scan& s, TSK_IMG_INFO* img, uint64_t start, uint64_t size, const std::string& part) {
    char magic[4];
    const bool xfs =
        tsk_img_read(img, static_cast<TSK_OFF_T>(start), magic, sizeof magic) == sizeof magic &&
        std::memcmp(magic, "XFSB", sizeof magic) == 0;
#ifdef ZANKU_XFS
    if (!xfs) return false;
    tsk_error_reset();
    s.file_system = "xfs";
    libbfio_handle_t* io = bfio_over_image(img, start, size);
    libfsxfs_volume_t* volume = nullptr;
    libfsxfs_error_t* error = nullptr;
    if (io == nullptr || libfsxfs_volume_initialize(&volume, &error) != 1) {
        if (io != nullptr) libbfio_handle_free(&io, nullptr);
        problem(s, part, FILE_SYSTEM_UNREADABLE, xfs_error(&error, "XFS"));
        return true;
    }
    libfsxfs_file_entry_t* root = nullptr;
    if (libfsxfs_volume_open_file_io_handle(volume, io, LIBFSXFS_OPEN_READ, &error) != 1) {
        problem(s, part, FILE_SYSTEM_UNREADABLE, xfs_error(&error, "XFS"));
    } else {
        if (libfsxfs_volume_get_root_directory(volume, &root, &error) != 1) {
            problem(s, part, DIRECTORY_DAMAGED, xfs_error(&error, "root directory"));
        } else {
            Walk w{s, size, {}};
            uint64_t inode = 0;
            // Without the root's number the walk still goes on; a loop back to the root is then
            // caught one round later.
            if (libfsxfs_file_entry_get_inode_number(root, &inode, nullptr) == 1)
                w.ancestors.push_back(inode);
            walk_dir(w, root, part, 0);
            libfsxfs_file_entry_free(&root, nullptr);
        }
        libfsxfs_volume_close(volume, nullptr);
    }
    libfsxfs_volume_free(&volume, nullptr);
    // Freed last, since the volume reads through it until closed.
    libbfio_handle_free(&io, nullptr);
    return true;
#else
    (void)s, (void)size, (void)part;
    (void)xfs;
    return false;
#endif
}
