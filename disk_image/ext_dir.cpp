#include "disk_image/ext_dir.h"

#include <cstring>

#include "platform/byte_order.h"

namespace {

constexpr int MAX_NAME = 255;

// The room a name of `len` bytes takes: its 8 bytes of header, the name, to the next word.
int entry_size(int len) {
    return (len + 8 + 3) & ~3;
}

}  // namespace

void ExtDirList::clear() {
    names_.clear();
    list_.clear();
    slots_.clear();
}

uint64_t ExtDirList::hash(uint64_t inode, const char* name, size_t len) const {
    uint64_t h = 1469598103934665603ULL ^ (inode * 0x9E3779B97F4A7C15ULL);
    for (size_t i = 0; i < len; ++i) h = (h ^ static_cast<uint8_t>(name[i])) * 1099511628211ULL;
    return h ^ (h >> 29);
}

void ExtDirList::grow() {
    slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, 0);
    const size_t mask = slots_.size() - 1;
    for (size_t i = 0; i < list_.size(); ++i) {
        const char* n = name(i);
        size_t at = hash(list_[i].inode, n, std::strlen(n)) & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = static_cast<uint32_t>(i + 1);
    }
}

void ExtDirList::add(uint64_t inode, const char* name, size_t len, uint8_t type, bool allocated) {
    if (2 * (list_.size() + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t at = hash(inode, name, len) & mask;
    for (; slots_[at] != 0; at = (at + 1) & mask) {
        ExtDirName& e = list_[slots_[at] - 1];
        const char* n = names_.data() + e.name_at;
        if (e.inode != inode || std::strncmp(n, name, len) != 0 || n[len] != '\0') continue;
        // Met before: one in use takes the place of one that is not, else it is dropped.
        if (!e.allocated && allocated) {
            e.type = type;
            e.allocated = true;
        }
        return;
    }
    ExtDirName e;
    e.inode = inode;
    e.name_at = static_cast<uint32_t>(names_.size());
    e.type = type;
    e.allocated = allocated;
    names_.append(name, len);
    names_.push_back('\0');
    slots_[at] = static_cast<uint32_t>(list_.size() + 1);
    list_.push_back(e);
}

void ExtDirList::add_block(const uint8_t* buf, size_t size, bool big_endian, bool typed,
                           uint64_t last_inode, bool deleted_dir) {
    // The library's walk, step for step: every word is tried, the slack after a name in use
    // is searched for names no longer in use, and the counts are its signed ones.
    const int len = static_cast<int>(size);
    int dellen = 0;
    int minreclen = 4;
    for (int idx = 0; idx <= len - entry_size(1); idx += minreclen) {
        const uint8_t* d = buf + idx;
        const uint32_t inode = load_u32(big_endian, d);
        const uint32_t reclen = load_u16(big_endian, d + 4);
        const int namelen = typed ? d[6] : static_cast<int>(load_u16(big_endian, d + 6));
        minreclen = entry_size(namelen);
        if (inode > last_inode || namelen > MAX_NAME || namelen == 0 ||
            static_cast<int>(reclen) < minreclen || reclen % 4 != 0 ||
            idx + static_cast<int>(reclen) > len) {
            minreclen = 4;
            if (dellen > 0) dellen -= 4;
            continue;
        }
        // One in the slack must end in it too.
        if (dellen != 0 && dellen < minreclen) {
            minreclen = 4;
            dellen -= 4;
            continue;
        }
        // The library copies the name as a C string: it ends at a NUL within it.
        const char* name = reinterpret_cast<const char*>(d + 8);
        const size_t n = strnlen(name, static_cast<size_t>(namelen));
        const uint8_t type = typed ? d[7] : 0;
        if (dellen > 0 || inode == 0 || deleted_dir) {
            add(inode, name, n, type, false);
            if (dellen > 0) dellen -= minreclen;
        } else {
            add(inode, name, n, type, true);
        }
        if (dellen <= 0) {
            if (static_cast<int>(reclen) - minreclen >= entry_size(1))
                dellen = static_cast<int>(reclen) - minreclen;
            else
                minreclen = static_cast<int>(reclen);
        }
    }
}
