#pragma once

#include <sys/types.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "halvern_sys/io_error.hpp"

namespace halvern_sys {

// What a child started with `spawn` gets. The child holds exactly the descriptors named in
// `standard_streams` as 0, 1 and 2 and
// nothing above 2, whatever the parent has open, so no descriptor leaks into a command.
struct SpawnRequest {
    std::string program;                   // an absolute path; never looked up in PATH
    std::vector<std::string> arguments;    // argument 0 first
    std::vector<std::string> environment;  // exactly this environment, "NAME=VALUE" each
    // Parent descriptors that become the child's 0, 1 and 2; -1 gives /dev/null.
    std::array<int, 3> standard_streams{-1, -1, -1};
    std::optional<std::string> working_directory;
    // Start the child in a process group of its own, so a signal to the group reaches what it
    // starts and nothing of ours.
    bool own_process_group = false;
};

// Starts `request.program` with posix_spawn: default signal dispositions, an empty signal mask,
// and every descriptor above 2 closed. The host never forks, so a multi-threaded host cannot
// deadlock in a child on a lock another thread held.
std::expected<pid_t, IoError> spawn(const SpawnRequest& request);

// waitpid that is not ended by a signal. `options` as for waitpid; none (0) when the child has
// not ended under WNOHANG.
std::expected<std::optional<int>, IoError> wait_for_child(pid_t pid, int options = 0);

}  // namespace halvern_sys
