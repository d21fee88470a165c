// The whole per-file check on arbitrary file contents: the bytes go to a temporary file and
// check_file examines it, so every path of the image reader, the section map and the tracer
// can be reached. Its standard output is captured and must be one report line or nothing,
// the same whatever an earlier file left in the record, the same as the plain reference's
// verdict (tests/analysis/reference_check.h) and as the check of the bytes in memory (also with
// the views held to a block or two), within the work bound image_file.h states for the views'
// cap (tests/analysis/work_bound.h: linear while the blocks fit it, bounded by the steps past
// it), and -IgnoreSig may change only which lines are shown. The anchor search is also compared
// with a plain loop over the bytes, and the carving search's work with its bound.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/image_file.h"
#include "analysis/marker.h"
#include "carve/carve.h"
#include "check/check_file.h"
#include "output/report.h"
#include "tests/analysis/reference_check.h"
#include "tests/analysis/work_bound.h"
#include "tests/support/scan_flags.h"

namespace {

std::string file_path;
int output_fd = -1;

// A failed requirement names its line, so that a finding says which promise it broke.
void require(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "check_file_fuzzer.cpp:%d: requirement failed\n", line);
    std::abort();
}

// Files left behind by fuzzer processes that were ended without cleaning up.
void remove_stale(const char* dir) {
    const std::string prefix = "zanku-fuzz-";
    std::error_code ec;
    for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const int pid = std::atoi(name.c_str() + prefix.size());
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove(e.path(), ec);
    }
}

// One record for every run, as a walker would keep it.
ImageFile& record() {
    static ImageFile f;
    return f;
}

std::string run_check(ScanFlags flags, uint8_t stale) {
    // What an earlier file could have left behind.
    ImageFile& f = record();
    std::memset(f.window, stale, sizeof f.window);
    std::memset(f.sections.data(), stale, sizeof f.sections);
    f.section_count = static_cast<int16_t>(stale == 0 ? 0 : MAX_SECTIONS);

    std::fflush(stdout);
    require(ftruncate(output_fd, 0) == 0 && lseek(output_fd, 0, SEEK_SET) == 0);
    set_scan_flags(flags);
    require(check_file(f, file_path.c_str()) == 0);
    std::fflush(stdout);
    const off_t n = lseek(output_fd, 0, SEEK_CUR);
    std::string out(static_cast<size_t>(n), '\0');
    require(pread(output_fd, out.data(), out.size(), 0) == n);
    return out;
}

uint32_t naive_find(const uint8_t* data, size_t size, uint32_t from, uint32_t value) {
    for (size_t i = from; i + 4 <= size; ++i)
        if (load_le32(data + i) == value) return static_cast<uint32_t>(i);
    return 0;
}

// The anchor search on the same bytes, against a plain loop: for the anchor and for a value
// the file holds (so that hits are common), from offsets the input picks.
void check_find_dword(const uint8_t* data, size_t size) {
    OpenStatus status;
    const FileHandle handle = file_open(file_path.c_str(), &status);
    require(handle >= 0);
    ImageFile& image_file = record();
    image_begin(image_file, ByteSource{SOURCE_FILE, handle, nullptr, uint32_t(size)});
    const uint32_t pick = size >= 8 ? load_le32(data + size - 8) : 0;
    const uint32_t values[] = {ANCHOR_DWORD, size >= 4 ? load_le32(data + pick % (size - 3)) : 0};
    for (uint32_t value : values) {
        for (uint32_t from : {0u, size ? pick % static_cast<uint32_t>(size) : 0u}) {
            std::memset(image_file.window, 0xFF, sizeof image_file.window);
            const uint32_t want = naive_find(data, size, from, value);
            require(find_dword(image_file, from, value) == want);
            // The next hit, as the anchor search and the second search ask for it.
            if (want != 0)
                require(find_dword(image_file, want + 1, value) ==
                        naive_find(data, size, want + 1, value));
        }
    }
    file_close(handle);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : P_tmpdir;
    remove_stale(dir);
    file_path = std::string(dir) + "/zanku-fuzz-" + std::to_string(getpid()) + ".exe";
    // Standard output goes to a memory file that each run reads back.
    output_fd = memfd_create("check_file_output", 0);
    require(output_fd >= 0);
    std::fflush(stdout);
    require(dup2(output_fd, STDOUT_FILENO) == STDOUT_FILENO);
    std::atexit([] { unlink(file_path.c_str()); });
    return 0;
}

