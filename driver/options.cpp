#include "driver/options.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output/json.h"
#include "output/shown.h"
#include "select/walker.h"

// Shown by itself when the command line names nothing to check, and also the opening of help_text.
const char* const USAGE =
    "ZANKUCHK [-IgnoreSig] [-Hide Flags] File(s) [PrmptOnErr]\n"
    "Hide Options:\n"
    "C  Cannot Open\n"
    "R  Read Error\n"
    "U  Unrecognized Format\n"
    "V  Viral Code not Identified\n";

namespace {

// Clearing bit 0x20 folds ASCII letters and leaves a terminator at 0.
int folded(char c) {
    // The cast keeps a byte above 0x7F from turning negative where char is signed, so the result
    // lies between 0 and 0xDF.
    return static_cast<unsigned char>(c) & ~0x20;
}

// Letters may come in either case, in any order and more than once, since each only sets its bit:
// "cR" gives HIDE_CANNOT_OPEN and HIDE_READ_ERROR. Other characters are passed over without an
// error.
ScanFlags hide_bits(const char* letters) {
    ScanFlags bits = 0;
    for (const char* p = letters; *p; ++p) {
        switch (folded(*p)) {
            case 'C':
                bits |= HIDE_CANNOT_OPEN;
                break;
            case 'R':
                bits |= HIDE_READ_ERROR;
                break;
            case 'U':
                bits |= HIDE_UNRECOGNIZED;
                break;
            case 'V':
                bits |= HIDE_NOT_IDENTIFIED;
                break;
            default:
                break;
        }
    }
    return bits;
}

// A value from the command line as an error message shows it.
std::string quoted(std::string_view value) {
    return '\'' + shown(value) + '\'';
}

// The archive options: their values, and where the build has no archive reader, the error.
#ifdef ZANKU_ARCHIVES
constexpr bool ARCHIVES_BUILT = true;
#else
constexpr bool ARCHIVES_BUILT = false;
#endif
#ifdef ZANKU_IMAGES
constexpr bool IMAGES_BUILT = true;
#else
constexpr bool IMAGES_BUILT = false;
#endif
const char* const NOT_BUILT = "not in this build";
#ifdef _WIN32
const char* const IMAGES_HELP =
    "also check the files in raw disk images (NTFS, FAT, exFAT, ext, HFS+),\n"
    "reported as DISK-IMAGE//p1/DIR/FILE; E01, VMDK, VHD, VHDX, qcow2, LVM and XFS\n"
    "are not read by this build; LUKS, BitLocker and APFS are named, not opened";
#else
const char* const IMAGES_HELP =
    "also check the files in disk images (raw, E01, VMDK, VHD, VHDX, qcow2; LVM;\n"
    "NTFS, FAT, exFAT, ext, HFS+, XFS), reported as DISK-IMAGE//p1/DIR/FILE; LUKS,\n"
    "BitLocker and APFS are named, not opened";
#endif
#ifdef _WIN32
// The Windows walk lists on its own thread: no listers there.
const char* const JOBS_HELP =
    "check up to N files at once (1 to 256; default: a worker for each processor\n"
    "this process may run on, 3 to 16); the output is the same for every N";
#else
const char* const JOBS_HELP =
    "check up to N files at once (1 to 256; default: a worker for each processor\n"
    "this process may run on, 3 to 16, and listers); the output is the same for every N";
#endif

// A count, or with `sizes` a number of bytes with an optional K, M or G (binary); at least 1
// and at most `max`. The reason it cannot be used, or empty.
std::string read_limit(const char* text, bool sizes, uint64_t max, uint64_t* value) {
    // `*value` is written only once every test has passed, so a refused text leaves the caller's
    // default as it was.
    uint64_t n = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tested before the multiplication, which would wrap silently. For 18446744073709551615
        // the last digit is 5 and n is 1844674407370955161, exactly the bound, so it passes; with
        // a last digit of 6 the bound is one lower and the text is refused.
        if (n > (UINT64_MAX - digit) / 10) return quoted(text) + " is too large";
        n = n * 10 + digit;
    }
    // No digit was read: this catches an empty text, a sign and a leading space.
    if (p == text) return quoted(text) + (sizes ? " is not a size" : " is not a count");
    // Only a single character after the digits is tried as a unit. "10KB" skips this block and is
    // refused below as not a size, as is any unit when a plain count is wanted.
    if (sizes && *p != '\0' && p[1] == '\0') {
        const int shift = folded(*p) == 'K'   ? 10
                          : folded(*p) == 'M' ? 20
                          : folded(*p) == 'G' ? 30
                                              : 0;
        if (shift == 0) return quoted(text) + " is not a size (bytes, or K, M or G after them)";
        // The shift must not push bits out at the top: with G the largest n is 17179869183. An
        // accepted "64M" becomes 64 << 20, or 67108864.
        if (n > (UINT64_MAX >> shift)) return quoted(text) + " is too large";
        n <<= shift;
        ++p;
    }
    if (*p != '\0') return quoted(text) + (sizes ? " is not a size" : " is not a count");
    if (n == 0) return "must be at least 1";
    // Held against the value after the unit is applied: "4G" for --max-member-size is 4294967296,
    // one more than UINT32_MAX, and is refused.
    if (n > max) return "must be at most " + std::to_string(max);
    *value = n;
    return std::string();
}
// Small enough for the cast to int in --jobs. The help text of that option spells the number out,
// so the two must change together.
constexpr int MAX_JOBS = 256;

