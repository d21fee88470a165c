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
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*next_header_fn)(struct archive*, struct archive_entry**);

static volatile unsigned long spin;

static void create_file(void) {
    const char* path = getenv("ZANKU_FAULT_FILE");
    if (path == NULL) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        (void)!write(fd, "escaped\n", 8);
        close(fd);
    }
}

static void fault(const char* what) {
    if (strcmp(what, "segv") == 0) {
        *(volatile int*)NULL = 1;
    } else if (strcmp(what, "abort") == 0) {
        abort();
    } else if (strcmp(what, "loop") == 0) {
        for (;;) spin = spin + 1;
    } else if (strcmp(what, "alloc") == 0) {
        for (;;) {
            char* p = malloc(16 << 20);
            if (p == NULL) {
                *(volatile char*)p = 1;
                return;
            }
            memset(p, 0x5A, 16 << 20);
        }
    } else if (strcmp(what, "write") == 0) {
        create_file();
    } else if (strcmp(what, "socket") == 0) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s >= 0) {
            struct sockaddr_in a;
            memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_port = htons(9);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            (void)connect(s, (struct sockaddr*)&a, sizeof a);
            close(s);
            create_file();
        }
    }
}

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
