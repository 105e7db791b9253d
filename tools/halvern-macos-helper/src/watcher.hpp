#pragma once

// Starting the watcher of a launch.
#include <expected>
#include <string>

#include "halvern_sys/unique_fd.hpp"
#include "teardown.hpp"

namespace halvern_macos_helper {

// Starts the launch's watcher: a child of the helper made in the cgroup above the job's, never a
// member of the job, so that no kill of the job ever ends it, and waits. When the application
// ends, or the helper does (however it ends: killed, or done because its connection closed), it
// ends the launch (LaunchTeardown::end_launch); once the module's own teardown has removed the
// storage it just exits. Whichever way the host or the helper goes, and whenever (before the
// host's teardown, or in the middle of it with a bootout still running), nothing of the launch
// outlives it. Returns once the watcher watches, with the helper's end of its life line: the
// helper holds it open, and nobody else, for as long as it lives. A refusal says why the watcher
// could not start.
std::expected<halvern_sys::UniqueFd, std::string> start_watcher(const LaunchTeardown& teardown,
                                                                int application_pidfd,
                                                                int service_fd);

}  // namespace halvern_macos_helper