// Applies one long option; the reason of an error of use, empty when it was accepted.
using Apply = std::string (*)(Options& o, const char* value);

struct LongOption {
    // Without the two dashes, as find_long compares it.
    const char* name;
    const char* value_name;  // null: the option takes no value
    Apply apply;
    const char* help;
    bool built = true;              // false: an error of use in this build, and left out of --help
    bool archive_limit = false;     // needs --archives, and an archive reader in the build
    bool disk_image_limit = false;  // needs --images, and the disk image reader in the build
};

#ifdef _WIN32
constexpr bool ONE_FILE_SYSTEM_BUILT = false;
constexpr bool STREAMS_BUILT = false;  // standard input is not read there
#else
constexpr bool ONE_FILE_SYSTEM_BUILT = true;
constexpr bool STREAMS_BUILT = true;
#endif

// clang-format off
const LongOption LONG_OPTIONS[] = {
    {"files-from", "FILE", [](Options& o, const char* v) {
         o.files_from = v;
         return std::string();
     }, "also check the names listed in FILE (- for standard input), each\n"
        "taken literally"},
    {"max-stdin-bytes", "N", [](Options& o, const char* v) {
#ifdef _WIN32
         (void)o;
         (void)v;
         return std::string(NOT_BUILT);
#else
         return read_limit(v, true, UINT64_MAX, &o.max_stdin_bytes);
#endif
     }, "the bytes of standard input (the specification -) or of a named pipe kept to be\n"
        "checked (bytes, or K, M, G; default 4G); past them it is not checked", STREAMS_BUILT},
    {"null", nullptr, [](Options& o, const char*) {
         o.null_separated = true;
         return std::string();
     }, "names in the --files-from list end in a NUL byte, not a newline"},
    {"exclude", "PATTERN", [](Options& o, const char* v) {
         std::optional<ExcludePattern> p = compile_exclude(v);
         if (!p) return quoted(v) + " cannot be used as a pattern";
         o.walk.excludes.add(std::move(*p));
         return std::string();
     }, "pass over files and directories that match PATTERN: its own name, or with a\n"
        "separator its path as reported (repeatable)"},
    {"one-file-system", nullptr, [](Options& o, const char*) {
#ifdef _WIN32
         (void)o;
         return std::string("not available in this build");
#else
         o.find.same_device = true;
         return std::string();
#endif
     }, "do not enter a directory on another file system than its start path", ONE_FILE_SYSTEM_BUILT},
    {"format", "json|text", [](Options& o, const char* v) {
         if (std::strcmp(v, "json") == 0) o.report.format = ReportFormat::JSON;
         else if (std::strcmp(v, "text") == 0) o.report.format = ReportFormat::TEXT;
         else return quoted(v) + " is neither json nor text";
         return std::string();
     }, "json: one JSON object a line, no banner, a summary object last"},
    {"output", "FILE", [](Options& o, const char* v) {
         if (*v == '\0') return std::string("needs a file name");
         o.output = v;
         return std::string();
     }, "write what would go to standard output (the banner, the report, the summary)\n"
        "to FILE, a new file of mode 0600; FILE itself is not checked"},
    {"force", nullptr, [](Options& o, const char*) {
         o.force = true;
         return std::string();
     }, "--output replaces a file FILE that exists"},
    {"summary", nullptr, [](Options& o, const char*) {
         o.summary = true;
         return std::string();
     }, "after the scan, the counts and the seconds taken"},
    {"quiet", nullptr, [](Options& o, const char*) {
         o.quiet = true;
         return std::string();
     }, "no banner"},
    {"no-messages", nullptr, [](Options& o, const char*) {
         o.report.messages = false;
         return std::string();
     }, "no diagnostic lines on standard error (names that name nothing,\n"
        "specifications that select nothing, why a specification is a Bad Format,\n"
        "excludes that match nothing); errors of use and failed writes still show"},
    {"progress", nullptr, [](Options& o, const char*) {
         o.report.progress = true;
         return std::string();
     }, "a progress line on standard error while it is a terminal"},
    {"jobs", "N", [](Options& o, const char* v) {
         uint64_t n = 0;
         if (!read_limit(v, false, MAX_JOBS, &n).empty())
             return quoted(v) + " is not a number from 1 to " + std::to_string(MAX_JOBS);
         o.jobs = static_cast<int>(n);
         return std::string();
     }, JOBS_HELP},
    {"status", nullptr, [](Options& o, const char*) {
         o.report.status = true;
         return std::string();
     }, "exit 1 when the viral code was found, 2 when a file could not be examined"},
    {"archives", nullptr, [](Options& o, const char*) {
         if (!ARCHIVES_BUILT) return std::string(NOT_BUILT);
         o.check.archives = true;
         return std::string();
     }, "also check the members of archives (zip, 7z, RAR, CAB, tar, ISO 9660,\n"
        "gzip, bzip2, xz, zstd), reported as ARCHIVE//MEMBER", ARCHIVES_BUILT},
    {"max-member-size", "N", [](Options& o, const char* v) {
         // A member is examined as a file, whose sizes are below 4 GiB.
         return read_limit(v, true, UINT32_MAX, &o.check.archive_limits.max_member_size);
     }, "the largest member read whole (bytes, or K, M, G; default 64M)", ARCHIVES_BUILT, true},
    {"max-archive-bytes", "N", [](Options& o, const char* v) {
         return read_limit(v, true, UINT64_MAX, &o.check.archive_limits.max_archive_bytes);
     }, "the bytes decompressed from one file, nested archives included (default 1G)", ARCHIVES_BUILT, true},
    {"max-depth", "N", [](Options& o, const char* v) {
         uint64_t n = 0;
         std::string reason = read_limit(v, false, 32, &n);
         if (reason.empty()) o.check.archive_limits.max_depth = static_cast<int>(n);
         return reason;
     }, "archive and disk image levels opened, the file itself being 1 (default 3)",
     ARCHIVES_BUILT || IMAGES_BUILT, true},
    {"max-members", "N", [](Options& o, const char* v) {
         return read_limit(v, false, UINT64_MAX, &o.check.archive_limits.max_members);
     }, "entries read from one file, nested archives included (default 100000)", ARCHIVES_BUILT, true},
    {"carve", nullptr, [](Options& o, const char*) {
         o.check.carve.on = true;
         return std::string();
     }, "also search each plain file for the programs inside it (a raw dump, swap),\n"
        "each reported as FILE@0xOFFSET"},
    {"max-carve-size", "N", [](Options& o, const char* v) {
         // A carved program is examined as a file, whose sizes are below 4 GiB.
         return read_limit(v, true, UINT32_MAX, &o.check.carve.max_size);
     }, "the most bytes checked of one carved program (bytes, or K, M, G; default 64M)"},
    {"images", nullptr, [](Options& o, const char*) {
         if (!IMAGES_BUILT) return std::string(NOT_BUILT);
         o.check.disk_images = true;
         return std::string();
     }, IMAGES_HELP, IMAGES_BUILT},
    {"max-disk-image-entries", "N", [](Options& o, const char* v) {
         return read_limit(v, false, UINT64_MAX, &o.check.disk_image_limits.max_entries);
     }, "directory entries listed in one disk image (default 10000000)", IMAGES_BUILT, false, true},
    {"max-disk-image-depth", "N", [](Options& o, const char* v) {
         uint64_t n = 0;
         std::string reason = read_limit(v, false, 4096, &n);
         if (reason.empty()) o.check.disk_image_limits.max_dir_depth = static_cast<int>(n);
         return reason;
     }, "directory levels entered in a disk image's file system (default 128)", IMAGES_BUILT, false,
     true},
    {"help", nullptr, [](Options& o, const char*) {
         o.help = true;
         return std::string();
     }, "this text"},
    {"version", nullptr, [](Options& o, const char*) {
         o.version = true;
         return std::string();
     }, "the version"},
};
// clang-format on

