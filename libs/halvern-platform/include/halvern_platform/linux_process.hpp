#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "halvern_sys/unique_fd.hpp"

namespace halvern_platform {

// The start time (field 22, in clock ticks since boot) from the text of /proc/PID/stat. The
// command name in field 2 may hold spaces and parentheses, so the fields are read after the last
// ')'.
std::optional<std::uint64_t> parse_stat_start_time(std::string_view stat);

// The start time of process `pid`; an error number on failure (ESRCH when it does not exist).
std::expected<std::uint64_t, int> read_start_time(pid_t pid);

// A close-on-exec pidfd of `pid`, which pins that generation; an error number on failure.
std::expected<halvern_sys::UniqueFd, int> open_pidfd(pid_t pid);

// Sends `signal` (0 to probe) through a pidfd; 0 or an error number.
int send_pidfd_signal(int pidfd, int signal);

// The start time of the process behind a pidfd, checked after the read so that a pid reused in
// between is never taken for the pidfd's process. ESRCH when the process is gone.
std::expected<std::uint64_t, int> pidfd_start_time(int pidfd, pid_t pid);

// Whether pidfds work on this kernel; probed once.
bool pidfds_available();

}  // namespace halvern_platform
