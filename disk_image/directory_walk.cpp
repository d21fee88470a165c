// The walk of one file system's directories: which names are met, which directories entered,
// in the same order for every reader that shares the walk.
#include <cstring>

#include "disk_image/ext_dir.h"
#include "disk_image/walk.h"

namespace {

// The reserved GUID in the name of a volume shadow copy store.
constexpr const char* SHADOW_COPY_GUID = "{3808876b-c176-4e48-b7ae-04046e6cc752}";

// The MFT entries below this one are the file system's own.
constexpr TSK_INUM_T NTFS_FIRST_USER_ENTRY = 16;
// Sizes a regular file may claim beyond its disk image's (sparse files), and below which any
// size is taken.
constexpr uint64_t MAX_SPARSE_FACTOR = 64;
constexpr uint64_t MIN_SIZE_BOUND = uint64_t{1} << 30;

// An ext inode flagged inline that claims more than it holds is read as its inline data then
// zeros (debugfs stores a file of zeros so) up to this size; past it, it is not read.
constexpr uint64_t MAX_INLINE_ZEROS = uint64_t{1} << 20;

bool is_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether a file's claimed size can be taken to the library. It lays out a file's whole map of
// blocks when it first reads it, at a cost that follows the claimed size, sparse or not: a
// block-mapped ext2 inode claiming a terabyte takes minutes. A directory is never larger
// than its disk image; a regular file, sparse, may be, within reason.
bool size_plausible(const Scan& s, const TSK_FS_META* meta, bool directory) {
    const uint64_t size = meta->size < 0 ? UINT64_MAX : static_cast<uint64_t>(meta->size);
    if (directory) return size <= s.image_size;
    return size <= MAX_SPARSE_FACTOR * s.image_size || size <= MIN_SIZE_BOUND;
}

bool own(Scan& s) {
    return s.visitor.own == nullptr || s.visitor.own(s.visitor.context);
}

void owned_end(Scan& s) {
    if (s.visitor.owned_end != nullptr) s.visitor.owned_end(s.visitor.context);
}

struct EntryFile;
void walk_dir(Scan& s, TSK_FS_INFO* fs, EntryFile& held, TSK_INUM_T inum, uint32_t index, int depth,
              bool deleted_above);

// A volume's shadow copies, told once, at the first file named as their store is.
void tell_shadow_copies(Scan& s, const char* name) {
    if (s.shadow_copies_told || std::strstr(name, SHADOW_COPY_GUID) == nullptr) return;
    s.shadow_copies_told = true;
    problem(s, s.path.substr(0, s.path.find('/')), VOLUME_NOT_OPENED, "volume shadow copies");
}

// The path of a directory listed before, from the names kept for each.
std::string listed_path(const Scan& s, uint32_t index) {
    std::vector<uint32_t> chain;
    for (uint32_t i = index; i != NO_DIR; i = s.listed[i].parent) chain.push_back(i);
    std::string path;
    for (size_t k = chain.size(); k-- > 0;) {
        if (!path.empty()) path.push_back('/');
        path += s.listed[chain[k]].name;
    }
    return path;
}

// The name an ext directory entry's file type byte stands for, as the library reads it.
TSK_FS_NAME_TYPE_ENUM ext_name_type(uint8_t type) {
    switch (type) {
        case 1:
            return TSK_FS_NAME_TYPE_REG;
        case 2:
            return TSK_FS_NAME_TYPE_DIR;
        case 3:
            return TSK_FS_NAME_TYPE_CHR;
        case 4:
            return TSK_FS_NAME_TYPE_BLK;
        case 5:
            return TSK_FS_NAME_TYPE_FIFO;
        case 6:
            return TSK_FS_NAME_TYPE_SOCK;
        case 7:
            return TSK_FS_NAME_TYPE_LNK;
        default:
            return TSK_FS_NAME_TYPE_UNDEF;
    }
}

// One directory's names: the library's listing or, for an ext directory, the reader's own.
struct Listing {
    TSK_FS_DIR* dir = nullptr;
    ExtDirList ext;
    bool own = false;
    TSK_INUM_T inum = 0;
    TSK_FS_NAME scratch{};  // the name handed out of `ext`
    Listing() = default;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() {
        if (dir != nullptr) tsk_fs_dir_close(dir);
    }
    size_t size() const { return own ? ext.size() : tsk_fs_dir_getsize(dir); }
    const TSK_FS_NAME* name(size_t i) {
        if (!own) return tsk_fs_dir_get_name(dir, i);
        const ExtDirName& e = ext.at(i);
        scratch.tag = TSK_FS_NAME_TAG;
        scratch.name = const_cast<char*>(ext.name(i));
        scratch.name_size = std::strlen(scratch.name) + 1;
        scratch.meta_addr = e.inode;
        scratch.meta_seq = 0;
        scratch.par_addr = inum;
        scratch.type = ext_name_type(e.type);
        scratch.flags = e.allocated ? TSK_FS_NAME_FLAG_ALLOC : TSK_FS_NAME_FLAG_UNALLOC;
        return &scratch;
    }
};

// One file record for the entries of a file system, reused for each as the library's own
// directory walk reuses one: a fresh copy of every name and metadata cost more than the check
// of many a file. It is made by loading the root.
struct EntryFile {
    TSK_FS_FILE* file = nullptr;
    EntryFile() = default;
    EntryFile(const EntryFile&) = delete;
    EntryFile& operator=(const EntryFile&) = delete;
    ~EntryFile() { release(); }
    void release() {
        if (file == nullptr) return;
        file->name = nullptr;
        tsk_fs_file_close(file);
        file = nullptr;
    }
};

// The metadata at the address `peek` (the directory's own record of the entry) names, as
// stored whatever sequence the name carries: whether they are still the name's file is told
// by their allocation (walk_entry). The library's match of sequences drops every deleted NTFS
// entry (freeing a record increments its sequence) and every file in use whose name carries
// another. Null where there is none to load; *meta null where nothing was loaded.
TSK_FS_FILE* load_entry(EntryFile& held, TSK_FS_INFO* fs, const TSK_FS_NAME* peek,
                        const TSK_FS_META** meta) {
    *meta = nullptr;
    if (peek->meta_addr == 0 && (peek->flags & TSK_FS_NAME_FLAG_ALLOC) == 0) return nullptr;
    if (held.file == nullptr) {
        held.file = tsk_fs_file_open_meta(fs, nullptr, peek->meta_addr);
        if (held.file == nullptr) {
            tsk_error_reset();
            return nullptr;
        }
    }
    TSK_FS_FILE* file = held.file;
    // Loaded with no name, so that the library matches no sequence: what a failed load leaves
    // is taken as the metadata all the same.
    file->name = nullptr;
    if (tsk_fs_file_open_meta(fs, file, peek->meta_addr) == nullptr) tsk_error_reset();
    file->name = const_cast<TSK_FS_NAME*>(peek);
    *meta = file->meta;
    return file;
}

// On NTFS, why a deleted entry's record was used again since its name was written, or "":
// freeing a record increments its sequence once, so any other step says it was reused.
std::string reused_since(const TSK_FS_INFO* fs, const TSK_FS_NAME* peek, const TSK_FS_META* meta) {
    if (!TSK_FS_TYPE_ISNTFS(fs->ftype)) return "";
    const uint32_t step = (meta->seq - peek->meta_seq) & 0xFFFF;
    if (step <= 1) return "";
    return "MFT record reused since the name was written (sequence " + std::to_string(meta->seq) +
           ", the name's " + std::to_string(peek->meta_seq) + ")";
}

// The entry's name. On NTFS the library turns a stored name that is not valid UTF-16 (an
// unpaired surrogate) into one with '^' where it could not convert, and drops the unit after:
// such a name is taken from the file's own $FILE_NAME under `parent` instead, byte-exact,
// into `found`.
const char* entry_name(const TSK_FS_INFO* fs, TSK_FS_FILE* file, const TSK_FS_NAME* peek,
                       TSK_INUM_T parent, std::string& found) {
    if (!TSK_FS_TYPE_ISNTFS(fs->ftype) || std::strchr(peek->name, '^') == nullptr)
        return peek->name;
    constexpr size_t NAME_AT = 0x42;  // the name's UTF-16, after its length and namespace
    constexpr uint8_t DOS_NAMESPACE = 2;
    int count = 0;
    const int n = tsk_fs_file_attr_getsize(file);
    for (int i = 0; i < n; ++i) {
        const TSK_FS_ATTR* a = tsk_fs_file_attr_get_idx(file, i);
        if (a == nullptr || attr_type(a) != TSK_FS_ATTR_TYPE_NTFS_FNAME ||
            (a->flags & TSK_FS_ATTR_RES) == 0 || a->rd.buf == nullptr || a->size < 0 ||
            static_cast<size_t>(a->size) < NAME_AT)
            continue;
        const uint8_t* b = a->rd.buf;
        uint64_t owner = 0;
        for (int k = 5; k >= 0; --k) owner = owner << 8 | b[k];
        const size_t units = b[0x40];
        if (owner != parent || b[0x41] == DOS_NAMESPACE ||
            NAME_AT + 2 * units > static_cast<size_t>(a->size))
            continue;
        bool lone = false;
        std::string name = wtf8_from_utf16(b + NAME_AT, units, &lone);
        if (!lone) continue;
        found = std::move(name);
        ++count;
    }
    tsk_error_reset();
    return count == 1 ? found.c_str() : peek->name;
}

// The branches of walk_entry that enter no directory, each a frame of its own: walk_entry's
// stays small, as a chain of directories thousands deep holds one of it for each level.

// An ext entry flagged inline whose claim the library would allocate whole.
[[gnu::noinline]] void entry_inline(Scan& s, TSK_FS_INFO* fs, const TSK_FS_NAME* peek,
                                    uint64_t claim, bool regular, bool directory,
                                    bool deleted_above) {
    const bool named_file = peek->type == TSK_FS_NAME_TYPE_REG;
    const std::string& path = s.path;
    const bool deleted = deleted_above || (peek->flags & TSK_FS_NAME_FLAG_UNALLOC) != 0;
    if (regular && (named_file || own(s))) {
        std::vector<uint8_t> data;
        if (claim > MAX_INLINE_ZEROS)
            deliver_unreadable(s, peek->meta_addr, claim, path, deleted,
                               "claims more inline data than an inode holds");
        else if (s.ext_inodes.inline_data(fs, claim, data))
            deliver_inline(s, peek->meta_addr, claim, data, path, deleted);
        else
            deliver_unreadable(s, peek->meta_addr, claim, path, deleted,
                               "its inode cannot be read");
        if (!named_file) owned_end(s);
    } else if (directory) {
        problem(s, path, DIRECTORY_DAMAGED, "inline data larger than an inode");
    }
}

// An entry whose metadata the library cannot load. A file in use (a broken NTFS run list, say)
// is a file that could not be read, not one that is not there; a deleted one is counted, with
// why.
[[gnu::noinline]] void entry_unloaded(Scan& s, const TSK_FS_NAME* peek, bool deleted_above) {
    const bool named_file = peek->type == TSK_FS_NAME_TYPE_REG;
    const bool deleted = deleted_above || (peek->flags & TSK_FS_NAME_FLAG_UNALLOC) != 0;
    const std::string why = library_error();
    if (named_file && !deleted)
        deliver_unreadable(s, peek->meta_addr, claimed_size(0), s.path, false,
                           "metadata cannot be loaded: " + why);
    else if (named_file && peek->meta_addr != 0)
        problem(s, s.path, DELETED_UNREADABLE, "metadata cannot be loaded: " + why);
}

// A regular file's entry.
[[gnu::noinline]] void entry_regular(Scan& s, TSK_FS_INFO* fs, TSK_FS_FILE* file,
                                     const TSK_FS_NAME* peek, const TSK_FS_META* meta,
                                     bool deleted) {
    const bool named_file = peek->type == TSK_FS_NAME_TYPE_REG;
    if (!named_file) tell_shadow_copies(s, peek->name);
    if (!named_file && !own(s)) return;
    const std::string note = deleted ? reused_since(fs, peek, meta) : "";
    if (size_plausible(s, meta, false))
        visit_file(s, file, s.path, deleted, note);
    else
        deliver_unreadable(s, meta->addr, static_cast<uint64_t>(meta->size), s.path, deleted,
                           "claims a size past belief");
    if (!named_file) owned_end(s);
}

// Whether the directory `meta` is not to be entered at `depth` + 1, with the line that says
// why where one does.
[[gnu::noinline]] bool dir_not_entered(Scan& s, TSK_FS_INFO* fs, const TSK_FS_META* meta,
                                       int depth) {
    const std::string& path = s.path;
    const auto seen = s.listed_at.find(meta->addr);
    if (seen != s.listed_at.end() && s.listed[seen->second].open) {
        problem(s, path, DIRECTORY_DAMAGED, "directory cycle");
    } else if (seen != s.listed_at.end()) {
        // Reached again through another name (a hard link): its files were met where it was
        // listed, so a graph of directories costs its directories, not its paths.
        problem(s, path, DIRECTORY_MET_AGAIN, listed_path(s, seen->second));
    } else if (!size_plausible(s, meta, true)) {
        problem(s, path, DIRECTORY_DAMAGED, "directory larger than the disk image");
    } else if (const char* why = dir_map_refused(fs, meta)) {
        problem(s, path, DIRECTORY_DAMAGED, why);
    } else if (s.visitor.enter != nullptr && !s.visitor.enter(s.visitor.context, path.c_str())) {
        // Passed over, as the visitor asked.
    } else if (depth + 1 > s.limits.max_dir_depth) {
        problem(s, path, DIRECTORY_TOO_DEEP, "");
    } else {
        return false;
    }
    return true;
}

// The entry `peek` of the directory `parent`. A name that says it is a regular file is the
// file's alone: what decides which names are met, which directories entered and the walk's own
// lines comes from the names and the directories' metadata, so that readers sharing the walk,
// each reading the metadata of its own files only, meet the same files in the same order.
void walk_entry(Scan& s, TSK_FS_INFO* fs, EntryFile& held, TSK_INUM_T parent,
                const TSK_FS_NAME* peek, int depth, bool deleted_above) {
    const bool named_file = peek->type == TSK_FS_NAME_TYPE_REG;
    // What the library would allocate for the entry's metadata is checked first.
    bool regular = false, directory = false;
    const uint64_t claim = s.ext_inodes.inline_claim(fs, peek->meta_addr, regular, directory);
    if (claim != 0) {
        entry_inline(s, fs, peek, claim, regular, directory, deleted_above);
        return;
    }
    const TSK_FS_META* meta = nullptr;
    TSK_FS_FILE* file = load_entry(held, fs, peek, &meta);
    if (meta == nullptr || meta->addr != peek->meta_addr) {
        entry_unloaded(s, peek, deleted_above);
        return;
    }
    // A name no longer in use whose metadata were given to another file since points at
    // that file's data: it is met under its own name.
    const bool name_unalloc = (peek->flags & TSK_FS_NAME_FLAG_UNALLOC) != 0;
    const bool meta_unalloc = (meta->flags & TSK_FS_META_FLAG_UNALLOC) != 0;
    if (name_unalloc && !meta_unalloc && !deleted_above) return;
    // NTFS's own metadata files ($MFT, $Bitmap, the $Extend directory...) hold no program.
    if (TSK_FS_TYPE_ISNTFS(fs->ftype) && meta->addr < NTFS_FIRST_USER_ENTRY && peek->name[0] == '$')
        return;
    const bool deleted = deleted_above || name_unalloc || meta_unalloc;
    std::string name;
    const char* shown = entry_name(fs, file, peek, parent, name);
    if (shown != peek->name) {
        s.path.resize(s.path.size() - std::strlen(peek->name));
        s.path.append(shown);
    }
    if (meta->type == TSK_FS_META_TYPE_REG) {
        entry_regular(s, fs, file, peek, meta, deleted);
    } else if (meta->type == TSK_FS_META_TYPE_DIR && named_file) {
        // Entered, it would be entered by one reader of several.
        problem(s, s.path, DIRECTORY_DAMAGED, "directory named as a file");
    } else if (meta->type == TSK_FS_META_TYPE_DIR && !dir_not_entered(s, fs, meta, depth)) {
        // A real directory. The library's virtual $OrphanFiles (metadata that no directory
        // names any more) is not entered: to list it, the library walks every inode and
        // every unallocated directory, whatever sizes they claim, out of our reach.
        const TSK_INUM_T sub = meta->addr;
        // Its own named streams first, as the library lists them.
        if (has_streams(file) && own(s)) {
            visit_streams(s, file, s.path, deleted, nullptr);
            owned_end(s);
        }
        const uint32_t index = static_cast<uint32_t>(s.listed.size());
        s.listed_at.emplace(sub, index);
        s.listed.push_back({s.current, true, shown});
        walk_dir(s, fs, held, sub, index, depth + 1, deleted);
    }
}

// Lists the ext directory `inum` with the reader's own block map, as the library would list
// it; false where the library is to be asked (no such map, a block that cannot be read).
bool list_own(TSK_FS_INFO* fs, TSK_INUM_T inum, Listing& list) {
    if (!TSK_FS_TYPE_ISEXT(fs->ftype)) return false;
    TSK_FS_FILE* dir = tsk_fs_file_open_meta(fs, nullptr, inum);
    if (dir == nullptr) {
        tsk_error_reset();
        return false;
    }
    list.own = dir->meta != nullptr && ext_list_dir(fs, dir->meta, list.ext);
    tsk_fs_file_close(dir);
    tsk_error_reset();
    if (!list.own) list.ext.clear();
    return list.own;
}

// Walks the directory `inum`, listed as s.listed[index], whose path s.path is.
void walk_dir(Scan& s, TSK_FS_INFO* fs, EntryFile& held, TSK_INUM_T inum, uint32_t index, int depth,
              bool deleted_above) {
    Listing list;
    list.inum = inum;
    if (!list_own(fs, inum, list)) {
        list.dir = tsk_fs_dir_open_meta(fs, inum);
        if (list.dir == nullptr) {
            problem(s, s.path, DIRECTORY_DAMAGED, library_error());
            s.listed[index].open = false;
            return;
        }
    }
    const uint32_t above = s.current;
    s.current = index;
    const size_t end = s.path.size();
    const size_t n = list.size();
    // The library lists its virtual $OrphanFiles last in an ext root: counted, not entered.
    const size_t counted = n + (list.own && inum == fs->root_inum ? 1 : 0);
    for (size_t i = 0; i < counted && !s.stopped; ++i) {
        if (++s.entries > s.limits.max_entries) {
            problem(s, "", ENTRIES_OVER_LIMIT, "");
            s.stopped = true;
            break;
        }
        if (i == n) break;
        const TSK_FS_NAME* peek = list.name(i);
        if (peek == nullptr || peek->name == nullptr || is_dot(peek->name)) {
            tsk_error_reset();
            continue;
        }
        // One path for the whole walk, each entry's name put after its directory's in turn:
        // memory follows the depth, not its square.
        s.path.resize(end);
        s.path.push_back('/');
        s.path.append(peek->name);
        if (peek->type != TSK_FS_NAME_TYPE_REG) {
            mark(s);
            walk_entry(s, fs, held, inum, peek, depth, deleted_above);
            continue;
        }
        tell_shadow_copies(s, peek->name);
        if (!own(s)) continue;
        walk_entry(s, fs, held, inum, peek, depth, deleted_above);
        owned_end(s);
    }
    s.path.resize(end);
    s.current = above;
    s.listed[index].open = false;
}

}  // namespace