// The option `name` names: its own, else the one whose name it begins (GNU habit: --stat for
// --status). None with `error` set, naming the candidates when there are several.
const LongOption* find_long(std::string_view name, std::string* error) {
    std::vector<const LongOption*> begun;
    for (const LongOption& o : LONG_OPTIONS) {
        if (name == o.name) return &o;
        if (!name.empty() && std::string_view(o.name).starts_with(name)) begun.push_back(&o);
    }
    if (begun.size() == 1) return begun[0];
    *error = "--" + shown(name) + (begun.empty() ? ": unknown option" : ": ambiguous option (");
    for (size_t i = 0; i < begun.size(); ++i) {
        if (i > 0) *error += i + 1 == begun.size() ? " or " : ", ";
        *error += std::string("--") + begun[i]->name;
    }
    if (!begun.empty()) *error += ')';
    return nullptr;
}

// -Word options that other tools give a meaning: here, as every -Word but -IgnoreSig and
// -Hide, they are taken and have no effect, which the hint says. Matched as typed, so that
// -v (verbose elsewhere) is not told it means --version.
struct WordHint {
    const char* word;
    const char* why;
};
const WordHint WORD_HINTS[] = {
    {"-o", "has no effect (the report goes to standard output: write '> FILE' to keep it)"},
    {"-r", "has no effect (a directory named is walked whole without it)"},
    {"-R", "has no effect (a directory named is walked whole without it)"},
    {"-V", "has no effect (did you mean --version?)"},
    {"-l",
     "has no effect (each report line names its file; -Hide CRUV keeps only the files "
     "with the viral code)"},
};

