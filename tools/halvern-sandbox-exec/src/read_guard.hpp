#pragma once

// The guard that refuses opens of names under the profile's deny globs.
#include <sys/types.h>

#include <expected>

#include "confinement_plan.hpp"
#include "error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_sandbox_exec {

// Watches the opens on every mount a read-denying glob of `plan` reaches (fanotify permission
// events, so a name the host makes during the launch is covered as much as one that existed
// at launch and was hidden) and starts the thread that refuses those of a denied name.
// Needs the relay's privileges, the launch's mounts in place, and threads still possible
// (before the PID namespace); `processes` is a /proc in which the thread can name itself.
// The names are judged by `plan.names`, aliases and all, and every mount through which an alias
// shows a watched name is marked too. The guard's fanotify group (-1 when no guard runs): the
// kernel lets every open the guard holds through once its last descriptor closes, so it must be
// held by a process that outlives every process of the command (hand_group_to_keeper).
std::expected<int, ExecError> start_read_guard(const ConfinementPlan& plan, int processes);

// Lets every open of `process` (the launch's init, as this process's PID namespace names it)
// through unjudged: the init opens nothing once the command runs but through its supervisor,
// which opens only names it has judged by the same rules.
void let_guard_through(pid_t process);

// Sends `group` to the keeper at the other end of `keeper` and waits for its word that it holds
// it; refused when the keeper does not take it. Without a guard or a keeper (a stand-in run on
// its own, outside any job), nothing is sent, and the group lives only as long as this process.
std::expected<void, ExecError> hand_group_to_keeper(halvern_sys::UniqueFd keeper, int group);

}  // namespace halvern_sandbox_exec
