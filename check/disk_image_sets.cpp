#include "check/disk_image_sets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "check/check_file.h"
#include "sandbox/sandbox.h"

namespace {

// The most bytes of a VMDK descriptor read; qemu-img and VMware write well under 2 KiB.
constexpr size_t DESCRIPTOR_MAX = 64 * 1024;

uint64_t load_le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string directory_part(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_part(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int open_dir(const std::string& dir) {
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// ---- E01 segments ----

// An EWF segment's name: where its extension (E01, e01, Ex01, s01, ...) starts and how many
// letters lead it; -1 when the name has no such extension.
struct EwfName {
    size_t at = std::string::npos;  // of the first letter after the dot
    size_t lead = 0;                // 1 for E01, 2 for Ex01
};

EwfName ewf_name(const std::string& name) {
    EwfName e;
    for (const size_t lead : {size_t{1}, size_t{2}}) {
        if (name.size() < lead + 4) continue;
        const size_t at = name.size() - lead - 2;
        if (name[at - 1] != '.') continue;
        const char c = name[at];
        if (c != 'E' && c != 'e' && c != 's' && c != 'S') continue;
        if (lead == 2 && name[at + 1] != 'x' && name[at + 1] != 'X') continue;
        e.at = at;
        e.lead = lead;
        return e;
    }
    return e;
}

// Segment `number` (1 on) of the set whose first segment is named like `name`: E01 ... E99,
// then EAA ... EZZ, FAA ... (ExAA ... ExZZ for Ex01), as the acquiring tools name them; ""
// past the last.
std::string ewf_segment(const std::string& name, const EwfName& e, uint32_t number) {
    std::string s = name.substr(0, e.at);
    const char first = name[e.at];
    const char base = first >= 'a' ? 'a' : 'A';
    if (number < 100) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02u", number);
        return s + name.substr(e.at, e.lead) + digits;
    }
    const uint32_t m = number - 100;
    const uint32_t step = m / (26 * 26);
    if (e.lead == 1) {
        const uint32_t letter = static_cast<uint32_t>(first - base) + step;
        if (letter >= 26) return std::string();
        s += static_cast<char>(base + letter);
    } else {
        if (step != 0) return std::string();
        s += name.substr(e.at, 2);
    }
    s += static_cast<char>(base + (m / 26) % 26);
    s += static_cast<char>(base + m % 26);
    return s;
}

// The segment number an EWF segment's header gives, 0 when it gives none.
uint32_t ewf_number(const uint8_t* head, size_t n) {
    if (n >= 16 && std::memcmp(head, "EVF2", 4) == 0)
        return static_cast<uint32_t>(load_le(head + 12, 4));
    if (n >= 11 && std::memcmp(head, "EVF", 3) == 0)
        return static_cast<uint32_t>(load_le(head + 9, 2));
    return 0;
}

// ---- VMDK extents ----

// The descriptor text of a VMDK: the file itself, or the one a sparse extent holds.
std::string vmdk_descriptor(int fd, const uint8_t* head, size_t n) {
    uint64_t at = 0;
    uint64_t size = DESCRIPTOR_MAX;
    if (n >= 44 && std::memcmp(head, "KDMV", 4) == 0) {
        at = load_le(head + 28, 8);
        size = load_le(head + 36, 8);
        if (at == 0 || size == 0 || at > (UINT64_MAX >> 9) || size > DESCRIPTOR_MAX) return {};
        at <<= 9;
        size <<= 9;
    }
    std::string text(static_cast<size_t>(std::min<uint64_t>(size, DESCRIPTOR_MAX)), '\0');
    const int64_t got = disk_image_read_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), at,
                                           text.data(), text.size());
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    text.resize(std::min(text.size(), text.find('\0')));
    return text;
}

// The file names of a descriptor's extents, in its order, each its last path element (as the
// library takes it); an extent with no file (ZERO) is passed over.
std::vector<std::string> vmdk_extent_names(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (!(line.starts_with("RW ") || line.starts_with("RDONLY ") ||
              line.starts_with("NOACCESS ")))
            continue;
        const size_t open = line.find('"');
        if (open == std::string_view::npos) continue;
        const size_t close = line.find('"', open + 1);
        if (close == std::string_view::npos) continue;
        std::string_view name = line.substr(open + 1, close - open - 1);
        const size_t slash = name.find_last_of("/\\");
        if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
        out.emplace_back(name);
    }
    return out;
}

// The descriptor a qemu-img or VMware extent name points back to: "d-s001.vmdk",
// "d-f001.vmdk" and "d-flat.vmdk" are extents of "d.vmdk"; "" for any other name.
std::string vmdk_descriptor_name(const std::string& name) {
    if (ends_with(name, "-flat.vmdk")) return name.substr(0, name.size() - 10) + ".vmdk";
    if (name.size() > 10 && ends_with(name, ".vmdk")) {
        const size_t dash = name.size() - 10;
        const char kind = name[dash + 1];
        if (name[dash] == '-' && (kind == 's' || kind == 'f') &&
            std::all_of(name.begin() + static_cast<long>(dash) + 2,
                        name.begin() + static_cast<long>(dash) + 5,
                        [](char c) { return c >= '0' && c <= '9'; }))
            return name.substr(0, dash) + ".vmdk";
    }
    return std::string();
}

