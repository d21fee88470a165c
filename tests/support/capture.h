// Runs the file check on real files and returns what it printed, and the lines it should
// print.
#pragma once

#include <functional>
#include <string>

#include "output/report.h"

// Everything `fn` writes to standard output, exactly.
std::string capture_stdout(const std::function<void()>& fn);

// check_file(path) under the driver's word `flags`, its output; the settings are restored
// afterwards.
std::string check(const std::string& path, ScanFlags flags = 0);

// The report line for `verdict` on `path` as the user sees it, control bytes shown as '?';
// empty for NO_VERDICT (no line). Spelled here rather than taken from the product, so that a
// fault in the product's own texts shows.
std::string expected_line(Verdict verdict, const std::string& path);
