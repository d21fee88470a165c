/*
 * Thin calls into Win32 and the C run-time; no stop signal is caught here, so asking for one gives
 * 0.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host.h"

int processors_available() {
    DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n < 1 ? 1 : static_cast<int>(n);
}

bool stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

void stdin_binary() {
    _setmode(_fileno(stdin), _O_BINARY);
}

int list_open(const char* name) {
    // Text mode would also end the list at a Ctrl-Z byte.
    if (std::strcmp(name, "-") != 0) return _open(name, _O_RDONLY | _O_BINARY);
    stdin_binary();
    return _fileno(stdin);
}

long list_read(int fd, void* buffer, unsigned n) {
    return _read(fd, buffer, n);
}

void end_by_signal(int sig) {
    // _Exit runs no atexit handlers; SIGINT (2) gives exit code 130.
    std::_Exit(128 + sig);
}

void catch_stop_signals(void (*)(int)) {}

void release_stop_signals() {}

int stop_signal_caught() {
    return 0;
}

std::string host_name() {
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    // Goes in as the buffer's size and comes back as the length without the NUL.
    DWORD n = sizeof name;
    if (!GetComputerNameA(name, &n)) return std::string();
    return std::string(name, n);
}
