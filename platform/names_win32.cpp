#include "platform/names_win32.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

constexpr char CUT_MARK[] = "<...>";
constexpr uint32_t MAX_CODE_POINT = 0x10FFFF;

bool forbidden_in_names(wchar_t c) {
    return c < 0x20 || c == 0x7F || (c < 0x80 && std::strchr("\\/:*?\"<>|", c) != nullptr);
}

// The ANSI bytes of `n` UTF-16 units, or false when they do not come back unchanged.
bool to_ansi(const wchar_t* w, int n, std::string* out) {
    // The UTF-8 code page takes neither flag (a system may run with it as its ANSI one).
    const bool utf8 = GetACP() == CP_UTF8;
    BOOL lossy = FALSE;
    int len = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, w, n, nullptr, 0,
                                  nullptr, utf8 ? nullptr : &lossy);
    if (len <= 0 || lossy) return false;
    out->resize(len);
    WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, w, n, out->data(), len, nullptr,
                        utf8 ? nullptr : &lossy);
    if (lossy) return false;
    std::wstring back(n + 1, L'\0');
    int m = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, out->data(), len, back.data(), n + 1);
    return m == n && std::wmemcmp(back.data(), w, n) == 0;
}

void append_escape(uint32_t code_point, std::string* out) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(code_point));
    *out += buf;
}

// Appends code units to the wide form; false for one past Unicode.
bool append_code_point(uint32_t c, std::wstring* out) {
    if (c > MAX_CODE_POINT) return false;
    if (c < 0x10000) {
        *out += static_cast<wchar_t>(c);
    } else {
        c -= 0x10000;
        *out += static_cast<wchar_t>(0xD800 + (c >> 10));
        *out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    }
    return true;
}

bool append_ansi(const char* s, size_t n, std::wstring* out) {
    if (n == 0) return true;
    int len = MultiByteToWideChar(CP_ACP, 0, s, static_cast<int>(n), nullptr, 0);
    if (len <= 0) return false;
    size_t at = out->size();
    out->resize(at + len);
    MultiByteToWideChar(CP_ACP, 0, s, static_cast<int>(n), out->data() + at, len);
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads "<U+XXXX>" at `p`; on success *code_point is its value and *end the byte after '>'.
bool read_escape(const char* p, uint32_t* code_point, const char** end) {
    if (p[0] != '<' || (p[1] != 'U' && p[1] != 'u') || p[2] != '+') return false;
    uint32_t value = 0;
    int digits = 0;
    const char* q = p + 3;
    for (; digits < 6 && hex_value(*q) >= 0; ++q, ++digits) value = value * 16 + hex_value(*q);
    if (digits < 4 || *q != '>') return false;
    *code_point = value;
    *end = q + 1;
    return true;
}

}  // namespace

void narrow_name(const wchar_t* name, char* out, size_t size) {
    size_t units = std::wcslen(name);
    std::string narrow;
    bool plain = true;
    for (size_t i = 0; i < units && plain; ++i) plain = !forbidden_in_names(name[i]);
    // Most names come back whole; only the others are taken character by character.
    if (!plain || !to_ansi(name, static_cast<int>(units), &narrow) || narrow.size() >= size) {
        narrow.clear();
        std::vector<size_t> ends;  // where each character's narrow form ends
        size_t dot_at = std::string::npos;
        std::string piece;
        for (size_t i = 0; i < units;) {
            int n = 1;
            if (name[i] >= 0xD800 && name[i] < 0xDC00 && i + 1 < units && name[i + 1] >= 0xDC00 &&
                name[i + 1] < 0xE000)
                n = 2;
            if (name[i] == L'.') dot_at = narrow.size();
            if (!forbidden_in_names(name[i]) && to_ansi(name + i, n, &piece)) {
                narrow += piece;
            } else {
                uint32_t c = n == 1
                                 ? name[i]
                                 : 0x10000 + ((name[i] - 0xD800u) << 10) + (name[i + 1] - 0xDC00u);
                append_escape(c, &narrow);
            }
            ends.push_back(narrow.size());
            i += n;
        }
        if (narrow.size() >= size) {
            // The extension stays, so that "*.exe" still selects the file to be reported.
            std::string tail;
            if (dot_at != std::string::npos && narrow.size() - dot_at <= size / 4)
                tail = narrow.substr(dot_at);
            size_t room = size - sizeof CUT_MARK - tail.size();
            size_t cut = 0;
            for (size_t e : ends)
                if (e <= room) cut = e;
            narrow.resize(cut);
            narrow += CUT_MARK;
            narrow += tail;
        }
    }
    std::memcpy(out, narrow.c_str(), narrow.size() + 1);
}

bool wide_path(const char* path, std::wstring* out) {
    out->clear();
    const char* run = path;
    for (const char* p = path;; ++p) {
        // '<' is no trail byte in any double-byte ANSI code page: a byte scan finds escapes.
        if (*p != '\0' && *p != '<') continue;
        if (!append_ansi(run, p - run, out)) break;
        if (*p == '\0') {
            if (out->size() < MAX_PATH) return true;
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        uint32_t c;
        const char* end;
        if (!read_escape(p, &c, &end) || !append_code_point(c, out)) break;
        run = end;
        p = end - 1;
    }
    SetLastError(ERROR_INVALID_NAME);
    return false;
}
