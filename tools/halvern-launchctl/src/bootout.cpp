// The bootout command: ending a job through its cgroup.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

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

// Waits until cgroup.events may have changed: the kernel wakes a poll for POLLPRI on the file
// when it does, and the wait never lasts longer than the interval, so a missed wake-up (or a
// file that is no cgroup's) costs one interval at most. Reading the file re-arms the wake-up.
void await_events_change(int events_fd, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto wait =
        std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(poll_interval));
    pollfd entry{events_fd, POLLPRI, 0};
    if (halvern_sys::retry_on_interrupt(
            [&] { return ::poll(&entry, 1, static_cast<int>(wait.count())); }) > 0 &&
        (entry.revents & POLLPRI) != 0) {
        std::array<char, 256> text{};
        (void)!::pread(events_fd, text.data(), text.size(), 0);
    }
}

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
    // Opened before the kill, so that the change the kill brings about wakes the wait below; the
    // populated state itself is always read afresh. Without it the wait only polls.
    const halvern_sys::UniqueFd events(
        ::openat(job.get(), "cgroup.events", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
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
            return std::unexpected(Failure{exit_busy, "the job still has live processes"});
        }
        await_events_change(events.get(), deadline);
    }
    if (::rmdir(directory->c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        return std::unexpected(
            Failure{error == EBUSY ? exit_busy : 1,
                    fmt::format("cannot remove the job: {}", halvern_text::os_error_text(error))});
    }
    return {};
}

}  // namespace halvern_launchctl
