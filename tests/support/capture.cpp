/*
 * Redirects descriptor 1 to a temporary file while the file check runs under the given flags, then
 * reads the bytes back for comparison with a separately spelled report line.
 */
#include "tests/support/capture.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "check/check_file.h"
#include "tests/support/scan_flags.h"

std::string capture_stdout(const std::function<void()>& fn) {
    // Text buffered before the switch has to reach the real output first, or it would be flushed
    // into the capture.
    fflush(stdout);
    FILE* tmp = tmpfile();
    if (!tmp) throw std::runtime_error("tmpfile failed");
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    fn();
    // Output still buffered belongs to the capture, so it is flushed before descriptor 1 is put
    // back.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    fclose(tmp);
    return out;
}

std::string check(const std::string& path, ScanFlags flags) {
    ScanFlagsScope scope(flags);
    return capture_stdout([&] { check_file(path.c_str()); });
}

std::string expected_line(Verdict verdict, const std::string& path) {
    std::string shown;
    // The unsigned type keeps bytes from 0x80 up, such as UTF-8 ones, from comparing as negative
    // and becoming '?'.
    for (unsigned char c : path) shown += (c < 0x20 || c == 0x7F) ? '?' : char(c);
    switch (verdict) {
        case NO_VERDICT:
            return "";
        case CANNOT_OPEN:
            return "Cannot Open \"" + shown + "\"\n";
        case READ_ERROR:
            return "Read Error on \"" + shown + "\"\n";
        case UNRECOGNIZED_FORMAT:
            return "\"" + shown + "\"  Unrecognized Format\n";
        case NOT_IDENTIFIED:
            return "Cannot Fix \"" + shown + "\"  Viral Code Not Identified\n";
        case INFECTED:
            return "\"" + shown + "\"  Infected\n";
        case ALREADY_DISINFECTED:
            return "\"" + shown + "\"  Already Disinfected\n";
    }
    throw std::logic_error("no such verdict");
}
