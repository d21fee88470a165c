#include "disk_image/bfio.h"

#include <cstdio>

namespace {

struct Source {
    DiskImageReadFn read;
    void* handle;
    uint64_t base;
    uint64_t size;
    uint64_t at = 0;
};

Source* source(intptr_t* io) {
    return reinterpret_cast<Source*>(io);
}

int free_source(intptr_t** io, libbfio_error_t**) {
    delete source(*io);
    *io = nullptr;
    return 1;
}

int clone_source(intptr_t** to, intptr_t* from, libbfio_error_t**) {
    *to = reinterpret_cast<intptr_t*>(new Source(*source(from)));
    return 1;
}

int opened(intptr_t*, int access, libbfio_error_t**) {
    return (access & LIBBFIO_ACCESS_FLAG_WRITE) != 0 ? -1 : 1;
}

int closed(intptr_t*, libbfio_error_t**) {
    return 0;
}

ssize_t read_source(intptr_t* io, uint8_t* buffer, size_t count, libbfio_error_t**) {
    Source& s = *source(io);
    if (s.at >= s.size) return 0;
    if (count > s.size - s.at) count = static_cast<size_t>(s.size - s.at);
    const int64_t got = s.read(s.handle, s.base + s.at, buffer, count);
    if (got < 0) return -1;
    s.at += static_cast<uint64_t>(got);
    return static_cast<ssize_t>(got);
}

ssize_t refuse_write(intptr_t*, const uint8_t*, size_t, libbfio_error_t**) {
    return -1;
}

off64_t seek_source(intptr_t* io, off64_t offset, int whence, libbfio_error_t**) {
    Source& s = *source(io);
    const int64_t from = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<int64_t>(s.at)
                         : whence == SEEK_END ? static_cast<int64_t>(s.size)
                                              : -1;
    if (from < 0 || (offset < 0 && -offset > from)) return -1;
    s.at = static_cast<uint64_t>(from + offset);
    return static_cast<off64_t>(s.at);
}

int64_t image_read(void* img, uint64_t offset, void* buffer, size_t count) {
    const ssize_t got =
        tsk_img_read(static_cast<TSK_IMG_INFO*>(img), static_cast<TSK_OFF_T>(offset),
                     static_cast<char*>(buffer), count);
    if (got < 0) tsk_error_reset();
    return got;
}

int yes(intptr_t*, libbfio_error_t**) {
    return 1;
}

int size_of(intptr_t* io, size64_t* size, libbfio_error_t**) {
    *size = source(io)->size;
    return 1;
}

}  // namespace

libbfio_handle_t* bfio_over(DiskImageReadFn read, void* handle, uint64_t base, uint64_t size) {
    Source* s = new Source{read, handle, base, size};
    libbfio_handle_t* h = nullptr;
    libbfio_error_t* error = nullptr;
    if (libbfio_handle_initialize(
            &h, reinterpret_cast<intptr_t*>(s), free_source, clone_source, opened, closed,
            read_source, refuse_write, seek_source, yes, yes, size_of,
            LIBBFIO_FLAG_IO_HANDLE_MANAGED | LIBBFIO_FLAG_IO_HANDLE_CLONE_BY_FUNCTION,
            &error) != 1) {
        libbfio_error_free(&error);
        delete s;
        return nullptr;
    }
    return h;
}

libbfio_handle_t* bfio_over_image(TSK_IMG_INFO* img, uint64_t base, uint64_t size) {
    return bfio_over(image_read, img, base, size);
}

std::string one_line(const char* text, const char* otherwise) {
    std::string s = text;
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s.empty() ? otherwise : s;
}
