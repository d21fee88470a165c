// Directory search on POSIX hosts: readdir over directory descriptors in the shape of the
// find-first family. A listing opened for the entry that the open listing has just delivered
// is opened relative to it, so a walk never leaves its tree through a link swapped in.
//
// Descriptors: the first levels of a nesting keep theirs, up to a budget of a quarter of
// RLIMIT_NOFILE (the rest is left to the files a scan opens). Past the budget, a level that
// descends first reads the rest of its listing into memory (names and types: the name's
// length plus two bytes an entry) and closes its directory; when the level below closes, the
// directory is opened again through that level's "..", and its device and inode must be the
// ones it had. Memory is so bounded by what the levels past the budget have left to list; the
// levels within it hold only their readdir buffers, however large their directories.
//
// The listings that threads make ahead of the walk, which a listing here takes when it opens
// its directory, are find_ahead_posix.cpp's.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "platform/find_ahead_posix.h"
#include "platform/host.h"
#include "platform/open_posix.h"
#include "platform/platform.h"

#ifdef ZANKU_FIND_SEAM
#include <deque>
#include <set>
#include <string>

#include "platform/find_seam.h"
#endif

namespace {
// The system's error before map_errno, for find_error_text.
thread_local int system_errno = 0;
}  // namespace

namespace posix_find {

int map_errno(int e) {
    system_errno = e;
    if (e == ENOENT || e == ENOTDIR) return ENOENT;
    if (e == ENOMEM) return ENOMEM;
    return EINVAL;
}

bool spill_add(Spill* s, unsigned char type, const char* name) {
    size_t len = std::strlen(name);
    if (s->size + len + 2 > s->capacity) {
        size_t capacity = s->capacity ? s->capacity * 2 : 4096;
        while (capacity < s->size + len + 2) capacity *= 2;
        char* grown = static_cast<char*>(std::realloc(s->bytes, capacity));
        if (!grown) return false;
        s->bytes = grown;
        s->capacity = capacity;
    }
    s->bytes[s->size] = static_cast<char>(type);
    std::memcpy(s->bytes + s->size + 1, name, len + 1);
    s->size += len + 2;
    return true;
}

}  // namespace posix_find

