// The reader children of the scan (sandbox/sandbox.h): one spawner for every kind of
// container the build reads, started once with the check's options, each child reading
// archives and disk images alike.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "sandbox/sandbox.h"

// The sandbox's kind number of each kind of container.
inline constexpr int READER_KIND_ARCHIVE = 1;
inline constexpr int READER_KIND_DISK_IMAGE = 2;

// One kind of container the build reads in reader children: a row of the reader table.
struct ReaderKind {
    int kind;  // READER_KIND_*
    // Whether this scan reads the kind (--archives, --images).
    bool (*wanted)();
    // In the child: reads the container fds[0], its other parts after it, as the job's
    // argument says, writing its records through `out`.
    void (*read)(const int* fds, int count, std::string_view argument, SandboxWriter& out);
    // In a child that reads one container alone, before its filter goes on; null for none.
    void (*open)(const int* fds, int count, std::string_view argument);
    // In every child before its filter goes on; null for nothing.
    void (*prepare)();
    // The address space a child may take for the kind beyond its own at the start; 0: no
    // limit.
    uint64_t (*memory)();
    // In the scanning process, once the spawner runs: from now on the kind is read in
    // children, by a scan of `jobs` jobs.
    void (*sandboxed)(int jobs);
};

// The rows, each beside its check.
extern const ReaderKind ARCHIVE_READER;     // check/archive_check.cpp
extern const ReaderKind DISK_IMAGE_READER;  // check/disk_image_job.cpp

// A job's argument: its kind's own parameters (a struct of plain fields, as the child is this
// same program), then the kind's text.
template <class Parameters>
std::string reader_argument(const Parameters& p, std::string_view text = {}) {
    static_assert(std::is_trivially_copyable_v<Parameters>);
    std::string a(sizeof p, '\0');
    std::memcpy(a.data(), &p, sizeof p);
    a += text;
    return a;
}

// The parameters and the text of an argument; false when it is too short to hold them.
template <class Parameters>
bool reader_parameters(std::string_view argument, Parameters* p, std::string_view* text = nullptr) {
    static_assert(std::is_trivially_copyable_v<Parameters>);
    if (argument.size() < sizeof *p) return false;
    std::memcpy(p, argument.data(), sizeof *p);
    if (text) *text = argument.substr(sizeof *p);
    return true;
}

// Starts the spawner with check_options as they are (--archives, --images) for a scan of
// `jobs` jobs; from then on every archive and disk image is read in a child. To be called
// while the process has no other thread, after the disk image module is loaded, so that every
// child has it mapped already; should it fail, each container gets its reader's failure line.
// readers_finish ends them all.
void readers_start(int jobs);
void readers_finish();
