// Starting the launch's command as the helper's child.
#include "command_start.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "halvern_platform/linux_process.hpp"
#include "halvern_platform/signals.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"
#include "halvern_text/os_error.hpp"

extern char** environ;

namespace halvern_macos_helper {

namespace {

using halvern_sys::UniqueFd;

constexpr unsigned int close_range_cloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC

// The step of the child's set-up that failed, reported through the status pipe with errno.
enum class Step : int {
    ProcessGroup = 1,
    Namespace,
    Streams,
    Descriptors,
    Signals,
    Directory,
    Exec
};

struct Report {
    int step = 0;
    int error = 0;
};

std::string_view step_text(int step) {
    switch (static_cast<Step>(step)) {
        case Step::ProcessGroup:
            return "cannot start a process group";
        case Step::Namespace:
            return "cannot enter the reservation's network namespace";
        case Step::Streams:
            return "cannot set up the standard streams";
        case Step::Descriptors:
            return "cannot close the helper's descriptors";
        case Step::Signals:
            return "cannot reset the signal dispositions";
        case Step::Directory:
            return "cannot enter the working directory";
        case Step::Exec:
            return "cannot execute the program";
    }
    return "cannot start the command";
}

std::unexpected<StartFailure> failure(int error, std::string_view what) {
    return std::unexpected(
        StartFailure{error, fmt::format("{}: {}", what, halvern_text::os_error_text(error))});
}

[[noreturn]] void report_and_exit(int status_fd, Step step) {
    const Report report{static_cast<int>(step), errno};
    (void)!::write(status_fd, &report, sizeof report);
    ::_exit(127);
}

// In the child, between fork and exec. The helper is single-threaded, so nothing here can wait
// on a lock another thread held at the fork.
[[noreturn]] void exec_command(const LaunchRequest& launch, int namespace_fd, int status_fd,
                               char* const* argv, char** envp) {
    if (::setpgid(0, 0) != 0) {
        report_and_exit(status_fd, Step::ProcessGroup);
    }
    if (namespace_fd >= 0 && ::setns(namespace_fd, CLONE_NEWNET) != 0) {
        report_and_exit(status_fd, Step::Namespace);
    }
    // Copied above 2 first, so that placing one stream never overwrites another.
    int copies[3];
    for (int stream = 0; stream < 3; ++stream) {
        copies[stream] = ::fcntl(launch.streams[stream].get(), F_DUPFD_CLOEXEC, 3);
        if (copies[stream] < 0) {
            report_and_exit(status_fd, Step::Streams);
        }
    }
    for (int stream = 0; stream < 3; ++stream) {
        if (::dup2(copies[stream], stream) < 0) {
            report_and_exit(status_fd, Step::Streams);
        }
    }
    // Everything above 2 goes at exec, the status pipe included: its end of file tells the
    // helper that the program was executed.
    if (::close_range(3, ~0U, close_range_cloexec) != 0) {
        report_and_exit(status_fd, Step::Descriptors);
    }
    if (halvern_platform::reset_signals_for_exec() != 0) {
        report_and_exit(status_fd, Step::Signals);
    }
    if (::chdir(launch.record.directory.c_str()) != 0) {
        report_and_exit(status_fd, Step::Directory);
    }
    environ = envp;
    ::execvp(argv[0], argv);
    report_and_exit(status_fd, Step::Exec);
}

std::vector<char*> pointers_to(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (auto& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The report of the child's set-up: nothing once the program runs (end of file), the failed
// step otherwise.
std::optional<Report> read_report(int status_fd) {
    Report report;
    std::size_t filled = 0;
    while (filled < sizeof report) {
        auto count = halvern_sys::read_some(
            status_fd,
            std::span<char>(reinterpret_cast<char*>(&report) + filled, sizeof report - filled));
        if (!count || *count == 0) {
            break;
        }
        filled += *count;
    }
    if (filled != sizeof report) {
        return std::nullopt;
    }
    return report;
}

}  // namespace

std::expected<StartedCommand, StartFailure> start_command(const LaunchRequest& launch) {
    std::vector<std::string> words{launch.record.executable};
    words.insert(words.end(), launch.record.arguments.begin(), launch.record.arguments.end());
    std::vector<std::string> environment;
    environment.reserve(launch.record.environment.size());
    for (const auto& [name, value] : launch.record.environment) {
        environment.push_back(name + "=" + value);
    }
    auto argv = pointers_to(words);
    auto envp = pointers_to(environment);

    UniqueFd network_namespace;
    if (launch.reservation) {
        // The kernel opens the namespace close-on-exec.
        network_namespace.reset(::ioctl(launch.reservation.get(), SIOCGSKNS));
        if (!network_namespace) {
            return failure(errno, "cannot read the reservation's network namespace");
        }
    }
    auto status = halvern_sys::make_pipe();
    if (!status) {
        return failure(status.error().os_code().value_or(EIO), "cannot create the status pipe");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        return failure(errno, "cannot fork");
    }
    if (pid == 0) {
        exec_command(launch, network_namespace.get(), status->write.get(), argv.data(),
                     envp.data());
    }
    status->write.reset();
    auto pidfd = halvern_platform::open_pidfd(pid);
    const auto report = read_report(status->read.get());
    if (report) {
        (void)halvern_sys::wait_for_child(pid);
        return failure(report->error, step_text(report->step));
    }
    if (!pidfd) {
        // Without a pidfd the helper could not tell when the command ends.
        ::kill(-pid, SIGKILL);
        (void)halvern_sys::wait_for_child(pid);
        return failure(pidfd.error(), "cannot watch the command");
    }
    return StartedCommand{pid, std::move(*pidfd)};
}

}  // namespace halvern_macos_helper
