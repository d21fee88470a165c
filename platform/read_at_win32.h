// Reads at an offset of a file handle of the Windows build's host layer (a FileHandle, which
// the container code holds as an int descriptor), for the code that reads with pread on Linux.
#pragma once

#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

inline HANDLE read_at_handle(int fd) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

// What one ReadFile at `offset` gave: bytes (0 at the end), or -1 with errno set.
inline int64_t read_at_once(int fd, void* buffer, size_t count, uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = count > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(count);
    if (ReadFile(read_at_handle(fd), buffer, want, &got, &at)) return got;
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
}

// `count` bytes at `offset`, fewer only at the end of the file; -1 on an error.
inline int64_t read_at(int fd, void* buffer, size_t count, uint64_t offset) {
    size_t done = 0;
    while (done < count) {
        const int64_t got =
            read_at_once(fd, static_cast<char*>(buffer) + done, count - done, offset + done);
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}
