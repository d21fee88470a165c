#include "check/not_opened.h"

#include <sys/stat.h>

#include <algorithm>

#include "check/check_file.h"
#include "output/tally.h"
#include "probe/container_probe.h"

void note_if_not_opened(const ImageFile& f, FileHandle handle, uint64_t size) {
    const uint8_t* head = f.window;
    size_t n = f.head_length;
    uint8_t buffer[DISK_IMAGE_PROBE_HEAD];
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, DISK_IMAGE_PROBE_HEAD));
    if (n < want) {
        // A marked file: its head was read over.
        const ByteSource source{SOURCE_FILE, handle, nullptr, static_cast<uint32_t>(size)};
        const int32_t got = source_read_at(source, 0, buffer, static_cast<uint32_t>(want));
        if (got <= 0) return;
        head = buffer;
        n = static_cast<size_t>(got);
    }
#ifdef ZANKU_IMAGES
    // With --images a disk image was read before this.
    if (!check_options.disk_images) {
        if (disk_image_probe_fd(handle, size, head, n) != DISK_IMAGE_NONE) {
            if (file_is_regular(handle)) note_disk_image_not_opened();
            return;
        }
    }
#endif
#ifdef ZANKU_ARCHIVES
    if (!check_options.archives) {
        // A program is no ISO 9660 image: its head decides, or the archive it carries past
        // its sections (read only for a program that has bytes there).
        const bool program = n >= 2 && head[0] == 'M' && head[1] == 'Z';
        const bool archive =
            archive_magic(head, n) ||
            (archive_needs_probe(size) &&
             (program ? archive_probe(head, n) : archive_probe_fd(handle, size, head, n))) ||
            (program && archive_self_extracting(handle, size, head, n) >= 0);
        // --images read an ISO 9660 image.
        const bool read = check_options.disk_images && !program && archive &&
                          !archive_magic(head, n) && archive_iso_probe_fd(handle, size);
        if (archive && !read && file_is_regular(handle)) note_archive_not_opened();
    }
#endif
}

bool note_if_block_device(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    note_disk_image_not_opened();
    return true;
}
