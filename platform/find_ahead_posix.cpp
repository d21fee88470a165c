// Directories listed ahead of the walk on threads of their own (find_read_ahead_start).
//
// A tree of the directories listed ahead, rooted at the nesting's start: each knows its
// subdirectories that the walk is to enter, in listing order, and its position in the walk's
// depth-first order (the indexes from the start). Listers take the queued directory of the
// smallest position; the walking thread takes each from its parent's list as its listing
// reaches it, passing over (and dropping) those before it that it did not enter.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/find_ahead_posix.h"
#include "platform/open_posix.h"
#include "platform/platform.h"

namespace posix_find {
namespace {

// Past this depth, and past this many bytes of queued names, subdirectories are listed by the
// walk alone.
constexpr size_t AHEAD_DEPTH_MAX = 128;
constexpr size_t AHEAD_QUEUED_MAX = 1 << 20;

struct ReadAhead {
    std::mutex mutex;
    std::condition_variable work;    // a directory to list, or the end
    std::condition_variable listed;  // a directory was listed; no lister busy
    std::map<std::vector<uint32_t>, Ahead*> queue;
    int window = 1;
    int listed_ahead = 0;  // LISTING and LISTED directories: one descriptor each
    int busy = 0;          // listers working outside the lock
    size_t queued_bytes = 0;
    bool stopping = false;
    std::vector<std::thread> listers;
    int wanted = 0;          // listers to start
    int listed_by_walk = 0;  // directories the walk listed itself before they started
    int start_after = 0;
};
ReadAhead* read_ahead = nullptr;

void close_stream(Ahead* a) {
    if (a->dir)
        closedir(a->dir);
    else if (a->fd >= 0)
        close(a->fd);
    a->dir = nullptr;
    a->fd = -1;
}

// Lists `a` through `parent_fd` as start_listing would open it: by its name, never through a
// link, not on a pseudo file system below one that is not, not on another device when asked.
void list_ahead(Ahead* a, int parent_fd, bool parent_pseudo, dev_t start_dev) {
    bool refused = false;
    int fd = openat_keeping_atime(parent_fd, a->name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW, &refused);
    if (fd < 0) {
        a->err = errno == ELOOP ? ENOENT : errno;
        return;
    }
    a->pseudo = parent_pseudo;
    a->start_dev = start_dev;
    bool over = !parent_pseudo && file_on_pseudo_fs(fd);
    if (!over && find_settings.same_device) {
        struct stat st;
        over = fstat(fd, &st) != 0 || st.st_dev != start_dev;
    }
    if (over) {
        close(fd);
        a->err = ENOENT;
        return;
    }
    a->fd = fd;
}

// Reads the first entries of `a`, listed ahead, by whole buffers from its descriptor: a stream
// (and its 32 KiB buffer) is made only for a listing that goes on past them, when it is taken.
void read_ahead_raw(Ahead* a) {
    alignas(8) char buf[8 * 1024];
    while (a->spill.size < READ_AHEAD_BYTES) {
        const ssize_t n = getdents64(a->fd, buf, sizeof buf);
        if (n <= 0) {
            a->spill.end_errno = n == 0 ? ENOENT : map_errno(errno);
            a->complete = true;
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
            at += d->d_reclen;
            if (!spill_add(&a->spill, d->d_type, d->d_name)) {
                a->spill.end_errno = ENOMEM;
                a->complete = true;
                return;
            }
        }
    }
}

// Reads the first entries of the open `a`.
void read_ahead_entries(Ahead* a) {
    while (a->spill.size < READ_AHEAD_BYTES) {
        errno = 0;
        const dirent* d = readdir(a->dir);
        if (!d) {
            a->spill.end_errno = errno == 0 ? ENOENT : map_errno(errno);
            a->complete = true;
            return;
        }
        if (!spill_add(&a->spill, d->d_type, d->d_name)) {
            a->spill.end_errno = ENOMEM;
            a->complete = true;
            return;
        }
    }
}

// The subdirectories of the listed `a` that its rule says the walk enters, not yet linked in.
std::vector<Ahead*> subdirectories(const Ahead* a) {
    std::vector<Ahead*> found;
    if (a->err != 0 || !a->rule->enter || a->position.size() >= AHEAD_DEPTH_MAX) return found;
    std::string path = a->prefix;
    for (size_t at = 0; at < a->spill.size;) {
        auto type = static_cast<unsigned char>(a->spill.bytes[at]);
        const char* name = a->spill.bytes + at + 1;
        size_t len = std::strlen(name);
        at += len + 2;
        if (type != DT_DIR || is_dot_name(name)) continue;
        path.resize(a->prefix.size());
        path.append(name, len);
        if (!a->rule->enter(a->rule->context, path.c_str(), name)) continue;
        Ahead* c = new Ahead;
        c->parent = const_cast<Ahead*>(a);
        c->rule = a->rule;
        c->name.assign(name, len);
        c->prefix = path + '/';
        c->position = a->position;
        c->position.push_back(static_cast<uint32_t>(found.size()));
        c->cost = sizeof(Ahead) + c->prefix.size() + c->name.size() + 4 * c->position.size();
        found.push_back(c);
    }
    return found;
}

// Queues what subdirectories(a) found, as far as the queue's bound lets; under the lock.
void link_subdirectories(ReadAhead& r, Ahead* a, std::vector<Ahead*>& found) {
    for (Ahead* c : found) {
        if (r.queued_bytes + c->cost > AHEAD_QUEUED_MAX) {
            delete c;
            continue;
        }
        r.queued_bytes += c->cost;
        a->children.push_back(c);
        r.queue.emplace(c->position, c);
    }
    found.clear();
    r.work.notify_all();
}

// Frees `a` once no lister holds it.
void free_ahead(Ahead* a) {
    if (a->pins > 0) {
        a->dropped = true;
        return;
    }
    close_stream(a);
    std::free(a->spill.bytes);
    delete a;
}

// Drops the children of `a` the walk has not taken, and theirs; under the lock.
void drop_children(ReadAhead& r, Ahead* a) {
    for (size_t i = a->next_child; i < a->children.size(); ++i) {
        Ahead* c = a->children[i];
        drop_children(r, c);
        switch (c->state) {
            case AheadState::QUEUED:
                if (r.queue.erase(c->position) != 0) r.queued_bytes -= c->cost;
                free_ahead(c);
                break;
            case AheadState::LISTING:
                c->dropped = true;  // its lister frees it
                break;
            case AheadState::LISTED:
                --r.listed_ahead;
                free_ahead(c);
                break;
            case AheadState::TAKEN:
                break;
        }
    }
    a->children.clear();
    a->next_child = 0;
    r.work.notify_all();
}

void lister(ReadAhead& r) {
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        r.work.wait(lock,
                    [&r] { return r.stopping || (!r.queue.empty() && r.listed_ahead < r.window); });
        if (r.stopping) return;
        auto first = r.queue.begin();
        Ahead* a = first->second;
        r.queue.erase(first);
        r.queued_bytes -= a->cost;
        Ahead* p = a->parent;
        // Its parent's listing gave its directory up: the walk lists it when it gets there.
        if (p->released || p->fd < 0) continue;
        ++p->pins;
        ++r.listed_ahead;
        ++r.busy;
        a->state = AheadState::LISTING;
        const int parent_fd = p->fd;
        const bool parent_pseudo = p->pseudo;
        const dev_t start_dev = p->start_dev;
        lock.unlock();
        list_ahead(a, parent_fd, parent_pseudo, start_dev);
        if (a->fd >= 0) read_ahead_raw(a);
        std::vector<Ahead*> found = subdirectories(a);
        lock.lock();
        if (--p->pins == 0) {
            if (p->dropped)
                free_ahead(p);
            else if (p->released)
                close_stream(p);
        }
        --r.busy;
        if (a->dropped) {
            for (Ahead* c : found) delete c;
            a->dropped = false;
            --r.listed_ahead;
            free_ahead(a);
        } else {
            a->state = AheadState::LISTED;
            link_subdirectories(r, a, found);
        }
        r.listed.notify_all();
    }
}

// Starts the listers that are still to start, never seeing the stop signals, which the
// walking thread handles.
void start_listers(ReadAhead& r) {
    sigset_t mask, old;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &mask, &old);
    for (int i = static_cast<int>(r.listers.size()); i < r.wanted; ++i) {
        try {
            r.listers.emplace_back([&r] { lister(r); });
        } catch (const std::system_error&) {
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // None could be: the walk lists everything itself, as it did before.
    r.wanted = static_cast<int>(r.listers.size());
}

}  // namespace

Ahead* take_ahead(Ahead* parent, const ListedEntry* e, bool parent_pseudo, dev_t start_dev) {
    Ahead* p = parent;
    if (!read_ahead || !p) return nullptr;
    ReadAhead& r = *read_ahead;
    std::unique_lock<std::mutex> lock(r.mutex);
    size_t i = p->next_child;
    while (i < p->children.size() && p->children[i]->name != e->name) ++i;
    if (i == p->children.size()) return nullptr;
    // Those before it were not entered: the walk has passed them.
    for (size_t j = p->next_child; j < i; ++j) {
        Ahead* skipped = p->children[j];
        drop_children(r, skipped);
        if (skipped->state == AheadState::QUEUED) {
            if (r.queue.erase(skipped->position) != 0) r.queued_bytes -= skipped->cost;
            free_ahead(skipped);
        } else if (skipped->state == AheadState::LISTING) {
            skipped->dropped = true;
        } else if (skipped->state == AheadState::LISTED) {
            --r.listed_ahead;
            free_ahead(skipped);
        }
    }
    p->next_child = i + 1;
    Ahead* a = p->children[i];
    if (a->state == AheadState::QUEUED) {
        if (r.queue.erase(a->position) != 0) r.queued_bytes -= a->cost;
        a->state = AheadState::TAKEN;
        if (static_cast<int>(r.listers.size()) < r.wanted && ++r.listed_by_walk >= r.start_after)
            start_listers(r);
        lock.unlock();
        list_ahead(a, e->dir_fd, parent_pseudo, start_dev);
        if (a->fd >= 0) read_ahead_raw(a);
        std::vector<Ahead*> found = subdirectories(a);
        lock.lock();
        link_subdirectories(r, a, found);
        return a;
    }
    r.listed.wait(lock, [a] { return a->state != AheadState::LISTING; });
    --r.listed_ahead;
    a->state = AheadState::TAKEN;
    r.work.notify_all();
    return a;
}

void forget_ahead(Ahead* a) {
    std::lock_guard<std::mutex> lock(read_ahead->mutex);
    free_ahead(a);
}

Ahead* start_ahead(const char* prefix, int fd, DIR* dir, bool pseudo, dev_t start_dev,
                   const ReadAheadRule* rule) {
    if (!read_ahead) return nullptr;
    Ahead* a = new Ahead;
    if (rule) a->own_rule = *rule;
    a->rule = &a->own_rule;
    a->prefix = prefix;
    a->state = AheadState::TAKEN;
    a->fd = fd;
    a->dir = dir;
    a->pseudo = pseudo;
    a->start_dev = start_dev;
    read_ahead_entries(a);
    std::vector<Ahead*> found = subdirectories(a);
    std::lock_guard<std::mutex> lock(read_ahead->mutex);
    link_subdirectories(*read_ahead, a, found);
    return a;
}

void release_ahead(Ahead* a) {
    ReadAhead& r = *read_ahead;
    std::lock_guard<std::mutex> lock(r.mutex);
    a->released = true;
    if (a->pins == 0) close_stream(a);
}

void end_ahead(Ahead* a) {
    ReadAhead& r = *read_ahead;
    std::unique_lock<std::mutex> lock(r.mutex);
    drop_children(r, a);
    if (a->parent == nullptr) r.listed.wait(lock, [&r] { return r.busy == 0; });
    free_ahead(a);
}

}  // namespace posix_find

using posix_find::read_ahead;
using posix_find::ReadAhead;
using posix_find::start_listers;

bool find_read_ahead_start(int listers, int window, int after) {
    if (read_ahead || listers < 1) return false;
    auto* r = new ReadAhead;
    r->window = window < 1 ? 1 : window;
    r->wanted = listers;
    r->start_after = after;
    if (after <= 0) {
        start_listers(*r);
        if (r->listers.empty()) {
            delete r;
            return false;
        }
    }
    read_ahead = r;
    return true;
}

void find_read_ahead_stop() {
    ReadAhead* r = read_ahead;
    if (!r) return;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->stopping = true;
    }
    r->work.notify_all();
    for (std::thread& t : r->listers) t.join();
    read_ahead = nullptr;
    delete r;
}
