/*
 * Turns a Record into a length-prefixed frame, and a frame's payload back into a Record. Appending
 * measures the whole payload before it touches the output, so a refusal leaves no partial frame.
 * Decoding copies no text: the strings stay in the caller's buffer, which must outlive their use.
 */
#include "sandbox/record.h"

#include <cstring>

#include "platform/byte_order.h"

namespace {

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get_u32(const char* p) {
    return load_le32(reinterpret_cast<const uint8_t*>(p));
}

void put_string(std::string& out, const char* s) {
    const size_t n = std::strlen(s);
    put_u32(out, static_cast<uint32_t>(n));
    out.append(s, n);
    out += '\0';
}

// Reads a (length, bytes, 0) field at *at; false when it does not fit or is not a C string.
bool get_string(const char* data, size_t size, size_t* at, const char** s) {
    if (size - *at < 4) return false;
    const uint32_t n = get_u32(data + *at);
    *at += 4;
    // The first test keeps the second subtraction from wrapping; the 1 is the terminator's byte.
    if (n > size - *at || size - *at - n < 1) return false;
    const char* p = data + *at;
    if (p[n] != '\0' || std::memchr(p, '\0', n) != nullptr) return false;
    *s = p;
    *at += n + 1;
    return true;
}

}  // namespace

bool record_append(std::string& out, const Record& r) {
    if (r.name_count < 0 || r.name_count > RECORD_MAX_NAMES) return false;
    // The fixed fields plus detail: with no names and an empty detail, 12 bytes.
    size_t payload = 1 + 1 + 4 + 1 + 4 + std::strlen(r.detail) + 1;
    for (int i = 0; i < r.name_count; ++i) payload += 4 + std::strlen(r.names[i]) + 1;
    if (payload > RECORD_MAX) return false;
    put_u32(out, static_cast<uint32_t>(payload));
    out += static_cast<char>(r.type);
    out += static_cast<char>(r.flag);
    put_u32(out, static_cast<uint32_t>(r.code));
    out += static_cast<char>(r.name_count);
    for (int i = 0; i < r.name_count; ++i) put_string(out, r.names[i]);
    put_string(out, r.detail);
    return true;
}

bool record_decode(const char* data, size_t size, Record* r) {
    // Seven bytes hold type, flag, code and name count, so the fixed offsets below stay in range.
    if (size > RECORD_MAX || size < 7) return false;
    r->type = static_cast<uint8_t>(data[0]);
    r->flag = static_cast<uint8_t>(data[1]);
    r->code = static_cast<int32_t>(get_u32(data + 2));
    // Unsigned, or a byte of 200 could turn negative and pass the limit.
    const int count = static_cast<unsigned char>(data[6]);
    if (count > RECORD_MAX_NAMES) return false;
    r->name_count = count;
    size_t at = 7;
    for (int i = 0; i < count; ++i)
        if (!get_string(data, size, &at, &r->names[i])) return false;
    if (!get_string(data, size, &at, &r->detail)) return false;
    // Bytes left after detail fail the frame, with *r already filled.
    return at == size;
}
