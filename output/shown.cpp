#include "output/shown.h"

void append_shown(std::string& out, std::string_view text) {
    // One append, then the control bytes replaced in place: a stop notice is made for every
    // file a single thread checks.
    const size_t from = out.size();
    out.append(text);
    for (size_t i = from; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7F) out[i] = '?';
    }
}

std::string shown(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    append_shown(s, text);
    return s;
}
