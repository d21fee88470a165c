// The program's side of the disk image reader where it is linked in (Windows): nothing to load.
#include "disk_image/disk_image_scan.h"

const char* disk_image_load() {
    return nullptr;
}
