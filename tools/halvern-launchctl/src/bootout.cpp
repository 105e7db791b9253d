// The bootout command: ending a job through its cgroup.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "halvern_platform/cgroup.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_text/os_error.hpp"
#include "job_file.hpp"
#include "launchctl.hpp"

namespace halvern_launchctl {

namespace {

// Long enough for the kernel to finish killing a job; short enough that the caller's 5 s limit
// on the whole command holds.
constexpr auto stop_wait = std::chrono::seconds(3);
constexpr auto poll_interval = std::chrono::milliseconds(5);

}  // namespace

std::expected<void, Failure> bootout(uid_t uid, const std::string& label) {
    if (uid != ::geteuid()) {
        return std::unexpected(Failure{1, fmt::format("domain user/{} is not the caller's", uid)});
    }
    if (!valid_label(label)) {
        return std::unexpected(Failure{exit_no_such_job, "no such job"});
    }
    const auto& mount = halvern_platform::cgroup2_mount();
    if (!mount) {
        return std::unexpected(Failure{1, "no cgroup v2 hierarchy is mounted"});
    }
    const auto directory =
        halvern_platform::cgroup_directory(*mount, halvern_platform::job_cgroup_path(uid, label));
    if (!directory) {
        return std::unexpected(Failure{1, "the job cgroup lies outside the cgroup v2 mount"});
    }
    // Only the cgroup made for this label is ever killed.
    auto opened = halvern_sys::open_path(*directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened) {
        if (opened.error().os_code() == ENOENT) {
            return std::unexpected(
                Failure{exit_no_such_job, fmt::format("no such job: {}", label)});
        }
        return std::unexpected(Failure{1, opened.error().message()});
    }
    const halvern_sys::UniqueFd job = std::move(*opened);
    if (const int error = halvern_platform::write_cgroup_kill(job.get());
        error != 0 && error != ENOENT && error != ENODEV) {
        return std::unexpected(
            Failure{1, fmt::format("cannot kill the job: {}", halvern_text::os_error_text(error))});
    }
    const auto deadline = std::chrono::steady_clock::now() + stop_wait;
    for (;;) {
        const auto populated = halvern_platform::read_populated(job.get());
        if (!populated && (populated.error() == ENOENT || populated.error() == ENODEV)) {
            return {};  // already removed
        }
        // Any other failure would only repeat until the deadline and then pass for live
        // processes; the caller needs the real cause.
        if (!populated) {
            return std::unexpected(
                Failure{1, fmt::format("cannot read the job's cgroup.events: {}",
                                       halvern_text::os_error_text(populated.error()))});
        }
        if (!*populated) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Kept, so that the next teardown can retry.
            return std::unexpected(Failure{1, "the job still has live processes"});
        }
        std::this_thread::sleep_for(poll_interval);
    }
    if (::rmdir(directory->c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(Failure{
            1, fmt::format("cannot remove the job: {}", halvern_text::os_error_text(errno))});
    }
    return {};
}

}  // namespace halvern_launchctl
