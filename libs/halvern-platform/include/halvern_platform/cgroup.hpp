#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "halvern_sys/io_error.hpp"

namespace halvern_platform {

// Where the cgroup v2 hierarchy is mounted: the mount point in this mount namespace, and which
// cgroup of the hierarchy that mount shows at its top ("/" for the whole hierarchy).
struct Cgroup2Mount {
    std::string mount_point;
    std::string root;
};

// The cgroup v2 mount described by the text of /proc/self/mountinfo, preferring one that shows
// the whole hierarchy. The path is never assumed: hosts mount it at different places.
std::optional<Cgroup2Mount> parse_cgroup2_mount(std::string_view mountinfo);

// The mount of this process's mount namespace, read once and remembered; nothing when no
// cgroup v2 hierarchy is mounted.
const std::optional<Cgroup2Mount>& cgroup2_mount();

// The cgroup v2 path in the text of /proc/PID/cgroup (its "0::" line); nothing when the process
// has none, or when its cgroup was removed.
std::optional<std::string> parse_cgroup2_membership(std::string_view proc_cgroup);

// The directory of cgroup `cgroup_path` under `mount`, or nothing when that cgroup lies outside
// what the mount shows.
std::optional<std::string> cgroup_directory(const Cgroup2Mount& mount,
                                            std::string_view cgroup_path);

// The cgroup a launchd job of user `uid` with `label` owns. Only the job launcher creates these,
// and teardown kills nothing else.
std::string job_cgroup_path(uid_t uid, std::string_view label);
// Its parent: the cgroup holding every job of that user.
std::string job_cgroup_parent(uid_t uid);

// The "populated" value of a cgroup.events text; nothing when it is missing or malformed.
std::optional<bool> parse_populated(std::string_view events);

// Whether the cgroup whose directory descriptor is given still holds a live process. An error
// number on failure (ENOENT or ENODEV once the cgroup was removed).
std::expected<bool, int> read_populated(int cgroup_directory_fd);

// Writes "1" to the cgroup's cgroup.kill: the kernel kills every member, including those that
// fork meanwhile. Returns 0 or an error number.
int write_cgroup_kill(int cgroup_directory_fd);

}  // namespace halvern_platform
