#pragma once

#include <expected>
#include <string>
#include <vector>

#include "confinement_plan.hpp"
#include "error.hpp"

namespace halvern_sandbox_exec {

// Confines this process as `plan` says, for good: the private mount namespace and its mounts,
// the network namespace, no new privileges, every capability dropped, the Landlock ruleset for
// ABI `abi`, the system-call filter, and no descriptor above 2. Nothing can be undone after it
// returns; an error leaves the process to report and exit without running anything.
std::expected<void, ExecError> confine(const ConfinementPlan& plan, int abi);

// Replaces this process with the command, looked up in PATH as execvp does. Returns only when
// that fails.
ExecError exec_command(const std::vector<std::string>& command);

}  // namespace halvern_sandbox_exec