namespace {

using namespace posix_find;

int32_t to_time32(time_t t) {
    if (t > INT32_MAX) return INT32_MAX;
    if (t < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(t);
}

void copy_name(FindRecord* record, const char* name, size_t len) {
    if (len >= sizeof record->name) len = sizeof record->name - 1;
    std::memcpy(record->name, name, len);
    record->name[len] = '\0';
}

void fill_from_stat(FindRecord* record, const struct stat& st) {
    record->attributes = S_ISDIR(st.st_mode) ? ATTR_DIRECTORY : 0;
    record->created = -1;  // no creation time in struct stat
    record->accessed = to_time32(st.st_atime);
    record->modified = to_time32(st.st_mtime);
    record->size = static_cast<uint32_t>(st.st_size);
}

ListedKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return LISTED_REGULAR;
    if (S_ISLNK(mode)) return LISTED_LINK;
    return LISTED_SPECIAL;
}

#ifdef ZANKU_FIND_SEAM
struct Fault {
    std::string dir;
    FindFaultSite site;
    int host_errno;
    int after;
};
std::deque<Fault> faults;  // listings point into it: no reallocation
struct Listing;
std::set<Listing*> listings;
int budget_override = 0;

const Fault* find_fault(const std::string& dir, FindFaultSite site) {
    for (const Fault& f : faults)
        if (f.site == site && f.dir == dir) return &f;
    return nullptr;
}

// "dir/*.*" or "dir/" + "*.*" -> "dir"
std::string listed_dir(const char* pattern) {
    std::string d(pattern);
    d.resize(d.size() - 3);
    if (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}
#endif

// One open listing; a FindHandle points to it.
struct Listing {
    int fd = -1;         // the listed directory; -1 while a deeper level is open past the budget
    DIR* dir = nullptr;  // its stream; null once the rest of the listing is in `spill`
    Spill spill;
    Listing* parent = nullptr;  // the listing that delivered this directory; null at a start
    Listing* child = nullptr;   // the listing open below this one, if any
    dev_t dev = 0;  // the directory's identity, recorded before its descriptor is closed
    ino_t ino = 0;
    dev_t start_dev = 0;  // the device of the nesting's start (find_settings.same_device)
    bool lean = false;    // records need only a name and the directory bit
    bool pseudo = false;  // on a kernel pseudo file system: what is below is not checked
    bool lost = false;    // reopened as another directory, or not at all
    bool noatime_refused = false;
    bool identified = false;  // dev and ino hold the directory's identity
    Ahead* ahead = nullptr;   // its listing ahead, whose descriptor `fd` is while `borrowed`
    bool borrowed = false;
    ListedEntry last{};   // the entry delivered last, valid until the next delivery
    uint64_t serial = 0;  // tells this listing from every other of the process
    size_t prefix_len;    // the listing pattern without "*.*": paths of entries start so
    char prefix[PATH_MAX + 1];
#ifdef ZANKU_FIND_SEAM
    const Fault* next_fault;
    int delivered;
#endif
};

uint64_t listings_started = 0;

int open_descriptors = 0;  // listings' directories open now
int descriptors_kept = 2;  // how many may stay open, set as each nesting starts

// The listing `l` starts from what was read ahead in `a`.
void adopt(Listing* l, Ahead* a) {
    l->ahead = a;
    l->borrowed = true;
    l->fd = a->fd;
    l->spill = a->spill;
    a->spill = Spill{};
    if (!a->complete && !a->dir) {
        // The rest is read where the listing ahead stopped.
        a->dir = fdopendir(a->fd);
        if (!a->dir) l->spill.end_errno = map_errno(errno);
    }
    l->dir = a->complete ? nullptr : a->dir;
}

void close_descriptor(Listing* l) {
    if (l->borrowed) {
        release_ahead(l->ahead);
        l->borrowed = false;
        l->dir = nullptr;
    } else if (l->dir) {
        closedir(l->dir);
        l->dir = nullptr;
    } else if (l->fd >= 0) {
        close(l->fd);
    }
    if (l->fd >= 0) --open_descriptors;
    l->fd = -1;
}

// Reads the rest of the listing into memory and closes its directory, which the level below
// has just been opened from. Should memory run out, the entries not kept are lost and the
// listing ends with ENOMEM; should its identity be unknown, the directory stays open.
void set_aside(Listing* l) {
    // Its last entry goes with the stream.
    l->last.dir_fd = -1;
    if (!l->identified) {
        struct stat st;
        if (fstat(l->fd, &st) != 0) return;
        l->dev = st.st_dev;
        l->ino = st.st_ino;
        l->identified = true;
    }
    if (l->dir) {
        for (;;) {
            errno = 0;
            const dirent* d = readdir(l->dir);
            if (!d) {
                l->spill.end_errno = errno == 0 ? ENOENT : map_errno(errno);
                break;
            }
            if (!spill_add(&l->spill, d->d_type, d->d_name)) {
                l->spill.end_errno = ENOMEM;
                break;
            }
        }
    }
    close_descriptor(l);
}

// The level below `l` is closing: `l` gets its directory back through that level's "..".
void take_back(Listing* l, int child_fd) {
    if (child_fd < 0) {
        l->lost = true;
        return;
    }
    int fd = openat(child_fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == l->dev && st.st_ino == l->ino) {
        l->fd = fd;
        ++open_descriptors;
        return;
    }
    if (fd >= 0) close(fd);
    l->lost = true;
}

void free_listing(Listing* l) {
#ifdef ZANKU_FIND_SEAM
    listings.erase(l);
#endif
    if (l->child) l->child->parent = nullptr;
    if (l->parent) {
        l->parent->child = nullptr;
        if (l->parent->fd < 0 && !l->parent->lost) take_back(l->parent, l->fd);
    }
    close_descriptor(l);
    if (l->ahead) {
        end_ahead(l->ahead);
        l->ahead = nullptr;
    }
    std::free(l->spill.bytes);
    delete l;
}

// The next raw entry (name, d_type) from the stream or from memory; null at the end or on
// failure, with errno ENOENT at the end.
const char* next_raw(Listing* l, unsigned char* type) {
    if (l->lost) {
        errno = EINVAL;
        return nullptr;
    }
    // What was read ahead comes first, then the rest of the stream.
    Spill& s = l->spill;
    if (s.at < s.size) {
        *type = static_cast<unsigned char>(s.bytes[s.at]);
        const char* name = s.bytes + s.at + 1;
        s.at += std::strlen(name) + 2;
        return name;
    }
    if (l->dir) {
        if (s.bytes) {
            std::free(s.bytes);
            s = Spill{};
        }
        errno = 0;
        const dirent* d = readdir(l->dir);
        if (!d) {
            errno = errno == 0 ? ENOENT : map_errno(errno);
            return nullptr;
        }
        *type = d->d_type;
        return d->d_name;
    }
    errno = s.end_errno;
    return nullptr;
}

void no_times(FindRecord* record) {
    record->created = record->accessed = record->modified = -1;
    record->size = 0;
}

// Fills `record` from the next entry; describes the entry itself, never a link's target.
int read_entry(Listing* l, FindRecord* record) {
    unsigned char type = DT_UNKNOWN;
    const char* name = next_raw(l, &type);
    if (!name) {
        l->last.dir_fd = -1;
        return -1;
    }
    copy_name(record, name, std::strlen(name));
    l->last.dir_fd = l->fd;
    l->last.name = name;
    l->last.kind = LISTED_SPECIAL;
    record->listed = l->fd >= 0 ? &l->last : nullptr;
    if (is_dot_name(name)) {
        record->attributes = ATTR_DIRECTORY;
        no_times(record);
        return 0;
    }
    if (l->lean && type != DT_UNKNOWN) {
        record->attributes = type == DT_DIR ? ATTR_DIRECTORY : 0;
        no_times(record);
        l->last.kind = type == DT_REG   ? LISTED_REGULAR
                       : type == DT_LNK ? LISTED_LINK
                                        : LISTED_SPECIAL;
        return 0;
    }
    struct stat st;
    if (fstatat(l->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        fill_from_stat(record, st);
        l->last.kind = kind_of_mode(st.st_mode);
    } else {
        // Gone since the listing saw it: still an entry, without times.
        record->attributes = type == DT_DIR ? ATTR_DIRECTORY : 0;
        no_times(record);
        l->last.kind = LISTED_LINK;  // whatever is there now, a file open resolves it first
    }
    return 0;
}

// The magic numbers of statfs's f_type for the kernel's own file systems.
constexpr unsigned long PSEUDO_FS_TYPES[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x1cd1,      // devpts
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x6165676c,  // pstore
    0xcafe4a11,  // bpf
    0x62656570,  // configfs
    0x65735543,  // fusectl
    0xde5e81e4,  // efivarfs
    0x19800202,  // mqueue
    0x42494e4d,  // binfmt_misc
};

// An entry still as its listing delivered it, or null.
const ListedEntry* usable(const ListedEntry* e) {
    return e && e->dir_fd >= 0 ? e : nullptr;
}

// A directory descriptor for the listing of `dir` (the prefix without its last separator),
// or -1 with errno. *parent is set when `e` is an entry a listing delivered.
int open_listed_dir(const ListedEntry* e, const char* dir, Listing** parent, Ahead** ahead) {
    constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    *ahead = nullptr;
    if (e) {
        *parent = static_cast<Listing*>(e->search);
        // The listing saw no directory there: it is not one to enter, whatever it is now.
        if (e->kind != LISTED_SPECIAL) {
            errno = ENOENT;
            return -1;
        }
        if (Ahead* a = take_ahead((*parent)->ahead, e, (*parent)->pseudo, (*parent)->start_dev)) {
            if (a->err == 0) {
                *ahead = a;
                return a->fd;
            }
            const int err = a->err;
            forget_ahead(a);
            // Out of descriptors ahead of the walk is no fault of the directory: opened here.
            if (err != EMFILE && err != ENFILE) {
                errno = err;
                return -1;
            }
        }
        int fd = openat_keeping_atime(e->dir_fd, e->name, FLAGS | O_NOFOLLOW, e->noatime_refused);
        if (fd < 0 && errno == ELOOP) errno = ENOENT;  // turned into a link since
        return fd;
    }
    *parent = nullptr;
    bool refused = false;
    return openat_keeping_atime(AT_FDCWD, dir, FLAGS, &refused);
}

// Whether the directory just opened below `parent` is one the walk does not go into.
bool passed_over(const Listing* parent, int fd, bool* pseudo) {
    *pseudo = parent->pseudo;
    if (!parent->pseudo && file_on_pseudo_fs(fd)) return true;
    if (find_settings.same_device) {
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_dev != parent->start_dev) return true;
    }
    return false;
}

// The directory of `l`'s prefix: by its name in the listing that delivered it as `entry` (then
// `*parent`), else by its path, or as it was listed ahead (then `*ahead`); -1 with errno when
// it is not to be listed.
int open_level(const ListedEntry* entry, const Listing& l, Listing** parent, bool* pseudo,
               Ahead** ahead) {
    // "dir/" names the entry "dir" of the listing above; a root keeps its separator.
    char dir[PATH_MAX + 1];
    size_t dir_len = l.prefix_len;
    std::memcpy(dir, l.prefix, dir_len);
    if (dir_len > 1 && dir[dir_len - 1] == '/') --dir_len;
    dir[dir_len] = '\0';
    int fd = open_listed_dir(entry, dir_len == 0 ? "." : dir, parent, ahead);
    if (*ahead) {
        *pseudo = (*ahead)->pseudo;  // and tested as passed_over does
        return fd;
    }
    if (fd >= 0 && *parent && passed_over(*parent, fd, pseudo)) {
        close(fd);
        fd = -1;
        errno = ENOENT;
    }
    return fd;
}

// Hangs `l` below `parent`, or makes it the start of a nesting of its own.
void nest(Listing* l, Listing* parent, bool pseudo) {
    l->parent = parent;
    if (parent) {
        l->pseudo = pseudo;
        l->start_dev = parent->start_dev;
        parent->child = l;
        return;
    }
    descriptors_kept = listing_descriptor_budget();
    l->pseudo = file_on_pseudo_fs(l->fd);
    struct stat st;
    l->start_dev = find_settings.same_device && fstat(l->fd, &st) == 0 ? st.st_dev : 0;
}

// Opens `l`'s stream, or takes the one listed ahead, and reads its first entry into `record`;
// on failure frees `l`, with errno. A start is read ahead here, so that its subdirectories
// can be listed ahead.
bool begin_reading(Listing* l, Ahead* ahead, FindRecord* record, const ReadAheadRule* rule) {
    if (ahead) {
        adopt(l, ahead);
    } else {
        l->dir = fdopendir(l->fd);
        if (!l->dir) {
            int e = map_errno(errno);
            free_listing(l);
            errno = e;
            return false;
        }
        if (!l->parent) {
            if (Ahead* a = start_ahead(l->prefix, l->fd, l->dir, l->pseudo, l->start_dev, rule))
                adopt(l, a);
        }
    }
#ifdef ZANKU_FIND_SEAM
    listings.insert(l);
#endif
    // Past the budget the level above gives up its directory; it is taken back when this
    // listing closes.
    Listing* parent = l->parent;
    if (parent && parent->fd >= 0 && open_descriptors > descriptors_kept) set_aside(parent);
    if (read_entry(l, record) < 0) {
        int e = errno;
        free_listing(l);
        errno = e;
        return false;
    }
    return true;
}

FindHandle start_listing(const ListedEntry* entry, const char* pattern, FindRecord* record,
                         bool lean, const ReadAheadRule* rule) {
    // The listing pattern is always "*.*" on this host: strip it to get the directory.
    size_t len = std::strlen(pattern);
    if (len < 3 || std::strcmp(pattern + len - 3, "*.*") != 0 || len - 3 >= PATH_MAX + 1) {
        errno = EINVAL;
        return -1;
    }
#ifdef ZANKU_FIND_SEAM
    std::string seam_dir = listed_dir(pattern);
    if (const Fault* f = find_fault(seam_dir, FAULT_AT_FIRST)) {
        errno = map_errno(f->host_errno);
        return -1;
    }
#endif
    Listing* l = new (std::nothrow) Listing;
    if (!l) {
        errno = ENOMEM;
        return -1;
    }
    l->serial = ++listings_started;
    l->lean = lean;
    l->prefix_len = len - 3;
    std::memcpy(l->prefix, pattern, l->prefix_len);
    l->prefix[l->prefix_len] = '\0';
    l->last = ListedEntry{-1, nullptr, LISTED_SPECIAL, &l->noatime_refused, l->serial, l};

    Listing* parent = nullptr;
    bool pseudo = false;
    Ahead* ahead = nullptr;
    l->fd = open_level(usable(entry), *l, &parent, &pseudo, &ahead);
    if (l->fd < 0) {
        errno = map_errno(errno);
        delete l;
        return -1;
    }
    ++open_descriptors;
    nest(l, parent, pseudo);
    if (!begin_reading(l, ahead, record, rule)) return -1;
#ifdef ZANKU_FIND_SEAM
    l->next_fault = find_fault(seam_dir, FAULT_AT_NEXT);
    l->delivered = is_dot_name(record->name) ? 0 : 1;
#endif
    return reinterpret_cast<FindHandle>(l);
}

}  // namespace

bool file_on_pseudo_fs(FileHandle h) {
    struct statfs sf;
    if (fstatfs(h, &sf) != 0) return false;
    for (unsigned long type : PSEUDO_FS_TYPES)
        if (static_cast<unsigned long>(sf.f_type) == type) return true;
    return false;
}

FindHandle find_first(const char* pattern, FindRecord* record) {
    return start_listing(nullptr, pattern, record, false, nullptr);
}

FindHandle find_first_lean(const char* pattern, FindRecord* record) {
    return start_listing(nullptr, pattern, record, true, nullptr);
}

FindHandle find_first_at(const ListedEntry* entry, const char* pattern, FindRecord* record,
                         bool lean, const ReadAheadRule* ahead) {
    return start_listing(entry, pattern, record, lean, ahead);
}

int find_next(FindHandle handle, FindRecord* record) {
    Listing* l = reinterpret_cast<Listing*>(handle);
#ifdef ZANKU_FIND_SEAM
    if (l->next_fault && l->delivered >= l->next_fault->after) {
        errno = map_errno(l->next_fault->host_errno);
        return -1;
    }
    int r = read_entry(l, record);
    if (r == 0 && !is_dot_name(record->name)) ++l->delivered;
    return r;
#else
    return read_entry(l, record);
#endif
}

int find_close(FindHandle handle) {
    free_listing(reinterpret_cast<Listing*>(handle));
    return 0;
}

int listing_descriptor_budget() {
#ifdef ZANKU_FIND_SEAM
    if (budget_override > 0) return budget_override;
#endif
    long budget = descriptor_limit() / 4;
    return budget < 2 ? 2 : budget > 4096 ? 4096 : static_cast<int>(budget);
}

int find_entry(const char* path, FindRecord* record) {
    return find_entry_at(nullptr, path, record);
}

int find_entry_at(const ListedEntry* entry, const char* path, FindRecord* record) {
#ifdef ZANKU_FIND_SEAM
    if (const Fault* f = find_fault(path, FAULT_AT_LOOKUP)) {
        errno = map_errno(f->host_errno);
        return -1;
    }
#endif
    // A listed entry is looked at by its name, and handed on to file_open.
    const ListedEntry* listed = usable(entry);
    const int dir_fd = listed ? listed->dir_fd : AT_FDCWD;
    const char* name = listed ? listed->name : path;
    struct stat st;
    // A dangling link is still an entry: described by itself, as a listing would.
    if (fstatat(dir_fd, name, &st, 0) != 0 &&
        (errno != ENOENT || fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)) {
        errno = map_errno(errno);
        return -1;
    }
    fill_from_stat(record, st);
    record->listed = listed;
    // The name is the last level of the path, trailing separators aside.
    size_t end = std::strlen(path);
    while (end > 1 && path[end - 1] == '/') --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    copy_name(record, path + start, end - start);
    return 0;
}

int32_t stat_mtime(const char* path) {
    return stat_mtime_at(nullptr, path);
}

int32_t stat_mtime_at(const ListedEntry* entry, const char* path) {
    const ListedEntry* listed = usable(entry);
    struct stat st;
    if (fstatat(listed ? listed->dir_fd : AT_FDCWD, listed ? listed->name : path, &st, 0) != 0)
        return -1;
    return to_time32(st.st_mtime);
}

const char* find_error_text(int err) {
    // Only while the last mapped error is the one asked about.
    const int e = system_errno != 0 && map_errno(system_errno) == err ? system_errno : err;
    return std::strerror(e);
}

bool path_names_nothing(const char* path) {
    struct stat st;
    return lstat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

#ifdef ZANKU_FIND_SEAM
void find_fault_add(const char* dir, FindFaultSite site, int host_errno, int after) {
    faults.push_back(Fault{dir, site, host_errno, after});
}

void find_fault_clear() {
    faults.clear();
    for (Listing* l : listings) l->next_fault = nullptr;
}

int find_open_listings() {
    return static_cast<int>(listings.size());
}

void find_descriptor_budget(int levels) {
    budget_override = levels;
}

int find_open_descriptors() {
    return open_descriptors;
}
#endif
