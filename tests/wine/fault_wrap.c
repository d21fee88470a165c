/* The fault table's stand-in for one libarchive entry point in the Windows build, linked into
 * a test copy of the program with --wrap (Windows has no LD_PRELOAD): it passes every call on
 * to libarchive, and when the entry it read is the member named in ZANKU_FAULT_MEMBER, it does
 * what ZANKU_FAULT says (segv, abort, loop, alloc: fault_actions.h).
 *
 * Built by the tests only; the product has no hook for it. */
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <string.h>

#include "../sandbox/fault_actions.h"

int __real_archive_read_next_header(struct archive* a, struct archive_entry** e);

/* The Linux table's allocation takes memory until none is left, which a host that ignores the
 * job's limit would give it: here it stops at ZANKU_FAULT_MOST MiB. */
static void windows_fault(const char* what) {
    if (strcmp(what, "alloc") == 0) {
        const char* most = getenv("ZANKU_FAULT_MOST");
        long left = most ? atol(most) / 16 : 64;
        char* p = NULL;
        while (left-- > 0 && (p = malloc(16 << 20)) != NULL) memset(p, 0x5A, 16 << 20);
        *(volatile char*)NULL = 1;
    }
    fault(what);
}

int __wrap_archive_read_next_header(struct archive* a, struct archive_entry** e) {
    int r = __real_archive_read_next_header(a, e);
    const char* member = getenv("ZANKU_FAULT_MEMBER");
    const char* what = getenv("ZANKU_FAULT");
    if (r == ARCHIVE_OK && member && what && archive_entry_pathname(*e) &&
        strcmp(archive_entry_pathname(*e), member) == 0)
        windows_fault(what);
    return r;
}