// The hint for the -Word `arg` that has no effect; `after` is the argument after it, or null.
void word_hint(const char* arg, const char* after, std::vector<Hint>* hints) {
    for (const WordHint& h : WORD_HINTS) {
        if (std::strcmp(arg, h.word) != 0) continue;
        std::string why = h.why;
        // "-o out.txt": the file it was meant for, which is now a specification.
        const size_t file = why.find("FILE");
        if (file != std::string::npos && after && after[0] != '-' && after[0] != '\0')
            why.replace(file, 4, after);
        hints->push_back({arg, why});
        return;
    }
}

// "-h FILE" is -Hide with FILE as its letters, as the report format has it; when they hide
// nothing, a request for help is the likelier meaning.
void hide_hint(const char* arg, const char* letters, std::vector<Hint>* hints) {
    if (std::strcmp(arg, "-h") != 0) return;
    hints->push_back({arg, quoted(letters) + " hides no report (-h is -Hide, whose letters are C, "
                                             "R, U and V; did you mean --help?)"});
}

}  // namespace

namespace {

// Applies the long option `arg` (after "--"), taking its value from argv[*next] where it needs
// one. False with `error` set on an error of use.
bool apply_long(const char* arg, int argc, char** argv, int* next, Options& o, std::string* error) {
    const char* eq = std::strchr(arg, '=');
    std::string_view name(arg + 2, eq ? static_cast<size_t>(eq - arg - 2) : std::strlen(arg + 2));
    const LongOption* lo = find_long(name, error);
    if (lo == nullptr) return false;
    const std::string option = std::string("--") + lo->name;
    const char* value = nullptr;
    if (lo->value_name == nullptr) {
        if (eq) {
            *error = option + ": takes no value";
            return false;
        }
    } else if (eq) {
        value = eq + 1;
    } else if (*next < argc) {
        value = argv[(*next)++];
    } else {
        *error = option + ": needs a value (" + lo->value_name + ")";
        return false;
    }
    if (lo->archive_limit) {
        // --max-depth serves --images as well; the others are the archives' alone.
        const bool depth = std::strcmp(lo->name, "max-depth") == 0;
        if (!ARCHIVES_BUILT && !(depth && IMAGES_BUILT)) {
            *error = option + ": " + NOT_BUILT;
            return false;
        }
        if (!o.archive_limit_given) o.archive_limit_given = lo->name;
        if (!depth && !o.archive_only_limit) o.archive_only_limit = lo->name;
    }
    if (lo->disk_image_limit) {
        if (!IMAGES_BUILT) {
            *error = option + ": " + NOT_BUILT;
            return false;
        }
        if (!o.disk_image_limit_given) o.disk_image_limit_given = lo->name;
    }
    std::string reason = lo->apply(o, value);
    if (!reason.empty()) {
        *error = option + ": " + reason;
        return false;
    }
    return true;
}

// True for a bare "--" as well, so callers look at arg[2] before treating the argument as an
// option.
bool is_long_option(const char* arg) {
    return arg[0] == '-' && arg[1] == '-';
}

}  // namespace

