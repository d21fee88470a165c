// zankuchk: reads the options, then walks each file specification with the per-file check.
#include <cstdio>

#include "analysis/file_check.h"
#include "analysis/report.h"
#include "select/walker.h"

namespace {

constexpr const char* USAGE =
    "ZANKUCHK [-IgnoreSig] [-Hide Flags] File(s) [PrmptOnErr]\n"
    "Hide Options:\n"
    "C  Cannot Open\n"
    "R  Read Error\n"
    "U  Unrecognized Format\n"
    "V  Viral Code not Identified\n";

constexpr const char* BANNER =
    "WIN32:ZANKU Virus Detection Program\n"
    "Copyright (c) 2026 The zankuchk authors\n"
    "Reads files only; never changes them.\n"
    "\n";

// Clearing bit 0x20 folds ASCII letters and leaves a terminator at 0.
int folded(char c) {
    return static_cast<unsigned char>(c) & ~0x20;
}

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

}  // namespace

int main(int argc, char** argv) {
    int next = 1;
    // The last argument is never an option, so a lone "-x" is a specification.
    while (argc - next >= 2 && argv[next][0] == '-') {
        int letter = folded(argv[next][1]);
        if (letter == 'I')
            scan_flags |= IGNORE_SIG | HIDE_NOT_IDENTIFIED | HIDE_UNRECOGNIZED | HIDE_READ_ERROR;
        if (letter == 'H') scan_flags |= hide_bits(argv[++next]);
        ++next;
    }
    if (next >= argc) {
        std::fputs(USAGE, stdout);
        return EXIT_BAD_COMMAND;
    }
    std::fputs(BANNER, stdout);
#ifdef _WIN32
    // Wildcards reach us unexpanded: the first argument left is the one specification.
    walk_spec(argv[next], WALK_SKIP_DIRS, check_file);
#else
    // The shell has expanded any wildcards already: every argument left is a specification.
    for (; next < argc; ++next) walk_spec(argv[next], WALK_SKIP_DIRS, check_file);
#endif
    return EXIT_WALKED;
}
