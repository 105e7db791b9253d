// Where a command's program is looked for, and executing it from that list.
#include "program_search.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

namespace halvern_macos_helper {

namespace {

// The C library's default search path (confstr's _CS_PATH) and its script interpreter.
constexpr std::string_view default_path = "/bin:/usr/bin";
constexpr const char* script_shell = "/bin/sh";

std::string_view path_of(std::span<const std::string> environment) {
    constexpr std::string_view prefix = "PATH=";
    for (const std::string& entry : environment) {
        if (std::string_view(entry).starts_with(prefix)) {
            return std::string_view(entry).substr(prefix.size());
        }
    }
    return default_path;
}

std::vector<std::string> files_for(const std::string& program, std::string_view path) {
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    // The C library measures the search path up to PATH_MAX - 1 bytes and passes over any entry
    // at least that long; the empty entry that its scan then meets stands for the current
    // directory, as every empty entry does.
    const std::size_t measured = std::min(path.size(), std::size_t{PATH_MAX - 1}) + 1;
    std::vector<std::string> files;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(':', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end - start >= measured) {
            if (end == path.size()) {
                break;
            }
            start = end;
            continue;
        }
        const std::string_view directory = path.substr(start, end - start);
        files.push_back(directory.empty() ? program : std::string(directory) + "/" + program);
        if (end == path.size()) {
            break;
        }
        start = end + 1;
    }
    return files;
}

// The errors after which the search goes on to the next candidate.
bool missing_here(int error) {
    switch (error) {
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

}  // namespace

ProgramSearch search_program(const std::string& program, std::span<char* const> argv,
                             std::span<const std::string> environment) {
    ProgramSearch search;
    if (program.empty()) {
        search.error_without_candidates = ENOENT;
        return search;
    }
    for (auto& file : files_for(program, path_of(environment))) {
        search.candidates.push_back({std::move(file), {}});
    }
    // Only now that no candidate moves any more may the script forms point at their names.
    for (auto& candidate : search.candidates) {
        auto& script = candidate.script_argv;
        script.push_back(const_cast<char*>(script_shell));
        script.push_back(candidate.file.data());
        // The command's own arguments after its name, and the terminating null pointer.
        for (std::size_t i = 1; i < argv.size(); ++i) {
            script.push_back(argv[i]);
        }
        if (argv.size() <= 1) {
            script.push_back(nullptr);
        }
    }
    return search;
}

int execute_program(const ProgramSearch& search, char* const* argv, char* const* envp) {
    int error = search.error_without_candidates;
    bool denied = false;
    for (const auto& candidate : search.candidates) {
        ::execve(candidate.file.c_str(), argv, envp);
        error = errno;
        if (error == ENOEXEC) {
            ::execve(script_shell, candidate.script_argv.data(), envp);
            error = errno;
        }
        if (error == EACCES) {
            denied = true;
        } else if (!missing_here(error)) {
            return error;
        }
    }
    return denied ? EACCES : error;
}

}  // namespace halvern_macos_helper
