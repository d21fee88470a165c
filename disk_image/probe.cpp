// A volume the reader does not open, by its first bytes.
#include <cstring>

#include "disk_image/disk_image_scan.h"
#include "disk_image/walk.h"

namespace {

bool has(const uint8_t* head, size_t n, size_t at, const char* magic, size_t len) {
    return n >= at + len && std::memcmp(head + at, magic, len) == 0;
}

}  // namespace

// What sits at a partition's start that no file system driver of the library opens.
const char* volume_not_opened(const uint8_t* b, int64_t got) {
    const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    if (has(b, n, 3, "-FVE-FS-", 8)) return "BitLocker";
    if (has(b, n, 0, "LUKS\xba\xbe", 6)) return "LUKS";
    if (has(b, n, 32, "NXSB", 4)) return "APFS";
    if (has(b, n, 0, "XFSB", 4)) return "XFS";
    for (size_t at = 0; at < 2048; at += 512)
        if (has(b, n, at, "LABELONE", 8)) return "LVM";
    return nullptr;
}
