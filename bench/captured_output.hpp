#pragma once

// Running a benchmark's command and keeping what it prints.
#include <sys/wait.h>

#include <optional>
#include <string>
#include <vector>

#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"

namespace halvern_bench {

// Runs `arguments` in `directory` with a plain environment; its standard output, or nothing
// when it cannot start or does not exit 0.
inline std::optional<std::string> captured_output(const std::vector<std::string>& arguments,
                                                  const std::string& directory) {
    auto out = halvern_sys::make_pipe();
    if (!out) {
        return std::nullopt;
    }
    halvern_sys::SpawnRequest request;
    request.program = arguments.front();
    request.arguments = arguments;
    request.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    request.working_directory = directory;
    request.standard_streams = {-1, out->write.get(), 2};
    const auto pid = halvern_sys::spawn(request);
    out->write.reset();
    if (!pid) {
        return std::nullopt;
    }
    std::string text = halvern_sys::read_to_end(out->read.get()).value_or("");
    const auto status = halvern_sys::wait_for_child(*pid);
    if (!status || !*status || !WIFEXITED(**status) || WEXITSTATUS(**status) != 0) {
        return std::nullopt;
    }
    return text;
}

}  // namespace halvern_bench
