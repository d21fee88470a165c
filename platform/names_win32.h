// Between the scanner's narrow paths and the system's wide names on Windows. The scanner works
// in bytes of the ANSI code page; a listed name holds whatever Unicode the file system allows.
// A character that the ANSI code page cannot carry both ways, or that no Windows name may hold
// (a control, \ / : * ? " < > |), stands in the narrow form as "<U+" four to six hex digits
// ">", a surrogate pair as one code point. '<' cannot be part of a Windows name, so the form
// reads back without doubt, and it shows no quote, newline or wildcard.
#pragma once

#include <cstddef>
#include <string>

// The narrow form of a listed name, written NUL-terminated into `out` of `size` bytes. A name
// whose narrow form does not fit is cut after a whole character and "<...>" put there, before
// the extension (kept when short); no path reads back from that mark, so the entry is
// reported but never opened under another's name.
void narrow_name(const wchar_t* name, char* out, size_t size);

// The wide form of a narrow path or listing pattern. False, with the last error
// ERROR_INVALID_NAME, when a '<' starts no escape of the form above, and with
// ERROR_FILENAME_EXCED_RANGE past MAX_PATH - 1 units: the A calls' limit, which Windows keeps
// for the W calls too unless long paths are enabled, and which Wine does not keep.
bool wide_path(const char* path, std::wstring* out);
