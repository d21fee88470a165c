/* As fault_shim.c for the disk image library. The disk image reader names every entry of
 * every directory it walks with tsk_fs_dir_get_name, and loads the metadata of the entries it
 * reads itself with tsk_fs_dir_get or tsk_fs_file_open_meta; when that entry is the one named
 * in ZANKU_FAULT_MEMBER, the load does what ZANKU_FAULT says (fault_actions.h). So of readers
 * sharing a disk image, only the one that reads the entry faults.
 *
 * The library is loaded with the scanner's disk image module, out of the global scope, so the
 * real functions are looked up in the loaded libtsk itself. Built by the tests only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <tsk/libtsk.h>

#include "fault_actions.h"

static int find_tsk(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    if (info->dlpi_name && strstr(info->dlpi_name, "/libtsk.so")) {
        *(void**)data = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
        return 1;
    }
    return 0;
}

static void* real(const char* name) {
    void* tsk = NULL;
    dl_iterate_phdr(find_tsk, &tsk);
    void* f = tsk != NULL ? dlsym(tsk, name) : NULL;
    if (f == NULL) abort();
    return f;
}

/* Whether the entry last named is the member. */
static int at_member;

static void fault_at_member(void) {
    const char* what = getenv("ZANKU_FAULT");
    if (at_member && what) fault(what);
}

const TSK_FS_NAME* tsk_fs_dir_get_name(const TSK_FS_DIR* dir, size_t i) {
    typedef const TSK_FS_NAME* (*fn)(const TSK_FS_DIR*, size_t);
    static fn next;
    if (next == NULL) next = (fn)real("tsk_fs_dir_get_name");
    const TSK_FS_NAME* n = next(dir, i);
    const char* member = getenv("ZANKU_FAULT_MEMBER");
    at_member = n && n->name && member && strcmp(n->name, member) == 0;
    return n;
}

TSK_FS_FILE* tsk_fs_dir_get(const TSK_FS_DIR* dir, size_t i) {
    typedef TSK_FS_FILE* (*fn)(const TSK_FS_DIR*, size_t);
    static fn next;
    if (next == NULL) next = (fn)real("tsk_fs_dir_get");
    TSK_FS_FILE* f = next(dir, i);
    fault_at_member();
    return f;
}

TSK_FS_FILE* tsk_fs_file_open_meta(TSK_FS_INFO* fs, TSK_FS_FILE* file, TSK_INUM_T addr) {
    typedef TSK_FS_FILE* (*fn)(TSK_FS_INFO*, TSK_FS_FILE*, TSK_INUM_T);
    static fn next;
    if (next == NULL) next = (fn)real("tsk_fs_file_open_meta");
    TSK_FS_FILE* f = next(fs, file, addr);
    fault_at_member();
    return f;
}
