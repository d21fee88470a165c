// The child's end of a container's reading, on either host: its frames go out on the channel
// with the host's own write (spawner.cpp on Linux, sandbox_win32.cpp on Windows).
#include <string>

#include "sandbox/record.h"
#include "sandbox/sandbox.h"
#ifdef _WIN32
#include "sandbox/sandbox_win32.h"
#else
#include "sandbox/spawner.h"
#endif

bool SandboxWriter::at(uint64_t position, bool held) {
    const std::string p = std::to_string(position);
    Record r;
    r.type = RECORD_AT;
    r.detail = p.c_str();
    return held ? hold(r) : send(r);
}

bool SandboxWriter::hold(const Record& r) {
    return record_append(held_, r);
}

bool SandboxWriter::send(const Record& r) {
    frame_.clear();
    frame_.swap(held_);
    if (!record_append(frame_, r)) return false;
#ifndef _WIN32
    // What the child has read so far rides on each frame: its time limit follows it.
    progress_append(frame_);
#endif
    return send_all(channel_, frame_.data(), frame_.size());
}
