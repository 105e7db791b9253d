#pragma once

// The mounts of a launch's private mount namespace.
#include <expected>
#include <string>
#include <string_view>

#include "confinement_plan.hpp"
#include "error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_sandbox_exec {

// A mount namespace of this thread's own, whose mounts never reach the host's.
std::expected<void, ExecError> enter_mount_namespace();

// The place `path` names, opened once without following any link on the way (nor a /proc
// magic link), so that what the plan checked is what gets mounted or granted; `what` starts
// the error.
std::expected<halvern_sys::UniqueFd, ExecError> open_exactly(const std::string& path,
                                                             std::string_view what);

// The plan's mounts: every mount but the one at /dev refusing devices (nodev), the root
// read-only with the write roots put back, the pins, the hidden and read-only paths, and the
// kernel's interfaces read-only where a write root holds them. A pin or a hidden or read-only
// path whose name is gone by now is left out; the result tells whether every mount that holds a
// hidden path in place (`held_by_mounts`) was made.
std::expected<bool, ExecError> make_mounts(const ConfinementPlan& plan);

// The working directory's path. The directory itself stays on the mount it was entered
// through, below whatever is mounted over it later, so it is entered again by this path
// (`enter_again`) once every mount is made: relative paths and /proc/self/cwd then lead
// through the mounts that now cover it, as an absolute path does.
std::expected<std::string, ExecError> working_directory();
std::expected<void, ExecError> enter_again(const std::string& directory);

// Whether `name` in `directory` (not followed if a link) is the root of a mount.
bool is_mount_root(int directory, const char* name);

// `path` bound onto itself, a mount of its own; false when its name is gone by now.
std::expected<bool, ExecError> bind_in_place(const std::string& path);

// The launch's own /dev/shm (a bounded tmpfs) and terminals (a devpts instance that /dev/ptmx
// opens), mounted over the host's; after the root is made read-only, so they stay writable.
std::expected<void, ExecError> mount_private_devices();

// The PID namespace's own /proc, read-only, over the one this process saw.
std::expected<void, ExecError> mount_process_filesystem();

// Hides the entries of the launch's /proc outside the per-process directories that others
// than root cannot read, as denied paths are hidden: the command runs as root without
// capabilities, which would read them still. Found by this process while it may list them;
// with `own_network` the launch's network namespace is its own, and so are its settings.
std::expected<void, ExecError> hide_root_only_process_entries(bool own_network);

}  // namespace halvern_sandbox_exec
