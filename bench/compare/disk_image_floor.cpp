// The floor that bench/compare.sh holds `zankuchk --images` to on a disk image: the library's
// own directory walk (every partition, or the file system at offset 0), reading the first 64
// bytes of every regular file through the library. One thread, no check of the marker: the
// least work that sees every file's head.
//   compare_disk_image_floor IMAGE...
#include <tsk/libtsk.h>

#include <cstdio>

namespace {

long files = 0, marked = 0;

TSK_WALK_RET_ENUM on_entry(TSK_FS_FILE* file, const char*, void*) {
    if (file->meta == nullptr || file->meta->type != TSK_FS_META_TYPE_REG) return TSK_WALK_CONT;
    if (file->name == nullptr || (file->name->flags & TSK_FS_NAME_FLAG_ALLOC) == 0)
        return TSK_WALK_CONT;
    char head[64];
    const ssize_t got = tsk_fs_file_read(file, 0, head, sizeof head, TSK_FS_FILE_READ_FLAG_NONE);
    ++files;
    if (got >= 0x20 && static_cast<unsigned char>(head[0x1C]) == 0xEE &&
        static_cast<unsigned char>(head[0x1D]) == 0x7C)
        ++marked;
    return TSK_WALK_CONT;
}

void walk(TSK_FS_INFO* fs) {
    tsk_fs_dir_walk(fs, fs->root_inum,
                    static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(TSK_FS_DIR_WALK_FLAG_ALLOC |
                                                           TSK_FS_DIR_WALK_FLAG_RECURSE |
                                                           TSK_FS_DIR_WALK_FLAG_NOORPHAN),
                    on_entry, nullptr);
    tsk_fs_close(fs);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        TSK_IMG_INFO* img = tsk_img_open_utf8_sing(argv[i], TSK_IMG_TYPE_RAW, 0);
        if (img == nullptr) {
            std::fprintf(stderr, "%s: %s\n", argv[i], tsk_error_get());
            return 1;
        }
        if (TSK_VS_INFO* vs = tsk_vs_open(img, 0, TSK_VS_TYPE_DETECT)) {
            for (TSK_PNUM_T p = 0; p < vs->part_count; ++p) {
                const TSK_VS_PART_INFO* part = tsk_vs_part_get(vs, p);
                if (part == nullptr || (part->flags & TSK_VS_PART_FLAG_ALLOC) == 0) continue;
                if (TSK_FS_INFO* fs = tsk_fs_open_vol(part, TSK_FS_TYPE_DETECT)) walk(fs);
            }
            tsk_vs_close(vs);
        } else if (TSK_FS_INFO* fs = tsk_fs_open_img(img, 0, TSK_FS_TYPE_DETECT)) {
            walk(fs);
        }
        tsk_img_close(img);
    }
    std::printf("%ld files, %ld marked\n", files, marked);
    return 0;
}
