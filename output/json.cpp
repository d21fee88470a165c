/*
 * Builds the pieces of a JSON line by appending to a string the caller owns. append_json_count and
 * append_json_time begin with a comma and append_json_path does not, so callers place commas
 * accordingly. A path goes through valid_utf8 first, which walks the bytes one sequence at a time,
 * and the outcome picks escaped text or base64. Keys are copied unescaped, so they must be plain
 * text with no quotes or backslashes.
 */
#include "output/json.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Whether [p, end) begins with a well-formed UTF-8 sequence; its length in *len.
bool utf8_sequence(const unsigned char* p, const unsigned char* end, size_t* len) {
    // Reads p[0] at once, so the caller must make sure p is before end; on false *len is left as
    // it was.
    unsigned char c = p[0];
    size_t n;
    uint32_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
        *len = 1;
        return true;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        return false;
    }
    // Has to come before the reads of p[1] and beyond: a sequence cut off by the end of the text
    // is refused here, not read past.
    if (static_cast<size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return false;
    *len = n;
    return true;
}

void append_base64(std::string& out, std::string_view s) {
    static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += DIGITS[v >> 18];
        out += DIGITS[(v >> 12) & 63];
        out += DIGITS[(v >> 6) & 63];
        out += DIGITS[v & 63];
    }
    // One or two bytes are left, filled up with zero bits and '='. For "M" (0x4D), v is 0x4D0000,
    // the digits are 19 and 16, and the output is "TQ==".
    if (i < n) {
        uint32_t v = p[i] << 16;
        if (i + 1 < n) v |= p[i + 1] << 8;
        out += DIGITS[v >> 18];
        out += DIGITS[(v >> 12) & 63];
        out += i + 1 < n ? DIGITS[(v >> 6) & 63] : '=';
        out += '=';
    }
}

}  // namespace

bool valid_utf8(std::string_view s) {
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    auto end = p + s.size();
    for (size_t len = 0; p < end; p += len)
        if (!utf8_sequence(p, end, &len)) return false;
    return true;
}

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char u[8];
                    std::snprintf(u, sizeof u, "\\u%04x", c);
                    out += u;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_base64_string(std::string& out, std::string_view s) {
    out += '"';
    append_base64(out, s);
    out += '"';
}

void append_json_path(std::string& out, std::string_view key, std::string_view bytes) {
    out += '"';
    out += key;
    if (valid_utf8(bytes)) {
        out += "\":";
        append_json_string(out, bytes);
    } else {
        out += "_bytes\":";
        append_base64_string(out, bytes);
    }
}

void append_json_count(std::string& out, const char* key, uint64_t n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ",\"%s\":%" PRIu64, key, n);
    out += buf;
}

namespace {

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    // Day 0 moves to 0000-03-01, so that the leap day ends the year. For z = 0, 719468 gives era
    // 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1 and year 369 + 1600 + 1 =
    // 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

}  // namespace

void append_json_time(std::string& out, const char* key, int64_t seconds, uint32_t nanoseconds) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a step down: -1 gives days 0 and
    // rest -1, corrected to day -1 and 86399, which is 1969-12-31T23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    char buf[96];
    int n = std::snprintf(buf, sizeof buf, ",\"%s\":\"%04" PRId64 "-%02u-%02uT%02u:%02u:%02u", key,
                          y, m, d, static_cast<unsigned>(rest / 3600),
                          static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60));
    // snprintf returns the length it wanted, which can exceed buf; without this test the size left
    // would wrap around.
    if (nanoseconds != 0 && n > 0 && static_cast<size_t>(n) < sizeof buf)
        n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%09u",
                           nanoseconds % 1000000000u);
    out += buf;
    out += "Z\"";
}
