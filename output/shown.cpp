/*
 * Replaces control bytes one for one, so the appended length equals that of the input.
 */
#include "output/shown.h"

void append_shown(std::string& out, std::string_view text) {
    for (unsigned char c : text) out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
}

std::string shown(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    append_shown(s, text);
    return s;
}
