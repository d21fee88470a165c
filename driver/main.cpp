// zankuchk: reads the options, then walks each file specification with the per-file check.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/check_file.h"
#ifdef ZANKU_IMAGES
#include "check/disk_image_check.h"
#include "disk_image/disk_image_scan.h"
#endif
#ifdef ZANKU_ARCHIVES
#include "check/archive_check.h"
#endif
#if defined(ZANKU_ARCHIVES) || defined(ZANKU_IMAGES)
#include "check/readers.h"
#endif
#include "driver/options.h"
#include "output/buffer.h"
#include "output/diagnostic.h"
#include "output/exit_status.h"
#include "output/report.h"
#include "output/shown.h"
#include "output/summary.h"
#include "output/tally.h"
#include "platform/host.h"
#include "scheduler/scheduler.h"
#include "select/pattern.h"
#include "select/walker.h"

#ifndef ZANKU_VERSION
#error "ZANKU_VERSION comes from the CMake project"
#endif

namespace {

constexpr const char* BANNER =
    "WIN32:ZANKU Virus Detection Program\n"
    "Copyright (c) 2026 The zankuchk authors\n"
    "Reads files only; never changes them.\n"
    "\n";

constexpr bool WINDOWS_NAMES = HOST_SYNTAX == PathSyntax::WINDOWS;

bool names_nothing(const char* path) {
    return path_names_nothing(path);
}

// --max-stdin-bytes.
uint64_t max_stdin_bytes = 0;

// Standard input or a named pipe that is not checked: a diagnostic, and --status 2.
void note_not_read(const char* path, const std::string& why) {
    ++scan_tally.not_read;
    report_diagnostic("not_read", "path", path, path, why + ": not checked");
}

#ifndef _WIN32
bool wait_for_input(const void* checks, int fd) {
    return static_cast<const Scheduler*>(checks)->wait_readable(fd);
}

// Reads `fd` (standard input, or the named pipe `path`) to its end into an unlinked file and
// checks that file under `path`, in its turn like any other; the lines of the files before
// it go out while it is read.
void scan_stream(Scheduler& checks, const char* path, int fd) {
    const std::string what = std::strcmp(path, "-") == 0 ? "standard input" : "the named pipe";
    const KeptStream k = keep_stream(fd, max_stdin_bytes, wait_for_input, &checks);
    switch (k.end) {
        case KeptEnd::STOPPED:
            return;
        case KeptEnd::TOO_LARGE:
            note_not_read(path, what + " holds more than --max-stdin-bytes (" +
                                    std::to_string(max_stdin_bytes) + " bytes)");
            return;
        case KeptEnd::READ_FAILED:
            note_not_read(path, "cannot read " + what + ": " + std::strerror(k.error));
            return;
        case KeptEnd::KEEP_FAILED:
            note_not_read(path, "cannot keep the bytes of " + what + " in " + STREAM_KEEP_DIR +
                                    ": " + std::strerror(k.error));
            return;
        case KeptEnd::KEPT:
            break;
    }
    // Handed over as an entry held open, never a listing's: the check takes a descriptor of
    // its own of it, so this one closes at once.
    static uint64_t streams = 0;
    bool refused = false;
    const ListedEntry held{k.fd, "", LISTED_HELD, &refused, uint64_t{1} << 63 | ++streams, nullptr};
    checks.file(path, &held);
    file_close(k.fd);
}
#endif

// Standard input, for the specification "-".
void scan_stdin(Scheduler& checks) {
#ifdef _WIN32
    (void)checks;
    note_not_read("-",
                  "standard input is not read in this build (write it to a file and name "
                  "that)");
#else
    scan_stream(checks, "-", list_open("-"));
#endif
}

// Hands the files a specification selects to the scheduler, counting them. A named pipe
// named itself (a start path, not an entry a walk met) is read.
class Selection final : public WalkUser {
  public:
    explicit Selection(Scheduler& checks) : checks_(checks) {}
    WalkStep file(const char* path, const ListedEntry* listed) override {
        ++files;
#ifndef _WIN32
        if (listed == nullptr && names_fifo(path)) {
            const int fd = fifo_open(path);
            if (fd < 0) {
                note_not_read(path,
                              std::string("cannot open the named pipe: ") + std::strerror(errno));
            } else {
                scan_stream(checks_, path, fd);
                file_close(fd);
            }
            return checks_.stopped() ? WalkStep::STOP : WalkStep::ENTER;
        }
#endif
        return checks_.file(path, listed);
    }
    uint64_t files = 0;

