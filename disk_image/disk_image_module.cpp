// The entry of the loadable disk image reader: its functions, by one name.
#include "disk_image/disk_image_scan.h"

namespace {

const DiskImageApi API = {disk_image_scan_fd, disk_image_scan_reader, disk_image_open_parts,
                          disk_image_scan_named};

}  // namespace

extern "C" __attribute__((visibility("default"))) const DiskImageApi* zanku_disk_image_api() {
    return &API;
}
