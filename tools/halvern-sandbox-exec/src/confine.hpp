#pragma once

// Isolating and confining a command as its plan says.
#include <expected>
#include <string>
#include <vector>

#include "confinement_plan.hpp"
#include "error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_sandbox_exec {

// Confines the command as `plan` says, for Landlock ABI `abi`, and runs it, staying as the
// relay that the caller sees (see PidNamespace): private mount, IPC and (for a disabled
// network) network namespaces, the plan's mounts, the launch's own /dev/shm and terminals, a
// PID namespace with its own /proc, no new privileges, no capabilities, the Landlock ruleset,
// the system-call filter and, with supervised calls, their supervisor (a thread of the init).
// Returns only when nothing was started. `guard_keeper`, when given, is the socket to the process
// outside the launch that holds the guard's group until every process of the launch is killed.
ExecError confine_and_run(ConfinementPlan plan, int abi, const std::vector<std::string>& command,
                          halvern_sys::UniqueFd guard_keeper = {});

// Drops every capability of the calling thread alone, with no new privileges for it: for the
// relay's threads that read what the command opened.
bool drop_thread_privileges();

// Replaces this process with the command, looked up in PATH as execvp does. Returns only when
// that fails.
ExecError exec_command(const std::vector<std::string>& command);

}  // namespace halvern_sandbox_exec