  private:
    Scheduler& checks_;
};

// Counts a start path or listed name that names nothing, and says so; `err` tells why.
void note_not_found(const char* key, const char* name, int err, const char* hint = nullptr) {
    ++scan_tally.not_found;
    report_diagnostic("not_found", key, name, name, std::strerror(err), hint ? hint : "");
}

// A name checked as a file or walked as a directory, never matched as a pattern.
void scan_name(Scheduler& checks, const char* name, const char* key = "name") {
#ifdef ZANKU_IMAGES
    if (check_options.disk_images && check_block_device(name)) return;
#endif
    if (names_nothing(name)) note_not_found(key, name, errno);
    Selection named(checks);
    walk_name(name, WALK_SKIP_DIRS, named);
}

// What to write instead of a specification that holds a double star followed by a
// separator: here the double star spans whole levels, and the separator wants one more, so
// 'depth/**/*.exe' matches no file that 'depth/***.exe' would. Empty when there is none.
std::string double_star_advice(std::string_view spec) {
    std::string better;
    bool changed = false;
    for (size_t i = 0; i < spec.size(); ++i) {
        better += spec[i];
        if (spec[i] == '*' && i > 0 && spec[i - 1] == '*' && i + 1 < spec.size() &&
            is_separator(spec[i + 1])) {
            ++i;  // the separator after the stars
            changed = true;
        }
    }
    return changed ? better : std::string();
}

// What to write instead of an exclude that matched nothing and is written as an ignore file
// would have it, or empty: the double star as for a specification; a leading separator is
// the root here, not the top of the scan, unless the root holds its first level.
std::string exclude_advice(std::string_view pattern) {
    const std::string better = double_star_advice(pattern);
    if (!better.empty()) return "a double star spans whole levels here: write '" + better + "'";
    constexpr const char* SEPARATORS = WINDOWS_NAMES ? "\\/" : "/";
    std::string_view rest = pattern;
    while (rest.size() > 1 && is_separator(rest.back())) rest.remove_suffix(1);
    const std::string_view trailing = pattern.substr(rest.size());
    if (rest.size() > 1 && is_separator(rest[0])) {
        const std::string first(rest.substr(0, rest.find_first_of(SEPARATORS, 1)));
        if (first.find_first_of("*?") == std::string::npos && !names_nothing(first.c_str()))
            return std::string();
        rest.remove_prefix(1);
        const bool by_path = rest.find_first_of(SEPARATORS) != std::string_view::npos;
        return "a leading '" + std::string(pattern.substr(0, 1)) +
               "' is the root of the file system here: write '" + (by_path ? "**" : "") +
               std::string(rest) + std::string(trailing.substr(0, 1)) + "' for any level";
    }
    if (!trailing.empty())
        return "a trailing '" + std::string(trailing.substr(0, 1)) +
               "' holds for directories only: write '" + std::string(rest) + "' for files too";
    return std::string();
}

// A --files-from name. A list written on Windows ends its lines in a carriage return too: a
// name that ends in one and names nothing is taken without it (a file whose name does end in
// one is still found).
void scan_listed_name(Scheduler& checks, std::string& name) {
    if (!WINDOWS_NAMES && name.size() > 1 && name.back() == '\r' && names_nothing(name.c_str()))
        name.pop_back();
    scan_name(checks, name.c_str());
}

void scan_spec(Scheduler& checks, const char* spec) {
    if (std::strcmp(spec, "-") == 0) {
        scan_stdin(checks);
        return;
    }
#ifdef ZANKU_IMAGES
    if (check_options.disk_images && check_block_device(spec)) return;
#endif
    std::optional<std::string> prefix = split_fixed_prefix(spec);
    // The shell hands over names it expanded: one the pattern rules would refuse (a control
    // byte, a path too long to compile) is taken as the name it is, rather than ending the
    // scan with "Bad Format" ahead of the names after it. No Windows shell expands names.
    if (!WINDOWS_NAMES) {
        bool refused =
            !prefix || !compile_pattern(prefix->empty() ? "./" + std::string(spec) : spec, 0);
        FindRecord record;
        if (refused && find_entry(spec, &record) >= 0) {
            scan_name(checks, spec, "specification");
            return;
        }
    }
    const bool missing = prefix && names_nothing(prefix->empty() ? "." : prefix->c_str());
    if (missing) note_not_found("specification", spec, errno, spec_hint(spec));
    Selection selected(checks);
    const uint64_t excluded = walk_settings.excludes.walk_hits();
    const WalkResult result = walk_spec(spec, WALK_SKIP_DIRS, selected);
    // The walk ran and met no trouble, but nothing matched (nor was passed over as asked).
    if (!missing && result == WalkResult::DONE && selected.files == 0 &&
        walk_settings.excludes.walk_hits() == excluded && !checks.stopped()) {
        std::string why = "selected no file";
        const std::string better = double_star_advice(spec);
        if (!better.empty())
            why += " (a double star spans whole levels here: write '" + better + "')";
        report_diagnostic("no_file_selected", "specification", spec, spec, why);
    }
}

// Reads the names of a --files-from list one at a time, as they come: each read takes what
// has arrived, so that a name from a live producer is checked as soon as its end is there.
class NameList {
  public:
    // `first` holds the bytes the open read; `checks` writes the lines of pending files while
    // the list waits.
    NameList(const Scheduler& checks, int fd, char end, const std::string& first)
        : checks_(checks), fd_(fd), end_(end) {
        len_ = first.size();
        std::memcpy(buf_, first.data(), len_);
    }
    // The next non-empty name; false at the end of the list, on a read error, or once the
    // scan was asked to stop.
    bool next(std::string* name) {
        name->clear();
        for (;;) {
            if (at_ == len_) {
                const long got = fill();
                at_ = 0;
                len_ = got > 0 ? static_cast<size_t>(got) : 0;
                if (got <= 0) return got == 0 && !name->empty();
            }
            const char* start = buf_ + at_;
            const void* hit = std::memchr(start, end_, len_ - at_);
            size_t n =
                hit ? static_cast<size_t>(static_cast<const char*>(hit) - start) : len_ - at_;
            name->append(start, n);
            at_ += hit ? n + 1 : n;
            if (!hit) continue;
            // No Windows name holds a carriage return; a list written there ends lines in one.
            if (WINDOWS_NAMES && !name->empty() && name->back() == '\r') name->pop_back();
            if (!name->empty()) return true;
        }
    }
    // The error that ended the list, or 0.
    int error() const { return error_; }