int32_t read_memory(void* context, uint64_t offset, void* buffer, uint32_t count) {
    const std::vector<uint8_t>& b = *static_cast<const std::vector<uint8_t>*>(context);
    if (offset >= b.size()) return 0;
    const size_t n = std::min<uint64_t>(count, b.size() - offset);
    std::memcpy(buffer, b.data() + offset, n);
    return static_cast<int32_t>(n);
}

// The bytes as a region to carve, in chunks of 4 KiB so that small inputs reach the budget:
// the candidates those of a plain loop, found in order, the bytes read within carve.h's bound
// (the checks as loaded included), a mapped one only where it found the viral code.
void check_carving(const std::vector<uint8_t>& bytes) {
    // 16 KiB: enough for a fixture program as loaded (sections at their RVAs).
    for (const uint64_t max_size : {uint64_t{8192}, uint64_t{16384}})
        for (bool ignore_sig : {false, true}) {
            CarveOptions o;
            o.chunk = 4096;
            o.max_size = max_size;
            o.ignore_sig = ignore_sig;
            const CarveInput in{read_memory, const_cast<std::vector<uint8_t>*>(&bytes),
                                bytes.size()};
            const CarveResult r = carve_region(in, o);
            require(r.bytes_read <= carve_bytes_bound(bytes.size(), o));
            const std::vector<uint64_t> plain =
                carve_candidates_plain(bytes.data(), bytes.size(), ignore_sig);
            require(r.candidates == plain.size());
            require(r.not_programs + r.not_checked <= r.candidates);
            uint64_t last = 0;
            for (const CarvedProgram& c : r.found) {
                require(c.offset > last &&
                        std::binary_search(plain.begin(), plain.end(), c.offset));
                require(c.length <= o.max_size && c.offset + c.length <= bytes.size());
                require(!c.mapped || c.verdict == INFECTED || c.verdict == ALREADY_DISINFECTED);
                last = c.offset;
            }
        }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = open(file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    require(fd >= 0);
    require(write(fd, data, size) == static_cast<ssize_t>(size));
    close(fd);

    const std::string& p = file_path;
    const std::string infected = "\"" + p + "\"  Infected\n";
    const std::string disinfected = "\"" + p + "\"  Already Disinfected\n";
    const std::string lines[] = {
        "",
        infected,
        disinfected,
        "Read Error on \"" + p + "\"\n",
        "\"" + p + "\"  Unrecognized Format\n",
        "Cannot Fix \"" + p + "\"  Viral Code Not Identified\n",
    };

    const std::string plain = run_check(0, 0x00);
    // Whatever the bytes, the work stays within the bound image_file.h states.
    require(work_bound::holds(record().work, size));
    bool known = false;
    for (const std::string& line : lines) known |= plain == line;
    require(known);
    require(run_check(0, 0xFF) == plain);

    // The plain reference, and the same bytes from memory, give the same verdict.
    const std::vector<uint8_t> bytes(data, data + size);
    set_scan_flags(0);
    const Verdict want = reference::check_bytes(bytes);
    const std::string by_verdict[] = {lines[0], "",       lines[3],   lines[4],
                                      lines[5], infected, disinfected};
    require(plain == by_verdict[want]);
    ImageFile& f = record();
    require(examine_source(f, ByteSource{SOURCE_MEMORY, -1, data, uint32_t(size)},
                           examine_options()) == want);
    require(work_bound::holds(f.work, size));
    // Held to one or two blocks of views, as a file past the cap is held to VIEW_BLOCKS_HELD:
    // the same verdict, the reloads within the bound for that cap.
    f.view_cap = 1 + (size & 1);
    const bool capped_agrees =
        examine_source(f, ByteSource{SOURCE_MEMORY, -1, data, uint32_t(size)}, examine_options()) ==
            want &&
        work_bound::holds(f.work, size, f.view_cap);
    f.view_cap = VIEW_BLOCKS_HELD;
    require(capped_agrees);

    const bool marked = size >= 64 && data[0x1C] == 0xEE && data[0x1D] == 0x7C &&
                        data[0x1E] == 0x43 && data[0x1F] == 0x18;
    if (!marked) require(plain.empty());

    // -IgnoreSig examines unmarked files too and hides every line but the two verdicts on
    // viral code; a marked file gets the same verdict either way.
    const std::string ignoring =
        run_check(IGNORE_SIG | HIDE_NOT_IDENTIFIED | HIDE_UNRECOGNIZED | HIDE_READ_ERROR, 0xFF);
    require(ignoring.empty() || ignoring == infected || ignoring == disinfected);
    if (marked) require(ignoring == (plain == infected || plain == disinfected ? plain : ""));
    if (size < 64) require(ignoring.empty());

    check_find_dword(data, size);
    check_carving(bytes);
    return 0;
}