void mark(Scan& s) {
    if (s.visitor.mark != nullptr) s.visitor.mark(s.visitor.context);
}

// a + sep + b; built by appends, which GCC 12's -Wrestrict does not misread.
std::string joined(const std::string& a, char sep, const char* b) {
    std::string s;
    s.reserve(a.size() + 1 + std::strlen(b));
    s.append(a);
    s.push_back(sep);
    s.append(b);
    return s;
}

void walk_fs(Scan& s, TSK_FS_INFO* fs, const std::string& part) {
    s.file_system = tsk_fs_type_toname(fs->ftype);
    s.shadow_copies_told = false;
    bool regular = false, directory = false;
    s.ext_inodes.clear();
    if (s.ext_inodes.inline_claim(fs, fs->root_inum, regular, directory) != 0) {
        problem(s, part, DIRECTORY_DAMAGED, "root directory: inline data larger than an inode");
        return;
    }
    TSK_FS_FILE* root = tsk_fs_file_open_meta(fs, nullptr, fs->root_inum);
    const bool plausible =
        root != nullptr && root->meta != nullptr && size_plausible(s, root->meta, true);
    const char* refused = plausible ? dir_map_refused(fs, root->meta) : nullptr;
    if (root != nullptr) tsk_fs_file_close(root);
    if (!plausible) {
        const std::string error = library_error();
        problem(s, part, DIRECTORY_DAMAGED,
                error.empty() ? "root directory larger than the disk image" : error);
        return;
    }
    if (refused != nullptr) {
        problem(s, part, DIRECTORY_DAMAGED, std::string("root directory: ") + refused);
        return;
    }
    // The root's named streams, shown as ":stream" of the path of the root, "p0/".
    EntryFile held;
    held.file = tsk_fs_file_open_meta(fs, nullptr, fs->root_inum);
    if (held.file != nullptr && held.file->meta != nullptr && has_streams(held.file) && own(s)) {
        visit_streams(s, held.file, part + '/', false, nullptr);
        owned_end(s);
    }
    tsk_error_reset();
    s.path = part;
    s.listed.clear();
    s.listed_at.clear();
    s.listed.push_back({NO_DIR, true, part});
    s.listed_at.emplace(fs->root_inum, 0);
    s.current = NO_DIR;
    walk_dir(s, fs, held, fs->root_inum, 0, 0, false);
}
