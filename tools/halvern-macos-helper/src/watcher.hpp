#pragma once

// Starting the watcher of a launch.
#include <expected>
#include <string>

#include "teardown.hpp"

namespace halvern_macos_helper {

// Starts the launch's watcher: a child of the helper made in the cgroup above the job's, never a
// member of the job, so that no kill of the job ever ends it, and waits. When the application
// ends it ends the launch (LaunchTeardown::end_launch); once the module's own teardown has
// removed the storage it just exits. Whichever way the host goes, and whenever (before its
// teardown, or in the middle of it with a bootout still running), nothing of the launch outlives
// it. Returns once the watcher watches; a refusal says why it could not start.
std::expected<void, std::string> start_watcher(const LaunchTeardown& teardown,
                                               int application_pidfd, int service_fd);

}  // namespace halvern_macos_helper
