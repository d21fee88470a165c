/* The fault table's stand-in for one libarchive entry point in the Windows build, linked into
 * a test copy of the program with --wrap (Windows has no LD_PRELOAD): it passes every call on
 * to libarchive, and when the entry it read is the member named in ZANKU_FAULT_MEMBER, it does
 * what ZANKU_FAULT says, as a parser with a memory-safety fault would:
 *
 *   segv    writes through a null pointer
 *   abort   aborts, as a failed assertion or a corrupted heap does
 *   loop    never returns
 *   alloc   commits and touches memory, 16 MiB at a time, up to ZANKU_FAULT_MOST MiB (so that
 *           a host that does not enforce the job's limit is not run out of memory), then
 *           uses the null pointer
 *
 * Built by the tests only; the product has no hook for it. */
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <string.h>

static volatile unsigned long spin;

int __real_archive_read_next_header(struct archive* a, struct archive_entry** e);

static void fault(const char* what) {
    if (strcmp(what, "segv") == 0) {
        *(volatile int*)NULL = 1;
    } else if (strcmp(what, "abort") == 0) {
        abort();
    } else if (strcmp(what, "loop") == 0) {
        for (;;) spin = spin + 1;
    } else if (strcmp(what, "alloc") == 0) {
        const char* most = getenv("ZANKU_FAULT_MOST");
        long left = most ? atol(most) / 16 : 64;
        char* p = NULL;
        while (left-- > 0 && (p = malloc(16 << 20)) != NULL) memset(p, 0x5A, 16 << 20);
        *(volatile char*)NULL = 1;
    }
}

int __wrap_archive_read_next_header(struct archive* a, struct archive_entry** e) {
    int r = __real_archive_read_next_header(a, e);
    const char* member = getenv("ZANKU_FAULT_MEMBER");
    const char* what = getenv("ZANKU_FAULT");
    if (r == ARCHIVE_OK && member && what && archive_entry_pathname(*e) &&
        strcmp(archive_entry_pathname(*e), member) == 0)
        fault(what);
    return r;
}
