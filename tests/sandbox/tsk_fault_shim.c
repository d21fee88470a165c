/* As fault_shim.c for the disk image library: a stand-in for tsk_fs_dir_get, which the disk
 * image reader calls for every entry of every directory it walks; when the entry is the one
 * named in ZANKU_FAULT_MEMBER, it does what ZANKU_FAULT says (fault_actions.h).
 *
 * The library is loaded with the scanner's disk image module, out of the global scope, so the
 * real function is looked up in the loaded libtsk itself. Built by the tests only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <tsk/libtsk.h>

#include "fault_actions.h"

typedef TSK_FS_FILE* (*dir_get_fn)(const TSK_FS_DIR*, size_t);

static int find_tsk(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    if (info->dlpi_name && strstr(info->dlpi_name, "/libtsk.so")) {
        *(void**)data = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
        return 1;
    }
    return 0;
}

TSK_FS_FILE* tsk_fs_dir_get(const TSK_FS_DIR* dir, size_t i) {
    static dir_get_fn real;
    if (real == NULL) {
        void* tsk = NULL;
        dl_iterate_phdr(find_tsk, &tsk);
        if (tsk != NULL) real = (dir_get_fn)dlsym(tsk, "tsk_fs_dir_get");
        if (real == NULL) abort();
    }
    TSK_FS_FILE* f = real(dir, i);
    const char* member = getenv("ZANKU_FAULT_MEMBER");
    const char* what = getenv("ZANKU_FAULT");
    if (f && f->name && f->name->name && member && what && strcmp(f->name->name, member) == 0)
        fault(what);
    return f;
}
