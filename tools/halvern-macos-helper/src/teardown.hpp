#pragma once

// What the helper holds to end its launch when the host is gone.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "halvern_macos/process/launchd/storage.hpp"
#include "halvern_sys/io_error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_macos_helper {

// What the helper needs to end its launch when the host is gone: descriptors of the job's cgroup,
// of the cgroup above it and of the storage directory with its two entries. All are taken before
// any command runs, so nothing a command does afterwards (it may be root) can point the teardown
// at another cgroup or make it remove another file.
class LaunchTeardown {
  public:
    // Checks that this process lives in the cgroup the launcher makes for `label`, then takes the
    // descriptors of that cgroup and of the one above it. A refusal says what is wrong; it never
    // names the launch record. Without this check passed nothing may be ended: a helper in any
    // other cgroup was not started for this job.
    static std::expected<LaunchTeardown, std::string> capture(uid_t euid, const std::string& label);
    // Then the storage directory `storage` with its two entries, claimed for as long as this
    // capture (or a fork of it) lives. A refusal leaves the storage out of the teardown: only
    // entries that passed the capture's checks are ever removed.
    std::expected<void, std::string> capture_storage(const std::string& storage);

    // Forks this (single-threaded) process into the parent cgroup, out of reach of a kill of the
    // job's: made there, the child never belongs to the job. 0 in the child, its pid in the
    // caller, or the error.
    std::expected<pid_t, halvern_sys::IoError> fork_outside_job_cgroup() const;

    // Ends every process of the launch and removes what it leaves, from outside the job's cgroup:
    // kills the job's cgroup, waits until it is empty, removes it and removes the storage entries
    // that are still the captured ones. A cgroup that cannot be removed keeps the storage, so
    // that a later sweep finds the launch; every failure is logged.
    void end_launch() const;
    // Only its processes: kills the job's cgroup and waits until it is empty or gone, however
    // long that takes (a process in an uninterruptible wait ends only when the wait does), and
    // writes the kill again every round. Once the kill is written, every process of the job has
    // SIGKILL pending and never runs another instruction.
    void end_processes() const;
    // The same from a helper that stops before its watcher watches: a child made outside the
    // job's cgroup, without the service socket `service_fd`, ends the launch, this process with
    // it.
    void end_launch_from_outside(int service_fd) const;

    // Whether the storage entries were unlinked: the module's own teardown has then completed.
    // Never without a captured storage.
    bool storage_removed() const;
    // An inotify descriptor that becomes readable when a storage entry's link count changes;
    // empty when the kernel gives none.
    halvern_sys::UniqueFd watch_storage() const;

  private:
    LaunchTeardown() = default;

    enum class Kill { Written, Gone, Failed };
    // Writes the job cgroup's kill; a failure other than the cgroup's removal is logged when told.
    Kill kill_job_cgroup(bool log_failure) const;
    // Waits, in rounds of `round`, at most as long as the launcher's bootout, until the job's
    // cgroup is empty or gone; whether it is.
    bool wait_until_empty(std::chrono::milliseconds round, bool log_failure) const;
    // Whether the captured cgroup is gone, by this call or before.
    bool remove_job_cgroup() const;
    void remove_storage() const;

    std::string label_;
    halvern_sys::UniqueFd parent_;
    halvern_sys::UniqueFd job_;
    std::optional<halvern_macos::process::launchd::storage::Directory> storage_;
};

}  // namespace halvern_macos_helper
