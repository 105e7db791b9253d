#pragma once

// The search for a command's program, worked out before the command's process exists: that
// process borrows the helper's memory until it executes the program, so it may only walk a list
// made for it.
#include <span>
#include <string>
#include <vector>

namespace halvern_macos_helper {

// The files to execute, in order, as the C library's execvp would try them for `program` under
// the environment `environment` ("NAME=VALUE" entries): the program itself when its name holds
// a slash; otherwise each entry of the environment's first PATH (or "/bin:/usr/bin" without one)
// joined with the name, an empty entry giving the bare name. A file that the kernel refuses as
// no executable is run as a script by /bin/sh, so each file has that second form beside it.
// Move-only: the script forms point into the candidates' own names.
struct ProgramSearch {
    ProgramSearch() = default;
    ProgramSearch(ProgramSearch&&) = default;
    ProgramSearch& operator=(ProgramSearch&&) = default;
    ProgramSearch(const ProgramSearch&) = delete;
    ProgramSearch& operator=(const ProgramSearch&) = delete;

    struct Candidate {
        std::string file;
        std::vector<char*> script_argv;  // "/bin/sh", the file, then the command's arguments
    };
    std::vector<Candidate> candidates;
    // The error when nothing can be tried at all (an empty name), else 0.
    int error_without_candidates = 0;
};

// `argv` is the command's argument vector, ending in a null pointer; the script forms point into
// it and into `search` itself, so both must outlive every use.
ProgramSearch search_program(const std::string& program, std::span<char* const> argv,
                             std::span<const std::string> environment);

// In the command's process: executes the first candidate that the kernel accepts. Returns only
// when none was, with the error execvp would have left: the first that is not one of "missing
// here" (ENOENT, ESTALE, ENOTDIR, ENODEV, ETIMEDOUT) or "denied" (EACCES), else EACCES if any
// candidate was denied, else the last error. Makes only execve calls on the prepared data.
int execute_program(const ProgramSearch& search, char* const* argv, char* const* envp);

}  // namespace halvern_macos_helper
