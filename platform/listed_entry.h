// Between the two halves of the Linux host layer: the directory search tells the file calls
// which entry it delivered last, so that file_open can open it by name in its directory.
#pragma once

// True when `path` names the entry that the directory search delivered last, as the listing's
// directory followed by the entry's name. Then *dir_fd is the listed directory and *name the
// entry's name, both valid until the next call of the directory search, and *regular tells
// whether the listing saw a regular file there.
bool listed_entry(const char* path, int* dir_fd, const char** name, bool* regular);
