/*
 * Forks a child whose output goes to two temporary files, waits for it to end, then reads both
 * back into the Outcome.
 */
#ifndef _WIN32
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

std::string slurp(FILE* f) {
    // The child wrote through a duplicate of this descriptor, which shares its file offset, so
    // reading must first return to the start.
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
    std::fclose(f);
    return s;
}

}  // namespace

Outcome run_program(const std::vector<std::string>& argv, const std::string& cwd) {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        char* no_env[] = {nullptr};
        execve(args[0], args.data(), no_env);
        // Reached only when execve fails; _exit leaves the stdio buffers copied from the parent
        // unflushed.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {slurp(out), slurp(err), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}
#endif
