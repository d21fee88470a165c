// The Windows reader children's channel, for the writer. Internal to the sandbox module.
#pragma once

#include <cstddef>

// All `size` bytes on the pipe whose handle is `channel`; false when the other end is gone.
bool send_all(int channel, const char* data, size_t size);
