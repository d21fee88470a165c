// The Windows build reads raw disk images only, each file by itself: no set is opened beside
// one, and no file is claimed by a set.
#include "check/disk_image_sets.h"

bool open_beside(int, const char*, const ListedEntry*, Beside*) {
    return false;
}

void close_beside(Beside&) {}

bool open_set_files(int, const uint8_t*, size_t, DiskImageKind, const Beside&, std::vector<int>*,
                    std::string*, std::string* why) {
    *why = "containers are not read by this build";
    return false;
}

bool later_file_of_set(int, const uint8_t*, size_t, DiskImageKind, const char*, const ListedEntry*,
                       std::string*, std::string*) {
    return false;
}