// ---- Split raw parts ----

// The part number of "x.002" ... "x.999", 0 for any other name.
int split_part(const std::string& name) {
    if (name.size() < 5 || name[name.size() - 4] != '.') return 0;
    int number = 0;
    for (size_t i = name.size() - 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

// `name` in the first of b's directories that holds it; -1, with `reason`, otherwise.
int open_in_beside(const Beside& b, const std::string& name, std::string* reason) {
    int part = -1;
    for (int i = 0; i < b.count && part < 0; ++i) {
        part = sandbox_open_part(&b.dirs[i], 1, name.c_str(), reason);
        if (part < 0 && errno != ENOENT) break;
    }
    return part;
}

}  // namespace

bool open_beside(int fd, const char* path, const ListedEntry* listed, Beside* b) {
    if (listed != nullptr && listed->dir_fd >= 0 && listed->kind != LISTED_HELD) {
        b->dirs[0] = listed->dir_fd;
        b->names[0] = listed->name;
    } else {
        b->dirs[0] = open_dir(directory_part(path));
        b->owned[0] = b->dirs[0] >= 0;
        b->names[0] = name_part(path);
    }
    if (b->dirs[0] < 0 || b->names[0].empty()) return false;
    b->count = 1;
    // The file the descriptor reads, where the name was a link to it.
    char target[4096];
    const std::string magic = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t got = readlink(magic.c_str(), target, sizeof target - 1);
    if (got <= 0 || target[0] != '/') return true;
    const std::string real(target, static_cast<size_t>(got));
    struct stat here, there;
    const int dir = open_dir(directory_part(real));
    if (dir < 0) return true;
    if (fstat(dir, &there) == 0 && fstat(b->dirs[0], &here) == 0 &&
        (here.st_dev != there.st_dev || here.st_ino != there.st_ino ||
         name_part(real) != b->names[0])) {
        b->dirs[1] = dir;
        b->owned[1] = true;
        b->names[1] = name_part(real);
        b->count = 2;
    } else {
        close(dir);
    }
    return true;
}

void close_beside(Beside& b) {
    for (int i = 0; i < 2; ++i)
        if (b.owned[i]) close(b.dirs[i]);
    b = Beside{};
}

bool open_set_files(int fd, const uint8_t* head, size_t n, DiskImageKind kind, const Beside& b,
                    std::vector<int>* fds, std::string* missing, std::string* why) {
    if (kind == DISK_IMAGE_EWF) {
        EwfName forms[2];
        for (int i = 0; i < b.count; ++i) forms[i] = ewf_name(b.names[i]);
        for (uint32_t number = 2;; ++number) {
            if (static_cast<int>(fds->size()) + 2 > SANDBOX_MAX_PARTS) {
                *missing = "";
                *why = "a set of more segments than one reader takes";
                return true;
            }
            // As named, then beside the link's target under the target's name; the first
            // name is the one a missing segment is told by.
            int part = -1;
            for (int i = 0; i < b.count && part < 0; ++i) {
                const std::string name = forms[i].at == std::string::npos
                                             ? std::string()
                                             : ewf_segment(b.names[i], forms[i], number);
                if (name.empty()) continue;
                std::string reason;
                part = sandbox_open_part(&b.dirs[i], 1, name.c_str(), &reason);
                const bool absent = part < 0 && errno == ENOENT;
                if (part < 0 && (missing->empty() || !absent)) {
                    *missing = name;
                    *why = reason;
                }
                if (part < 0 && !absent) break;
            }
            if (part < 0) {
                if (missing->empty()) *why = "its name gives none for the next segment";
                return true;
            }
            missing->clear();
            why->clear();
            fds->push_back(part);
        }
    }
    if (kind != DISK_IMAGE_VMDK) return true;
    const std::string text = vmdk_descriptor(fd, head, n);
    const std::vector<std::string> names = vmdk_extent_names(text);
    // A monolithic sparse file is its own one extent, whatever name it was made under.
    const bool monolithic = n >= 4 && std::memcmp(head, "KDMV", 4) == 0 && names.size() == 1;
    for (const std::string& name : names) {
        if (static_cast<int>(fds->size()) + 1 > SANDBOX_MAX_PARTS) {
            *why = "more extents than one reader takes";
            return false;
        }
        if (monolithic || name == b.names[0] || (b.count == 2 && name == b.names[1])) {
            fds->push_back(fd);
            continue;
        }
        std::string reason;
        const int part = open_in_beside(b, name, &reason);
        if (part < 0) {
            *why = "extent " + name + ": " + reason;
            return false;
        }
        fds->push_back(part);
    }
    return true;
}

bool is_qcow_head(const uint8_t* head, size_t n) {
    return n >= 4 && std::memcmp(head, "QFI\xfb", 4) == 0;
}

namespace {

uint64_t load_be(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// The backing file name a qcow header at the start of `fd` gives ("" for none); false when it
// cannot be read. Both versions keep its offset and size at bytes 8 and 16.
bool qcow_backing_name(int fd, std::string* name) {
    uint8_t h[20];
    name->clear();
    if (pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return false;
    const uint64_t offset = load_be(h + 8, 8);
    const uint64_t size = load_be(h + 16, 4);
    if (offset == 0 || size == 0) return true;
    // qemu takes at most 1023 bytes.
    if (size > 1023 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
    std::string text(size, '\0');
    if (pread(fd, text.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size))
        return false;
    *name = text.substr(0, text.find('\0'));
    return true;
}

}  // namespace

bool open_qcow_backing(int fd, const uint8_t* head, size_t n, const Beside& b,
                       std::vector<int>* fds, std::string* why) {
    if (!is_qcow_head(head, n)) return true;
    int at = fd;
    for (int depth = 0;; ++depth) {
        std::string name;
        if (!qcow_backing_name(at, &name)) {
            *why = depth == 0 ? "its backing file name cannot be read"
                              : "a backing file's own backing file name cannot be read";
            return false;
        }
        if (name.empty()) return true;
        if (depth == QCOW_MAX_BACKING) {
            *why = "its chain of backing files is deeper than " + std::to_string(QCOW_MAX_BACKING);
            return false;
        }
        const std::string last = name_part(name);
        std::string reason = "no such file";
        const int part = last.empty() ? -1 : open_in_beside(b, last, &reason);
        if (part < 0) {
            *why = "backing file " + last + ": " + reason;
            return false;
        }
        fds->push_back(part);
        uint8_t magic[4];
        // A raw backing file ends the chain.
        if (pread(part, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
            !is_qcow_head(magic, sizeof magic))
            return true;
        at = part;
    }
}

bool later_file_of_set(int fd, const uint8_t* head, size_t n, DiskImageKind kind, const char* path,
                       const ListedEntry* listed, std::string* first, std::string* alone) {
    first->clear();
    alone->clear();
    const std::string name = listed != nullptr && listed->kind != LISTED_HELD && listed->dir_fd >= 0
                                 ? std::string(listed->name)
                                 : name_part(path);
    bool later = false;
    // For a VMDK extent: whether the descriptor must name it to claim it.
    bool named_by_descriptor = false;
    if (kind == DISK_IMAGE_EWF) {
        const uint32_t number = ewf_number(head, n);
        if (number <= 1) return false;
        later = true;
        const EwfName e = ewf_name(name);
        if (e.at != std::string::npos) *first = ewf_segment(name, e, 1);
    } else if (kind == DISK_IMAGE_VMDK) {
        // A sparse extent that holds no descriptor of its own (the room for one may be there,
        // empty).
        if (n < 44 || std::memcmp(head, "KDMV", 4) != 0 ||
            !vmdk_extent_names(vmdk_descriptor(fd, head, n)).empty())
            return false;
        later = true;
        *first = vmdk_descriptor_name(name);
        named_by_descriptor = true;
    } else if (kind == DISK_IMAGE_RAW) {
        const int part = split_part(name);
        if (part >= 2) {
            later = true;
            *first = name.substr(0, name.size() - 3) + "001";
        } else if (!(*first = vmdk_descriptor_name(name)).empty()) {
            // A flat extent: claimed only by a descriptor beside it that names it.
            named_by_descriptor = true;
        } else {
            return false;
        }
    } else {
        return false;
    }
    if (first->empty()) {
        *alone = "its set's first file cannot be told from its name";
        return later;
    }
    Beside b;
    if (!open_beside(fd, path, listed, &b)) {
        *alone = "not beside it";
        return later;
    }
    std::string why;
    const int held = sandbox_open_part(b.dirs, 1, first->c_str(), &why);
    const std::string dir_path = directory_part(path);
    close_beside(b);
    if (held < 0) {
        *alone = "not beside it";
        if (!later) first->clear();
        return later;
    }
    if (named_by_descriptor) {
        uint8_t dhead[DISK_IMAGE_PROBE_HEAD];
        const int64_t got = disk_image_read_fd(reinterpret_cast<void*>(static_cast<intptr_t>(held)),
                                               0, dhead, sizeof dhead);
        const std::vector<std::string> names =
            got > 0 ? vmdk_extent_names(vmdk_descriptor(held, dhead, static_cast<size_t>(got)))
                    : std::vector<std::string>();
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            close(held);
            if (!later) {
                first->clear();
                return false;
            }
            *alone = "not named by the descriptor beside it";
            return true;
        }
        later = true;
    }
    close(held);
    const std::string first_path = (path == name ? std::string() : dir_path + "/") + *first;
    if (listed == nullptr || listed->kind == LISTED_HELD)
        *alone = "named without it";
    else if (check_options.excludes != nullptr &&
             check_options.excludes->holds(*first, first_path, false))
        *alone = "excluded";
    return later;
}
