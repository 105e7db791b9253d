#pragma once

// Starting the launch's command, and why it did not start.
#include <sys/types.h>

#include <expected>
#include <string>

#include "halvern_sys/unique_fd.hpp"
#include "requests.hpp"

namespace halvern_macos_helper {

// A started command: the helper's child, in a process group of its own, and a pidfd that tells
// the event loop when it has ended.
struct StartedCommand {
    pid_t pid = 0;
    halvern_sys::UniqueFd pidfd;
};

// Why the command did not start: the operating-system error and a text naming the step.
struct StartFailure {
    int error = 0;
    std::string detail;
};

// Starts the record's program with exactly the three streams as 0-2 and nothing else open, in
// its own process group, with default signal dispositions, an empty mask, the record's directory
// and exactly its environment (a bare program name is looked up in that environment's PATH).
// With a reservation the command runs in the reservation's network namespace, and never in the
// helper's when that namespace cannot be entered. The Seatbelt stand-in `stand_in` gets its
// profile through descriptor 3 as well (seatbelt_road.hpp), and `guard_keeper` (when not -1)
// as descriptor 4. Returns once the program has been executed or has failed to be.
std::expected<StartedCommand, StartFailure> start_command(const LaunchRequest& launch,
                                                          const std::string& stand_in,
                                                          int guard_keeper = -1);

}  // namespace halvern_macos_helper
