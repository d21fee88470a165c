// The directory search on Windows: FindFirstFileW and its companions, with names in the
// narrow form of names_win32.h, errno taken from the system's own error code (the C run-time's
// mapping differs), and the run-time's stat.
#include <windows.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/names_win32.h"
#include "platform/platform.h"

namespace {

// The system's error code before set_errno_from_last_error, for find_error_text.
DWORD system_error = 0;

void set_errno_from_last_error() {
    system_error = GetLastError();
    switch (system_error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_NO_MORE_FILES:
            errno = ENOENT;
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
            errno = ENOMEM;
            break;
        default:
            errno = EINVAL;
            break;
    }
}

// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr int64_t EPOCH_TICKS = 116444736000000000;

// Seconds since 1970 in local time; -1 when the system gives no time or it does not fit.
int32_t local_seconds(const FILETIME& utc) {
    if (utc.dwLowDateTime == 0 && utc.dwHighDateTime == 0) return -1;
    FILETIME local;
    if (!FileTimeToLocalFileTime(&utc, &local)) return -1;
    int64_t ticks = (static_cast<int64_t>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
    int64_t seconds = (ticks - EPOCH_TICKS) / 10000000;
    if (seconds < 0 || seconds > INT32_MAX) return -1;
    return static_cast<int32_t>(seconds);
}

void fill_record(const WIN32_FIND_DATAW& data, FindRecord* record) {
    record->attributes = data.dwFileAttributes == ATTR_NORMAL ? 0 : data.dwFileAttributes;
    record->created = local_seconds(data.ftCreationTime);
    record->accessed = local_seconds(data.ftLastAccessTime);
    record->modified = local_seconds(data.ftLastWriteTime);
    record->size = data.nFileSizeLow;
    narrow_name(data.cFileName, record->name, sizeof record->name);
    record->listed = nullptr;
}

HANDLE as_handle(FindHandle h) {
    return reinterpret_cast<HANDLE>(h);
}

}  // namespace

FindHandle find_first(const char* pattern, FindRecord* record) {
    std::wstring wide;
    WIN32_FIND_DATAW data;
    HANDLE h =
        wide_path(pattern, &wide) ? FindFirstFileW(wide.c_str(), &data) : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return -1;
    }
    fill_record(data, record);
    return reinterpret_cast<FindHandle>(h);
}

// FindFirstFileW delivers every field at once: nothing to spare.
FindHandle find_first_lean(const char* pattern, FindRecord* record) {
    return find_first(pattern, record);
}

int find_next(FindHandle handle, FindRecord* record) {
    WIN32_FIND_DATAW data;
    if (!FindNextFileW(as_handle(handle), &data)) {
        set_errno_from_last_error();
        return -1;
    }
    fill_record(data, record);
    return 0;
}

int find_close(FindHandle handle) {
    if (!FindClose(as_handle(handle))) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int find_entry(const char* path, FindRecord* record) {
    FindHandle h = find_first(path, record);
    if (h < 0) return -1;
    find_close(h);
    return 0;
}

const char* find_error_text(int err) {
    // The errno names of what the walker maps to EINVAL, where Windows says which.
    if (err == EINVAL) {
        switch (system_error) {
            case ERROR_ACCESS_DENIED:
            case ERROR_SHARING_VIOLATION:
                return std::strerror(EACCES);
            case ERROR_FILENAME_EXCED_RANGE:
                return std::strerror(ENAMETOOLONG);
            case ERROR_INVALID_NAME:
                return "The file name is not valid";
            default:
                break;
        }
    }
    return std::strerror(err);
}

bool path_names_nothing(const char* path) {
    std::wstring wide;
    if (!wide_path(path, &wide)) return false;
    if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD e = GetLastError();
    errno = ENOENT;
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

int32_t stat_mtime(const char* path) {
    std::wstring wide;
    struct _stat64 st;
    if (!wide_path(path, &wide) || _wstat64(wide.c_str(), &st) != 0) return -1;
    if (st.st_mtime < 0 || st.st_mtime > INT32_MAX) return -1;
    return static_cast<int32_t>(st.st_mtime);
}

// The Windows search delivers no entries: paths are looked up as they are.
FindHandle find_first_at(const ListedEntry*, const char* pattern, FindRecord* record, bool lean,
                         const ReadAheadRule*) {
    return lean ? find_first_lean(pattern, record) : find_first(pattern, record);
}

int find_entry_at(const ListedEntry*, const char* path, FindRecord* record) {
    return find_entry(path, record);
}

int32_t stat_mtime_at(const ListedEntry*, const char* path) {
    return stat_mtime(path);
}
