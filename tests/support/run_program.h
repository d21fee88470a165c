// Runs a program the way the end-to-end tests need it: no standard input, an empty
// environment, standard output and standard error captured. POSIX only.
#pragma once

#include <string>
#include <vector>

struct Outcome {
    std::string out;
    std::string err;
    int status;  // the exit status, or -1 when the program did not exit
};

// Runs argv[0] (a path) with `argv` in directory `cwd` (empty: the current one).
Outcome run_program(const std::vector<std::string>& argv, const std::string& cwd = "");
