/* What a parser with a memory-safety fault does once the bytes took it over, for the fault
 * shims: ZANKU_FAULT names it (see fault_shim.c). */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#endif

/* Acts out one fault, chosen by name, inside the process that calls fault(). A name it does not
   know does nothing, and the call returns. The file made by create_file is the trace left for a
   test to find; without ZANKU_FAULT_FILE none is made. */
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
        /* The volatile store is a side effect the compiler has to keep on every turn. */
        for (;;) spin = spin + 1;
    } else if (strcmp(what, "alloc") == 0) {
        for (;;) {
            char* p = malloc(16 << 20);
            if (p == NULL) {
                *(volatile char*)p = 1;
                return;
            }
            /* Touching the pages makes them count as used memory; malloc alone may only reserve
               addresses. */
            memset(p, 0x5A, 16 << 20);
        }
    } else if (strcmp(what, "write") == 0) {
        create_file();
#ifndef _WIN32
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
#endif
    }
}