  private:
    // Bytes read, 0 at the end, -1 on an error or a stop.
    long fill() {
        for (;;) {
            // The lines of the names checked so far go out before the read waits.
            if (!checks_.wait_readable(fd_)) return -1;
            const long got = list_read(fd_, buf_, sizeof buf_);
            if (got >= 0) return got;
            // An interrupted read is no failure: read on, unless the signal stops the scan.
            if (errno == EINTR) {
                if (checks_.stopped()) return -1;
                continue;
            }
            error_ = errno;
            return -1;
        }
    }

    const Scheduler& checks_;
    int fd_;
    char end_;
    int error_ = 0;
    char buf_[1 << 16];
    size_t at_ = 0, len_ = 0;
};

int use_error(const std::string& what) {
    std::fprintf(stderr, "zankuchk: %s\n", what.c_str());
    return EXIT_BAD_COMMAND;
}

// The --files-from list, opened and read once to see that it can be: an unreadable list is
// an error of use, found before the banner. Its descriptor, or -1; `first` gets what the read
// took.
int open_list(const char* name, std::string* first, std::string* error) {
    const int fd = list_open(name);
    char b[1 << 12];
    long got = -1;
    if (fd >= 0) {
        do {
            got = list_read(fd, b, sizeof b);
        } while (got < 0 && errno == EINTR);
    }
    if (got < 0) {
        const char* reason = std::strerror(errno);
        *error = "--files-from: cannot read '" + shown(name) + "': " + reason;
        return -1;
    }
    first->assign(b, static_cast<size_t>(got));
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!parse_command_line(argc, argv, &o, &error)) return use_error(error);
#if defined(_WIN32) && (defined(ZANKU_ARCHIVES) || defined(ZANKU_IMAGES))
    // A reader child: the program started again by the scan, with its command line; it reads
    // the container it is handed and ends, in readers_start.
    if (sandbox_reader_child()) {
        check_options = o.check;
        readers_start(1);
        return EXIT_BAD_COMMAND;
    }
#endif
    if (o.report.messages)
        for (const Hint& h : o.hints) report_diagnostic_line(h.what, h.why);
#ifdef ZANKU_IMAGES
    // Before the banner and before any thread or reader child starts.
    if (o.check.disk_images) {
        if (const char* why = disk_image_load()) return use_error(std::string("--images: ") + why);
    }
#endif
    if (o.help) {
        report_text(help_text().c_str());
        return EXIT_WALKED;
    }
    if (o.version) {
        report_text("zankuchk " ZANKU_VERSION "\n");
        return EXIT_WALKED;
    }
    int list = -1;
    std::string first;
    if (o.files_from && (list = open_list(o.files_from, &first, &error)) < 0)
        return use_error(error);
    if (o.specs.empty() && list < 0) {
        report_text(USAGE);
        return EXIT_BAD_COMMAND;
    }

