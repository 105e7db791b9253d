// Ending a launch from the helper: its cgroup killed, its storage removed.
#include "teardown.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "halvern_platform/cgroup.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/vfork_child.hpp"
#include "halvern_text/os_error.hpp"
#include "log.hpp"

namespace halvern_macos_helper {

namespace {

namespace storage = halvern_macos::process::launchd::storage;

// As long as the launcher's own bootout waits: the kernel kills a cgroup's members within
// milliseconds, so a cgroup still populated after this holds a process that the kill cannot end
// yet (one in an uninterruptible wait, say an fsync of much dirty data, or a frozen one). Its
// SIGKILL stays pending, and the wait goes on, in longer rounds, until it has ended: whoever
// ends the launch from here is the last to guard it.
constexpr auto empty_wait = std::chrono::seconds(3);
constexpr auto empty_round = std::chrono::milliseconds(5);
constexpr auto late_round = std::chrono::milliseconds(100);

bool removed(int error) {
    return error == ENOENT || error == ENODEV;
}

}  // namespace

std::expected<LaunchTeardown, std::string> LaunchTeardown::capture(uid_t euid,
                                                                   const std::string& label) {
    const auto own = halvern_sys::read_file("/proc/self/cgroup");
    if (!own) {
        return std::unexpected(
            fmt::format("cannot read the helper's own cgroup: {}", own.error().message()));
    }
    // Only the launcher puts a process into the cgroup of the label; a helper anywhere else was
    // not started for this job, and its teardown would kill the wrong processes or none.
    const auto job_path = halvern_platform::job_cgroup_path(euid, label);
    if (halvern_platform::parse_cgroup2_membership(*own) != job_path) {
        return std::unexpected(
            fmt::format("the helper does not run in the job's cgroup {}", job_path));
    }
    const auto& mount = halvern_platform::cgroup2_mount();
    if (!mount) {
        return std::unexpected("no cgroup v2 hierarchy is mounted");
    }
    const auto parent_directory =
        halvern_platform::cgroup_directory(*mount, halvern_platform::job_cgroup_parent(euid));
    if (!parent_directory) {
        return std::unexpected("the job's cgroup lies outside the cgroup v2 mount");
    }
    LaunchTeardown teardown;
    teardown.label_ = label;
    auto parent = halvern_sys::open_path(*parent_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!parent) {
        return std::unexpected(
            fmt::format("cannot open the cgroup above the job's: {}", parent.error().message()));
    }
    teardown.parent_ = std::move(*parent);
    // Through the parent's descriptor, so that the two are parent and child for good.
    auto job = halvern_sys::open_at(teardown.parent_.get(), label.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!job) {
        return std::unexpected(
            fmt::format("cannot open the job's cgroup: {}", job.error().message()));
    }
    teardown.job_ = std::move(*job);
    return teardown;
}

std::expected<void, std::string> LaunchTeardown::capture_storage(const std::string& storage) {
    auto directory = storage::Directory::capture(storage);
    if (!directory) {
        return std::unexpected(directory.error().message());
    }
    // Claimed for the watcher's whole life: the module's teardown waits for the claim to end
    // after removing the storage, so that a finished teardown leaves no process of the launch
    // behind. Unclaimed, a sweep holds it, having found the launch dead; it is captured all the
    // same, so that the launch ends with it.
    if (!directory->hold_claim()) {
        const auto error = halvern_sys::IoError::last_os_error();
        storage_.emplace(std::move(*directory));
        return std::unexpected(
            fmt::format("cannot hold the storage directory: {}", error.message()));
    }
    storage_.emplace(std::move(*directory));
    return {};
}

void LaunchTeardown::end_launch() const {
    end_processes();
    // A cgroup that stays (a group made inside it, say) keeps the storage too: unclaimed once
    // this process ends, the launch directory is then a sweep's, which removes the cgroup once it
    // is empty. Without the storage nothing would ever look at the cgroup again.
    if (!remove_job_cgroup()) {
        log_line("the job's cgroup stays; so does the launch's storage, for a later sweep");
        return;
    }
    remove_storage();
}

void LaunchTeardown::end_processes() const {
    bool told = false;
    for (auto round = empty_round;; round = late_round) {
        // Written again each time: whatever the cgroup still holds is sent SIGKILL once more.
        const auto killed = kill_job_cgroup(!told);
        if (killed == Kill::Gone) {
            return;
        }
        if (wait_until_empty(round, !told)) {
            return;
        }
        if (!told) {
            log_line(
                "the job's cgroup still has live processes after its kill; waiting until they "
                "have ended");
            told = true;
        }
    }
}

void LaunchTeardown::end_launch_from_outside(int service_fd) const {
    const auto forked = fork_outside_job_cgroup();
    if (!forked) {
        log_line(fmt::format("cannot end the launch: {}", forked.error().message()));
        return;
    }
    if (*forked == 0) {
        // Nobody is to wait on the service for an answer that never comes.
        ::close(service_fd);
        end_launch();
        ::_exit(0);
    }
}

bool LaunchTeardown::storage_removed() const {
    if (!storage_) {
        return false;
    }
    for (const auto& entry : storage_->entries()) {
        struct stat status {};
        if (::fstat(entry.descriptor.get(), &status) != 0 || status.st_nlink != 0) {
            return false;
        }
    }
    return true;
}

halvern_sys::UniqueFd LaunchTeardown::watch_storage() const {
    halvern_sys::UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!storage_) {
        return changes;
    }
    for (const auto& entry : storage_->entries()) {
        const auto path = storage_->path() + "/" + entry.name;
        if (changes && ::inotify_add_watch(changes.get(), path.c_str(), IN_ATTRIB) < 0) {
            changes.reset();
        }
    }
    return changes;
}

