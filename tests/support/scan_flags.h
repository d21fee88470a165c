// The driver's ScanFlags word, as the scan's modules hold it: the hide bits in the report's
// settings, IGNORE_SIG in the check's. Header-only, for the fuzzers too.
#pragma once

#include "check/check_file.h"
#include "output/report.h"

inline void set_scan_flags(ScanFlags flags) {
    report_options.hide = flags & HIDE_MASK;
    check_options.ignore_sig = (flags & IGNORE_SIG) != 0;
}

// set_scan_flags for the life of the scope; what was set before comes back after.
class ScanFlagsScope {
  public:
    explicit ScanFlagsScope(ScanFlags flags)
        : hide_(report_options.hide), ignore_sig_(check_options.ignore_sig) {
        set_scan_flags(flags);
    }
    ~ScanFlagsScope() {
        report_options.hide = hide_;
        check_options.ignore_sig = ignore_sig_;
    }
    ScanFlagsScope(const ScanFlagsScope&) = delete;
    ScanFlagsScope& operator=(const ScanFlagsScope&) = delete;

  private:
    ScanFlags hide_;
    bool ignore_sig_;
};
