// Runs the file check on real files and returns what it printed.
#pragma once

#include <functional>
#include <string>

#include "analysis/report.h"

// Everything `fn` writes to standard output, exactly.
std::string capture_stdout(const std::function<void()>& fn);

// check_file(path) under `flags`, its output; scan_flags is restored afterwards.
std::string check(const std::string& path, ScanFlags flags = 0);
