#pragma once

// Isolating and confining a command as its plan says.
#include <expected>
#include <string>
#include <vector>

#include "confinement_plan.hpp"
#include "error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_sandbox_exec {

// The steps taken before the PID namespace, which its processes inherit: the private mount
// namespace and the plan's mounts, and the network namespace. An error leaves the process to
// report and exit without running anything.
std::expected<void, ExecError> isolate(const ConfinementPlan& plan);

// Confines this process, PID 1 of the launch's own PID namespace, as `plan` says, for good: the
// namespace's own /proc, no new privileges, every capability dropped, the Landlock ruleset for
// ABI `abi`, and the system-call filter. Nothing can be undone after it returns. With supervised
// names, returns the filter's notification listener (else an empty descriptor).
std::expected<halvern_sys::UniqueFd, ExecError> confine(const ConfinementPlan& plan, int abi);

// Confines the calling thread alone as `confine` does, but for /proc and the filter: the same
// Landlock rules, no new privileges, no capabilities. The supervisor of created names works so,
// doing nothing the command could not do itself.
std::expected<void, ExecError> confine_thread(const ConfinementPlan& plan, int abi);

// Replaces this process with the command, looked up in PATH as execvp does. Returns only when
// that fails.
ExecError exec_command(const std::vector<std::string>& command);

}  // namespace halvern_sandbox_exec
