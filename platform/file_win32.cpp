// The file calls on Windows: KERNEL32's _lopen family, read-only; the open takes the path's
// wide form (names_win32.h), so that a name outside the ANSI code page can be opened too.
#include <windows.h>

#include <string>

#include "platform/names_win32.h"
#include "platform/platform.h"

namespace {

HANDLE as_handle(FileHandle h) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h));
}

}  // namespace

FileHandle file_open(const char* path, OpenStatus* status) {
    std::wstring wide;
    if (!wide_path(path, &wide)) {
        *status = OPEN_FAILED;
        return -1;
    }
    // As _lopen(path, OF_READ | OF_SHARE_DENY_NONE) opens: deny nothing, so that a file another
    // program holds open can still be examined. Handles fit 32 bits, as HFILE assumes.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *status = OPEN_FAILED;
        return -1;
    }
    auto h = static_cast<HFILE>(reinterpret_cast<intptr_t>(file));
    // A device or pipe name (CON, NUL, \\.\pipe\...) would make a read wait or mean nothing.
    if (GetFileType(as_handle(h)) != FILE_TYPE_DISK) {
        _lclose(h);
        *status = OPEN_NOT_REGULAR;
        return -1;
    }
    *status = OPEN_OK;
    return h;
}

// The Windows search delivers no entry to open by name: its paths are opened as they are.
FileHandle file_open(const char* path, const ListedEntry*, OpenStatus* status) {
    return file_open(path, status);
}

bool file_is_regular(FileHandle) {
    return true;  // file_open has refused anything else
}

int64_t file_seek(FileHandle h, uint32_t offset, int origin) {
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER moved;
    DWORD method = origin == FILE_END_ORIGIN ? FILE_END : FILE_BEGIN;
    if (origin == FILE_END_ORIGIN) {
        // Past 4 GiB _llseek fails on some systems and wraps on others: saturate instead.
        LARGE_INTEGER size;
        if (!GetFileSizeEx(as_handle(h), &size)) return -1;
        if (size.QuadPart + offset > 0xFFFFFFFF) {
            if (!SetFilePointerEx(as_handle(h), distance, &moved, method)) return -1;
            return 0xFFFFFFFF;
        }
    }
    // _llseek takes a signed distance, so offsets from 2 GiB up need the wider call.
    if (offset <= 0x7FFFFFFF) {
        SetLastError(NO_ERROR);
        LONG pos = _llseek(h, static_cast<LONG>(offset), origin);
        if (pos != HFILE_ERROR || GetLastError() == NO_ERROR) return static_cast<uint32_t>(pos);
        return -1;
    }
    if (!SetFilePointerEx(as_handle(h), distance, &moved, method)) return -1;
    return moved.QuadPart;
}

int32_t file_read(FileHandle h, void* buffer, uint32_t count) {
    UINT n = _lread(h, buffer, count);
    if (n == static_cast<UINT>(HFILE_ERROR)) return -1;
    return static_cast<int32_t>(n);
}

int32_t file_read_at(FileHandle h, uint32_t offset, void* buffer, uint32_t count) {
    if (file_seek(h, offset, FILE_BEGIN_ORIGIN) < 0) return -1;
    return file_read(h, buffer, count);
}

int32_t file_read_at64(FileHandle h, uint64_t offset, void* buffer, uint32_t count) {
    if (offset > 0xFFFFFFFFu) return 0;
    return file_read_at(h, static_cast<uint32_t>(offset), buffer, count);
}

int64_t file_size64(FileHandle h) {
    return file_seek(h, 0, FILE_END_ORIGIN);
}

void file_close(FileHandle h) {
    _lclose(h);
}
