// --carve on a plain file: the programs inside it, each reported under FILE@0xOFFSET after the
// file's own line.
#pragma once

#include "platform/platform.h"

// Searches the open file `handle`, reported as `path`, and reports what its candidates gave.
void carve_file(FileHandle handle, const char* path);