std::expected<pid_t, halvern_sys::IoError> LaunchTeardown::fork_outside_job_cgroup() const {
    return halvern_sys::fork_into_cgroup(parent_.get());
}

LaunchTeardown::Kill LaunchTeardown::kill_job_cgroup(bool log_failure) const {
    const int error = halvern_platform::write_cgroup_kill(job_.get());
    if (error == 0) {
        return Kill::Written;
    }
    if (removed(error)) {
        return Kill::Gone;
    }
    if (log_failure) {
        log_line(
            fmt::format("cannot kill the job's cgroup: {}", halvern_text::os_error_text(error)));
    }
    return Kill::Failed;
}

bool LaunchTeardown::wait_until_empty(std::chrono::milliseconds round, bool log_failure) const {
    const auto deadline = std::chrono::steady_clock::now() + empty_wait;
    for (;;) {
        const auto populated = halvern_platform::read_populated(job_.get());
        if (!populated) {
            if (removed(populated.error())) {
                return true;
            }
            // Not known to be empty: the wait goes on.
            if (log_failure) {
                log_line(fmt::format("cannot read the job's cgroup.events: {}",
                                     halvern_text::os_error_text(populated.error())));
                log_failure = false;
            }
        } else if (!*populated) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(round);
    }
}

bool LaunchTeardown::remove_job_cgroup() const {
    // Removed by name only while the name is still the cgroup captured at the start.
    struct stat named {};
    if (::fstatat(parent_.get(), label_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            log_line(fmt::format("cannot look at the job's cgroup: {}",
                                 halvern_text::os_error_text(errno)));
            return false;
        }
        return true;
    }
    struct stat held {};
    if (::fstat(job_.get(), &held) != 0) {
        log_line(
            fmt::format("cannot look at the job's cgroup: {}", halvern_text::os_error_text(errno)));
        return false;
    }
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        // The captured one is gone: that is all this launch's teardown may remove.
        log_line("the job's cgroup was replaced; the new one is left alone");
        return true;
    }
    if (::unlinkat(parent_.get(), label_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        log_line(
            fmt::format("cannot remove the job's cgroup: {}", halvern_text::os_error_text(errno)));
        return false;
    }
    return true;
}

void LaunchTeardown::remove_storage() const {
    if (!storage_) {
        return;
    }
    if (auto cleaned = storage_->cleanup(); !cleaned) {
        log_line(fmt::format("cannot remove the launch's storage: {}", cleaned.error().message()));
    }
}

}  // namespace halvern_macos_helper
