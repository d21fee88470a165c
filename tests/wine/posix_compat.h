// The few POSIX calls the shared test helpers use that the Windows C run-time lacks; the
// Windows test build includes this ahead of every helper source.
#pragma once

#include <direct.h>
#include <io.h>

#include <cstring>

// Replaces the trailing XXXXXX of `tmpl` and creates that directory; `tmpl` or null.
inline char* mkdtemp(char* tmpl) {
    if (_mktemp_s(tmpl, std::strlen(tmpl) + 1) != 0) return nullptr;
    return _mkdir(tmpl) == 0 ? tmpl : nullptr;
}
