// The watcher that ends the launch when the application ends.
#include "watcher.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "halvern_macos/seatbelt/profile_descriptor.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"
#include "log.hpp"

namespace halvern_macos_helper {

namespace {

// Without inotify the storage is looked at in rounds of this length.
constexpr int storage_round_ms = 100;
// One launch's stand-in sends its guard's group once; a few more are held all the same.
constexpr std::size_t most_held = 8;

// What the keeper holds: descriptors that must outlive every process of the job.
struct Held {
    std::vector<int> descriptors;
};

// Takes the descriptors of one message on `keeper`, holds them and says so; false once the
// other end has closed, or sends what it may not.
bool take_held(int keeper, Held& held) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)]{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(keeper, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    bool taken = got == 1 && (message.msg_flags & MSG_CTRUNC) == 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            if (held.descriptors.size() < most_held) {
                held.descriptors.push_back(fd);
            } else {
                ::close(fd);
                taken = false;
            }
        }
    }
    if (!taken) {
        return false;
    }
    return ::send(keeper, &halvern_macos::seatbelt::guard_keeper_holds, 1,
                  MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

// In the watcher, a fork of the single-threaded helper made outside the job's cgroup.
[[noreturn]] void watch(const LaunchTeardown& teardown, int application_pidfd, int life_line,
                        int ready_fd, int keeper) {
    Held held;
    // Out of the out-of-memory killer's choice where the host may say so (root may): a keeper
    // killed first would let every open the stand-in's guard holds through.
    if (const int adjust = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); adjust >= 0) {
        (void)halvern_sys::write_all(adjust, std::string_view("-1000"));
        ::close(adjust);
    }
    const auto changes = teardown.watch_storage();
    const char ready = 1;
    if (!halvern_sys::write_all(ready_fd, std::string_view(&ready, 1))) {
        ::_exit(1);
    }
    ::close(ready_fd);
    log_line(fmt::format("the watcher (pid {}) waits for the application's end", ::getpid()));
    for (;;) {
        enum Slot { Application, Helper, Storage, Keeper, Slots };
        pollfd entries[Slots] = {};
        entries[Application] = {application_pidfd, POLLIN, 0};
        // Nothing is ever written: the helper's end closing is its end.
        entries[Helper] = {life_line, POLLIN, 0};
        entries[Storage] = {changes.get(), POLLIN, 0};
        entries[Keeper] = {keeper, POLLIN, 0};
        const int timeout = changes ? -1 : storage_round_ms;
        if (halvern_sys::retry_on_interrupt([&] { return ::poll(entries, Slots, timeout); }) < 0) {
            log_line(fmt::format("the watcher cannot wait: {}",
                                 halvern_sys::IoError::last_os_error().message()));
            // Unwatched, the launch may not keep what the guard holds open.
            if (!held.descriptors.empty()) {
                teardown.end_processes();
            }
            ::_exit(1);
        }
        // The module's teardown may have removed the storage meanwhile; then the launch has ended.
        const bool application_ended = entries[Application].revents != 0;
        if ((application_ended || entries[Helper].revents != 0) && !teardown.storage_removed()) {
            log_line(application_ended ? "the application ended; ending every process of the launch"
                                       : "the helper ended; ending every process of the launch");
            teardown.end_launch();
            ::_exit(0);
        }
        if (entries[Keeper].revents != 0 && !take_held(keeper, held)) {
            // The stand-in has sent what it holds, or closed; what is held stays held.
            ::close(keeper);
            keeper = -1;
        }
        if (entries[Storage].revents != 0) {
            std::array<char, 4096> events{};
            while (halvern_sys::read_some(changes.get(), events).value_or(0) > 0) {
            }
        }
        if (teardown.storage_removed()) {
            // The module's teardown killed the job before it removed the storage; should any
            // process of it be left all the same, what the keeper holds outlives it too.
            if (!held.descriptors.empty()) {
                teardown.end_processes();
            }
            ::_exit(0);
        }
    }
}

}  // namespace

std::expected<halvern_sys::UniqueFd, std::string> start_watcher(
    const LaunchTeardown& teardown, int application_pidfd, int service_fd,
    halvern_sys::UniqueFd guard_keeper) {
    auto ready = halvern_sys::make_pipe();
    auto life_line = halvern_sys::make_pipe();
    if (!ready || !life_line) {
        const auto& error = !ready ? ready.error() : life_line.error();
        return std::unexpected(
            fmt::format("cannot start the launch's watcher: {}", error.message()));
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
        life_line->write.reset();
        watch(teardown, application_pidfd, life_line->read.get(), ready->write.get(),
              guard_keeper.release());
    }
    guard_keeper.reset();
    life_line->read.reset();
    ready->write.reset();
    char byte = 0;
    if (halvern_sys::read_some(ready->read.get(), std::span(&byte, 1)).value_or(0) != 1) {
        (void)halvern_sys::wait_for_child(pid);
        return std::unexpected("the launch's watcher could not set itself up");
    }
    return std::move(life_line->write);
}

}  // namespace halvern_macos_helper
