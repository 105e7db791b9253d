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
//
// The watcher is also the keeper of the Seatbelt stand-in's guard of reads: every descriptor it
// receives on `guard_keeper` (its end of a socket pair whose other end the command is given) is
// held, and answered, until every process of the job has been killed, since the kernel lets each
// open that the guard still holds through once the guard's last descriptor closes.
std::expected<halvern_sys::UniqueFd, std::string> start_watcher(const LaunchTeardown& teardown,
                                                                int application_pidfd,
                                                                int service_fd,
                                                                halvern_sys::UniqueFd guard_keeper);

}  // namespace halvern_macos_helper