bool parse_command_line(int argc, char** argv, Options* opts, std::string* error) {
    Options& o = *opts;
    ScanFlags flags = 0;  // the report format's word of -IgnoreSig and -Hide
    int next = 1;
    bool ended = false;  // "--" was met: every later argument is a specification
    while (next < argc) {
        const char* arg = argv[next];
        if (is_long_option(arg)) {
            ++next;
            if (arg[2] == '\0') {
                ended = true;
                break;
            }
            if (!apply_long(arg, argc, argv, &next, o, error)) return false;
            continue;
        }
        // The report format's options: the last argument is never one, so a lone "-x" is a
        // specification.
        if (argc - next < 2 || arg[0] != '-') break;
        int letter = folded(arg[1]);
        if (letter == 'I') {
            flags |= IGNORE_SIG | HIDE_NOT_IDENTIFIED | HIDE_UNRECOGNIZED | HIDE_READ_ERROR;
        } else if (letter == 'H') {
            const char* letters = argv[++next];
            const ScanFlags bits = hide_bits(letters);
            if (bits == 0) hide_hint(arg, letters, &o.hints);
            flags |= bits;
        } else {
            word_hint(arg, argv[next + 1], &o.hints);
        }
        ++next;
    }
    // After the first specification a long option is still one, wherever it stands, until
    // "--"; a -Word there is a specification, as it always was.
    while (next < argc) {
        const char* arg = argv[next++];
        if (!ended && is_long_option(arg)) {
            if (arg[2] == '\0') {
                ended = true;
                continue;
            }
            if (!apply_long(arg, argc, argv, &next, o, error)) return false;
            continue;
        }
        o.specs.push_back(arg);
    }
    // The word's bits go to the two modules they are for.
    o.report.hide = flags & HIDE_MASK;
    o.check.ignore_sig = (flags & IGNORE_SIG) != 0;
    if (o.files_from && std::strcmp(o.files_from, "-") == 0) {
        for (const char* spec : o.specs) {
            if (std::strcmp(spec, "-") != 0) continue;
            *error = "--files-from: standard input cannot be both the list and the file '-'";
            return false;
        }
    }
    if (o.force && o.output == nullptr) {
        *error = "--force: needs --output";
        return false;
    }
    if (o.null_separated && o.files_from == nullptr) {
        *error = "--null: needs --files-from";
        return false;
    }
    if (o.archive_limit_given && !o.check.archives &&
        (!o.check.disk_images || o.archive_only_limit)) {
        const char* name = o.check.disk_images ? o.archive_only_limit : o.archive_limit_given;
        *error = std::string("--") + name + ": needs --archives";
        return false;
    }
    if (o.disk_image_limit_given && !o.check.disk_images) {
        *error = std::string("--") + o.disk_image_limit_given + ": needs --images";
        return false;
    }
    return true;
}