    // The report's file, made once the command line is known to be used.
    if (o.output) {
        FileStat st;
        const int fd = output_create(o.output, o.force, &st);
        if (fd < 0) {
            const int err = errno;
            return use_error("--output: cannot create '" + shown(o.output) +
                             "': " + std::strerror(err) +
                             (err != EEXIST ? ""
                              : o.force     ? " (not a regular file, which --force never replaces)"
                                            : " (--force replaces it)"));
        }
        if (st.has_inode) {
            o.check.skip_output = true;
            o.check.output_device = st.device;
            o.check.output_inode = st.inode;
        }
        if (!output_as_stdout(fd))
            return use_error(std::string("--output: ") + std::strerror(errno));
    }
    // For the JSON header, before the settings are handed on.
    const std::string options = options_in_effect(o, Scheduler::jobs_for(o.jobs));
    // Each module's settings, once, before the first walk.
    o.report.progress = o.report.progress && stderr_is_terminal();
    report_options = o.report;
    check_options = o.check;
    // A large file's carving search is shared among as many threads as the scan has jobs.
    check_options.carve.threads = static_cast<unsigned>(Scheduler::jobs_for(o.jobs));
    walk_settings = std::move(o.walk);
    // Paths inside disk images are held against the excludes too.
    if (!walk_settings.excludes.empty()) check_options.excludes = &walk_settings.excludes;
    find_settings = o.find;
    max_stdin_bytes = o.max_stdin_bytes;
#if defined(ZANKU_ARCHIVES) || defined(ZANKU_IMAGES)
    // Before any worker starts: the container readers' spawner is forked from this thread
    // alone, the disk image module already mapped. A disk image is shared among a child for
    // each job.
    if (check_options.archives || check_options.disk_images)
        readers_start(Scheduler::jobs_for(o.jobs));
#endif

    auto start = std::chrono::steady_clock::now();
    if (!o.quiet && report_options.format == ReportFormat::TEXT) report_text(BANNER);
    report_header(
        ScanRun{ZANKU_VERSION, std::vector<const char*>(argv, argv + argc), host_name(), options});
    Scheduler checks(o.jobs);
    // Every specification in turn: on Linux the shell's expansion of one, on Windows each one
    // as given.
    for (size_t i = 0; i < o.specs.size() && !checks.stopped(); ++i) scan_spec(checks, o.specs[i]);
    if (list >= 0 && !checks.stopped()) {
        NameList names(checks, list, o.null_separated ? '\0' : '\n', first);
        for (std::string name; !checks.stopped() && names.next(&name);)
            scan_listed_name(checks, name);
        if (names.error() != 0) {
            std::fprintf(stderr, "zankuchk: --files-from: %s\n", std::strerror(names.error()));
            ++scan_tally.not_found;
        }
    }
    // Stopped by a signal: ended as the signal would have ended it, after the lines of the
    // checks that ended and the names of those that did not (the stop rule, scheduler.cpp).
    if (int sig = checks.finish()) end_by_signal(sig);
    for (size_t i = 0; i < walk_settings.excludes.size(); ++i) {
        if (walk_settings.excludes.hits(i) != 0) continue;
        const ExcludePattern& p = walk_settings.excludes.pattern(i);
        report_diagnostic("exclude_unused", "exclude", p.pattern, "--exclude '" + p.pattern + "'",
                          "matched nothing", exclude_advice(p.pattern));
    }
#if defined(ZANKU_ARCHIVES) || defined(ZANKU_IMAGES)
    if (check_options.archives || check_options.disk_images) readers_finish();
#endif
    report_end(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
               o.summary, check_options.archives, check_options.disk_images);
    return scan_exit_status();
}
