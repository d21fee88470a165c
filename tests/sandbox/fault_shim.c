/* A stand-in for one libarchive entry point, loaded with LD_PRELOAD by the fault table: it
 * passes every call on to libarchive, and when the entry it read is the member named in
 * ZANKU_FAULT_MEMBER, it does what ZANKU_FAULT says, as a parser with a memory-safety fault
 * would once the bytes took it over:
 *
 *   segv    writes through a null pointer
 *   abort   aborts, as a failed assertion or a corrupted heap does
 *   loop    never returns
 *   alloc   allocates and touches memory until none is left, then uses the null pointer
 *   write   creates the file ZANKU_FAULT_FILE
 *   socket  makes a socket and connects it; then creates the file, as proof it got that far
 *
 * Built by the tests only; the product has no hook for it. */
#define _GNU_SOURCE
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include "fault_actions.h"

typedef int (*next_header_fn)(struct archive*, struct archive_entry**);

int archive_read_next_header(struct archive* a, struct archive_entry** e) {
    static next_header_fn real;
    if (real == NULL) real = (next_header_fn)dlsym(RTLD_NEXT, "archive_read_next_header");
    int r = real(a, e);
    const char* member = getenv("ZANKU_FAULT_MEMBER");
    const char* what = getenv("ZANKU_FAULT");
    if (r == ARCHIVE_OK && member && what && archive_entry_pathname(*e) &&
        strcmp(archive_entry_pathname(*e), member) == 0)
        fault(what);
    return r;
}