const char* spec_hint(std::string_view spec) {
    if (spec == "-h" || spec == "-help") return "did you mean --help?";
    if (spec == "-V" || spec == "-version") return "did you mean --version?";
    return nullptr;
}

namespace {

void add_bool(std::string& out, const char* key, bool value) {
    out += std::string(out.empty() ? "" : ",") + '"' + key + "\":" + (value ? "true" : "false");
}

void add_number(std::string& out, const char* key, uint64_t value) {
    out += std::string(out.empty() ? "" : ",") + '"' + key + "\":" + std::to_string(value);
}

}  // namespace

std::string options_in_effect(const Options& o, int jobs) {
    std::string out;
    std::string hide;
    const std::pair<ScanFlags, char> letters[] = {{HIDE_CANNOT_OPEN, 'C'},
                                                  {HIDE_READ_ERROR, 'R'},
                                                  {HIDE_UNRECOGNIZED, 'U'},
                                                  {HIDE_NOT_IDENTIFIED, 'V'}};
    for (const auto& [bit, letter] : letters)
        if (o.report.hide & bit) hide += letter;
    out = "\"hide\":\"" + hide + '"';
    add_bool(out, "ignore_sig", o.check.ignore_sig);
    add_bool(out, "archives", o.check.archives);
    add_bool(out, "images", o.check.disk_images);
    add_bool(out, "status", o.report.status);
    add_bool(out, "one_file_system", o.find.same_device);
    add_number(out, "jobs", static_cast<uint64_t>(jobs));
    add_number(out, "max_depth", static_cast<uint64_t>(o.check.archive_limits.max_depth));
    if (o.check.archives) {
        add_number(out, "max_member_size", o.check.archive_limits.max_member_size);
        add_number(out, "max_archive_bytes", o.check.archive_limits.max_archive_bytes);
        add_number(out, "max_members", o.check.archive_limits.max_members);
    }
    if (o.check.disk_images) {
        add_number(out, "max_disk_image_entries", o.check.disk_image_limits.max_entries);
        add_number(out, "max_disk_image_depth",
                   static_cast<uint64_t>(o.check.disk_image_limits.max_dir_depth));
    }
    add_number(out, "max_stdin_bytes", o.max_stdin_bytes);
    std::string excludes;
    for (size_t i = 0; i < o.walk.excludes.size(); ++i) {
        if (i > 0) excludes += ',';
        // Written on the command line, so the same bytes as the command line's.
        const std::string& p = o.walk.excludes.pattern(i).pattern;
        if (valid_utf8(p))
            append_json_string(excludes, p);
        else
            append_base64_string(excludes, p);
    }
    out += ",\"exclude\":[" + excludes + ']';
    return out;
}

std::string help_text() {
    std::string s = USAGE;
    s += "\nLong options, anywhere before \"--\":\n";
    for (const LongOption& o : LONG_OPTIONS) {
        if (!o.built) continue;
        std::string head = std::string("  --") + o.name;
        if (o.value_name) head += std::string(" ") + o.value_name;
        s += head;
        std::string_view help = o.help;
        for (bool first = true; !help.empty(); first = false) {
            size_t nl = help.find('\n');
            std::string_view line = help.substr(0, nl);
            size_t column = first ? head.size() : 0;
            // Help starts at column 22. "  --quiet" is 9 long and gets 13 spaces, while "
            // --max-disk-image-entries N" is 28 long and gets the single space that keeps it apart
            // from its text. Later lines have no head and get all 22.
            s += std::string(column < 22 ? 22 - column : 1, ' ');
            s += line;
            s += '\n';
            // The last line has no newline after it; without this test npos + 1 would wrap to 0
            // and the loop would repeat that line forever.
            help = nl == std::string_view::npos ? std::string_view() : help.substr(nl + 1);
        }
    }
    return s;
}
