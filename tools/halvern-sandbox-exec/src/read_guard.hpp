#pragma once

// The guard that refuses opens of names under the profile's deny globs.
#include <expected>

#include "confinement_plan.hpp"
#include "error.hpp"

namespace halvern_sandbox_exec {

// Watches the opens on every mount a read-denying glob of `plan` reaches (fanotify permission
// events, so a name the host makes during the launch is covered as much as one that existed
// at launch and was hidden) and starts the thread that refuses those of a denied name.
// Needs the relay's privileges, the launch's mounts in place, and threads still possible
// (before the PID namespace); `processes` is a /proc in which the thread can name itself.
// True when every read-denying glob and every denied path in a readable tree is covered, so
// that no open of a denied name escapes judgement; false otherwise (and when no guard runs).
std::expected<bool, ExecError> start_read_guard(const ConfinementPlan& plan, int processes);

}  // namespace halvern_sandbox_exec
