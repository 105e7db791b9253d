// The watcher that ends the launch when the application ends.
#include "watcher.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"
#include "log.hpp"

namespace halvern_macos_helper {

namespace {

// Without inotify the storage is looked at in rounds of this length.
constexpr int storage_round_ms = 100;

// In the watcher, a fork of the single-threaded helper made outside the job's cgroup.
[[noreturn]] void watch(const LaunchTeardown& teardown, int application_pidfd, int ready_fd) {
    const auto changes = teardown.watch_storage();
    const char ready = 1;
    if (!halvern_sys::write_all(ready_fd, std::string_view(&ready, 1))) {
        ::_exit(1);
    }
    ::close(ready_fd);
    log_line(fmt::format("the watcher (pid {}) waits for the application's end", ::getpid()));
    for (;;) {
        pollfd entries[2] = {{application_pidfd, POLLIN, 0}, {changes.get(), POLLIN, 0}};
        const int timeout = changes ? -1 : storage_round_ms;
        if (halvern_sys::retry_on_interrupt([&] { return ::poll(entries, 2, timeout); }) < 0) {
            log_line(fmt::format("the watcher cannot wait: {}",
                                 halvern_sys::IoError::last_os_error().message()));
            ::_exit(1);
        }
        if (entries[0].revents != 0) {
            log_line("the application ended; ending every process of the launch");
            teardown.end_launch();
            ::_exit(0);
        }
        if (entries[1].revents != 0) {
            std::array<char, 4096> events{};
            while (halvern_sys::read_some(changes.get(), events).value_or(0) > 0) {
            }
        }
        if (teardown.storage_removed()) {
            ::_exit(0);
        }
    }
}

}  // namespace

std::expected<void, std::string> start_watcher(const LaunchTeardown& teardown,
                                               int application_pidfd, int service_fd) {
    auto ready = halvern_sys::make_pipe();
    if (!ready) {
        return std::unexpected(
            fmt::format("cannot start the launch's watcher: {}", ready.error().message()));
    }
    const auto forked = teardown.fork_outside_job_cgroup();
    if (!forked) {
        // What any fork can run out of says nothing about the cgroup; anything else is its
        // refusal.
        const auto error = forked.error().os_code();
        if (error == EAGAIN || error == ENOMEM || error == ENOSPC) {
            return std::unexpected(
                fmt::format("cannot start the launch's watcher: {}", forked.error().message()));
        }
        log_line(fmt::format("cannot leave the job's cgroup: {}", forked.error().message()));
        return std::unexpected("the launch's watcher could not leave the job's cgroup");
    }
    const pid_t pid = *forked;
    if (pid == 0) {
        // The service stays the helper's alone: once the helper ends, nobody answers on it.
        ::close(service_fd);
        ready->read.reset();
        watch(teardown, application_pidfd, ready->write.get());
    }
    ready->write.reset();
    char byte = 0;
    if (halvern_sys::read_some(ready->read.get(), std::span(&byte, 1)).value_or(0) != 1) {
        (void)halvern_sys::wait_for_child(pid);
        return std::unexpected("the launch's watcher could not set itself up");
    }
    return {};
}

}  // namespace halvern_macos_helper
