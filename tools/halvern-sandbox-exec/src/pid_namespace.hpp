#pragma once

// Running a command in a PID namespace of its own.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_sandbox_exec {

// Runs the command in a PID namespace of its own, where no process outside the launch can be
// named, signalled, traced, re-limited or read through /proc.
//
// This process stays outside as a relay: it starts a minimal init as PID 1 of the namespace,
// passes every signal it is sent on to it, and ends with the command's own wait status (a death
// by signal is raised again on itself, without a core dump). The init runs `confine` (which
// mounts the namespace's own /proc and confines it for good), starts the command, passes
// signals on to it, reaps the orphans of the namespace, and ends when the command ends, which
// ends every process left in the namespace. The init dies with the relay.
//
// `prepare` runs first, while this process may still make threads.
// When `confine` returns a notification listener, it goes to the relay, which hands it to
// `supervise` with a descriptor of the /proc it saw before the namespace's own was mounted
// (where the command's processes have the ids its notifications give); the command starts once
// `supervise` has returned, and not at all when it fails.
//
// Returns only when nothing was started; a failure in the init is reported by the init and
// seen as its exit status.
using Confine = std::function<std::expected<halvern_sys::UniqueFd, ExecError>()>;
using Supervise = std::function<std::expected<void, ExecError>(halvern_sys::UniqueFd listener,
                                                               halvern_sys::UniqueFd processes)>;
using Prepare = std::function<std::expected<void, ExecError>()>;
ExecError run_in_pid_namespace(const Confine& confine, const Prepare& prepare,
                               const Supervise& supervise, const std::vector<std::string>& command);

}  // namespace halvern_sandbox_exec
