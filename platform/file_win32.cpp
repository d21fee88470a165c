// The file calls on Windows: KERNEL32's _lopen family, read-only; the open takes the path's
// wide form (names_win32.h), so that a name outside the ANSI code page can be opened too.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>

#include <string>

#include "platform/names_win32.h"
#include "platform/platform.h"
#include "platform/read_at_win32.h"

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

int64_t file_size64(FileHandle h) {
    return file_seek(h, 0, FILE_END_ORIGIN);
}

void file_close(FileHandle h) {
    _lclose(h);
}

int32_t file_read_at64(FileHandle h, uint64_t offset, void* buffer, uint32_t count) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!ReadFile(as_handle(h), buffer, count, &n, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<int32_t>(n);
}

int64_t file_read_all_at(FileHandle h, uint64_t offset, void* buffer, size_t count) {
    return read_at(h, buffer, count, offset);
}

namespace {

// 100-nanosecond intervals since 1601 (a FILETIME, or a LARGE_INTEGER of the same) to 1970.
FileTime from_intervals(uint64_t t) {
    constexpr uint64_t FROM_1601 = 116444736000000000ULL;
    if (t == 0) return FileTime{};
    const int64_t since = static_cast<int64_t>(t - FROM_1601);
    int64_t seconds = since / 10000000;
    int64_t rest = since % 10000000;
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    return FileTime{true, seconds, static_cast<uint32_t>(rest * 100)};
}

FileTime from_filetime(const FILETIME& t) {
    return from_intervals(uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime);
}

}  // namespace

bool file_stat(FileHandle h, FileStat* st) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(as_handle(h), &info)) return false;
    st->size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    st->device = info.dwVolumeSerialNumber;
    st->has_inode = true;
    st->inode = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    st->modified = from_filetime(info.ftLastWriteTime);
    st->accessed = from_filetime(info.ftLastAccessTime);
    st->created = from_filetime(info.ftCreationTime);
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(as_handle(h), FileBasicInfo, &basic, sizeof basic))
        st->changed = from_intervals(static_cast<uint64_t>(basic.ChangeTime.QuadPart));
    return true;
}

int output_create(const char* path, bool replace, FileStat* st) {
    std::wstring wide;
    if (!wide_path(path, &wide)) {
        errno = ENOENT;
        return -1;
    }
    // CREATE_NEW fails on any name that exists; the new file gets the folder's default ACL.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS && replace) {
        if (!DeleteFileW(wide.c_str())) {
            errno = EACCES;
            return -1;
        }
        h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) {
        errno = GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
        return -1;
    }
    if (!file_stat(static_cast<FileHandle>(reinterpret_cast<intptr_t>(h)), st)) *st = FileStat{};
    // Text, as standard output is: the same lines, CR LF, in the file.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_TEXT);
    if (fd < 0) CloseHandle(h);
    return fd;
}

bool output_as_stdout(int fd) {
    std::fflush(stdout);
    if (_dup2(fd, 1) != 0) return false;
    _close(fd);
    return true;
}
