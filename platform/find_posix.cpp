// Directory search on POSIX hosts: opendir/readdir in the shape of the find-first family.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/listed_entry.h"
#include "platform/platform.h"

#ifdef ZANKU_FIND_SEAM
#include <deque>
#include <set>
#include <string>

#include "platform/find_seam.h"
#endif

namespace {

// The walker knows only three kinds of failure.
int map_errno(int e) {
    if (e == ENOENT || e == ENOTDIR) return ENOENT;
    if (e == ENOMEM) return ENOMEM;
    return EINVAL;
}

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
    DIR* dir;
    bool lean;           // records need only a name and the directory bit
    const dirent* last;  // the entry delivered last, valid until the next readdir
    bool last_regular;   // ... which the listing saw as a regular file
    size_t prefix_len;   // the listing pattern without "*.*": paths of entries start so
    char prefix[PATH_MAX + 1];
#ifdef ZANKU_FIND_SEAM
    const Fault* next_fault;
    int delivered;
#endif
};

// The listing whose entry was delivered last, for file_open.
const Listing* current = nullptr;

void no_times(FindRecord* record) {
    record->created = record->accessed = record->modified = -1;
    record->size = 0;
}

// Fills `record` from the next entry; describes the entry itself, never a link's target.
int read_entry(Listing* l, FindRecord* record) {
    errno = 0;
    const dirent* d = readdir(l->dir);
    if (!d) {
        errno = errno == 0 ? ENOENT : map_errno(errno);
        if (current == l) current = nullptr;
        return -1;
    }
    size_t len = std::strlen(d->d_name);
    copy_name(record, d->d_name, len);
    l->last = d;
    l->last_regular = false;
    current = l;
    if (is_dot_name(d->d_name)) {
        record->attributes = ATTR_DIRECTORY;
        no_times(record);
        return 0;
    }
    if (l->lean && d->d_type != DT_UNKNOWN) {
        record->attributes = d->d_type == DT_DIR ? ATTR_DIRECTORY : 0;
        no_times(record);
        l->last_regular = d->d_type == DT_REG;
        return 0;
    }
    struct stat st;
    if (fstatat(dirfd(l->dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        fill_from_stat(record, st);
        l->last_regular = S_ISREG(st.st_mode);
    } else {
        // Gone since the listing saw it: still an entry, without times.
        record->attributes = d->d_type == DT_DIR ? ATTR_DIRECTORY : 0;
        no_times(record);
    }
    return 0;
}

FindHandle start_listing(const char* pattern, FindRecord* record, bool lean) {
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
    l->lean = lean;
    l->last = nullptr;
    l->last_regular = false;
    l->prefix_len = len - 3;
    std::memcpy(l->prefix, pattern, l->prefix_len);
    l->prefix[l->prefix_len] = '\0';
    l->dir = opendir(l->prefix_len == 0 ? "." : l->prefix);
    if (!l->dir) {
        errno = map_errno(errno);
        delete l;
        return -1;
    }
    if (read_entry(l, record) < 0) {
        int e = errno;
        closedir(l->dir);
        if (current == l) current = nullptr;
        delete l;
        errno = e;
        return -1;
    }
#ifdef ZANKU_FIND_SEAM
    l->next_fault = find_fault(seam_dir, FAULT_AT_NEXT);
    l->delivered = is_dot_name(record->name) ? 0 : 1;
    listings.insert(l);
#endif
    return reinterpret_cast<FindHandle>(l);
}

}  // namespace

FindHandle find_first(const char* pattern, FindRecord* record) {
    return start_listing(pattern, record, false);
}

FindHandle find_first_lean(const char* pattern, FindRecord* record) {
    return start_listing(pattern, record, true);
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
    Listing* l = reinterpret_cast<Listing*>(handle);
#ifdef ZANKU_FIND_SEAM
    listings.erase(l);
#endif
    if (current == l) current = nullptr;
    int r = closedir(l->dir);
    delete l;
    if (r != 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

bool listed_entry(const char* path, int* dir_fd, const char** name, bool* regular) {
    const Listing* l = current;
    if (!l || std::strncmp(path, l->prefix, l->prefix_len) != 0 ||
        std::strcmp(path + l->prefix_len, l->last->d_name) != 0)
        return false;
    *dir_fd = dirfd(l->dir);
    *name = l->last->d_name;
    *regular = l->last_regular;
    return true;
}

int find_entry(const char* path, FindRecord* record) {
#ifdef ZANKU_FIND_SEAM
    if (const Fault* f = find_fault(path, FAULT_AT_LOOKUP)) {
        errno = map_errno(f->host_errno);
        return -1;
    }
#endif
    struct stat st;
    // A dangling link is still an entry: described by itself, as a listing would.
    if (stat(path, &st) != 0 && (errno != ENOENT || lstat(path, &st) != 0)) {
        errno = map_errno(errno);
        return -1;
    }
    fill_from_stat(record, st);
    // The name is the last level of the path, trailing separators aside.
    size_t end = std::strlen(path);
    while (end > 1 && path[end - 1] == '/') --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    copy_name(record, path + start, end - start);
    return 0;
}

int32_t stat_mtime(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return to_time32(st.st_mtime);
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
#endif
