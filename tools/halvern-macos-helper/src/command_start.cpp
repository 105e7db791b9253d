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

#include "halvern_macos/seatbelt/profile_descriptor.hpp"
#include "halvern_platform/linux_process.hpp"
#include "halvern_platform/signals.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"
#include "halvern_sys/vfork_child.hpp"
#include "halvern_text/os_error.hpp"
#include "program_search.hpp"
#include "seatbelt_road.hpp"

namespace halvern_macos_helper {

namespace {

using halvern_sys::UniqueFd;

constexpr unsigned int close_range_cloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC

// The step of the child's set-up that failed, reported with its error in the start's report.
enum class Step : int {
    // Starts at 1 so that the zero in a fresh Report can mean that no step failed.
    ProcessGroup = 1,
    Namespace,
    Streams,
    Descriptors,
    Profile,
    Signals,
    Directory,
    Exec
};

// Filled in by the child and read by start_command, which works because both share memory until
// the exec. A step of 0 after the start means the program was executed.
struct Report {
    int step = 0;
    int error = 0;
};

// Takes the raw number from the report; a value outside Step falls through to the general text at
// the end.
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
        case Step::Profile:
            return "cannot hand the Seatbelt stand-in its profile";
        case Step::Signals:
            return "cannot reset the signal dispositions";
        case Step::Directory:
            return "cannot enter the working directory";
        case Step::Exec:
            return "cannot execute the program";
    }
    return "cannot start the command";
}

// Keeps the error number for the caller and appends its text to the step's, so ENOENT in the Exec
// step reads "cannot execute the program: " followed by the system's message.
std::unexpected<StartFailure> failure(int error, std::string_view what) {
    return std::unexpected(
        StartFailure{error, fmt::format("{}: {}", what, halvern_text::os_error_text(error))});
}

// Everything the command's process needs, made before it starts: it runs in the helper's memory
// until it executes the program, and writes nothing of the helper's but `report`.
struct CommandStart {
    const LaunchRequest* launch;
    // Negative without a reservation; the child then stays in the helper's network namespace.
    int namespace_fd;
    int profile_fd;
    int guard_keeper_fd;
    // These pointers, like the search, refer to locals of start_command, which must stay unchanged
    // until the child has executed the program or exited.
    char* const* argv;
    char* const* envp;
    const ProgramSearch* search;
    Report report;
};

// Leaves with _exit, since exit would run the helper's exit handlers and flush its stdio buffers
// from the shared memory. The status 127 is not looked at: the report carries the failure.
[[noreturn]] void fail_step(CommandStart& start, Step step, int error) {
    start.report = Report{static_cast<int>(step), error};
    ::_exit(127);
}

// The command's process, between its start and the program.
[[noreturn]] void exec_command(void* context) {
    auto& start = *static_cast<CommandStart*>(context);
    const LaunchRequest& launch = *start.launch;
    // The group id becomes the child's own pid, which is what lets the helper kill the whole group
    // with kill(-pid).
    if (::setpgid(0, 0) != 0) {
        fail_step(start, Step::ProcessGroup, errno);
    }
    if (start.namespace_fd >= 0 && ::setns(start.namespace_fd, CLONE_NEWNET) != 0) {
        fail_step(start, Step::Namespace, errno);
    }
    // Copied above 2 first, so that placing one stream never overwrites another.
    int copies[3];
    // If stream 0 comes from descriptor 5 and stream 1 from descriptor 0, placing 5 on 0 directly
    // would destroy the source of stream 1. With a minimum of 3, no copy can land on a target.
    for (int stream = 0; stream < 3; ++stream) {
        copies[stream] = ::fcntl(launch.streams[stream].get(), F_DUPFD_CLOEXEC, 3);
        if (copies[stream] < 0) {
            fail_step(start, Step::Streams, errno);
        }
    }
    // dup2 clears close-on-exec on its target, so 0-2 survive the exec while the copies do not.
    for (int stream = 0; stream < 3; ++stream) {
        if (::dup2(copies[stream], stream) < 0) {
            fail_step(start, Step::Streams, errno);
        }
    }
    // Everything above 2 goes at exec.
    if (::close_range(3, ~0U, close_range_cloexec) != 0) {
        fail_step(start, Step::Descriptors, errno);
    }
    // But the stand-in's keeper socket, copied out of the way of the profile's place first.
    int keeper = -1;
    // The sweep above only marked the descriptors, so this one and the profile's are still open to
    // be copied.
    if (start.guard_keeper_fd >= 0) {
        keeper = ::fcntl(start.guard_keeper_fd, F_DUPFD_CLOEXEC,
                         halvern_macos::seatbelt::guard_keeper_descriptor + 1);
        if (keeper < 0) {
            fail_step(start, Step::Profile, errno);
        }
    }
    // And the stand-in's profile, which it reads and closes before it confines anything.
    if (start.profile_fd >= 0) {
        constexpr int profile = halvern_macos::seatbelt::profile_descriptor;
        // dup2 onto the same descriptor does nothing and would leave close-on-exec set, so a
        // profile already in place has its flag cleared instead.
        const int placed = start.profile_fd == profile ? ::fcntl(profile, F_SETFD, 0)
                                                       : ::dup2(start.profile_fd, profile);
        if (placed < 0) {
            fail_step(start, Step::Profile, errno);
        }
    }
    // Comes after the profile is placed, because the profile's source may itself occupy this
    // number and would be overwritten.
    if (keeper >= 0 && ::dup2(keeper, halvern_macos::seatbelt::guard_keeper_descriptor) < 0) {
        fail_step(start, Step::Profile, errno);
    }
    // Ignored signals and the signal mask survive an exec, so the program would otherwise inherit
    // the helper's.
    if (halvern_platform::reset_signals_for_exec() != 0) {
        fail_step(start, Step::Signals, errno);
    }
    if (::chdir(launch.record.directory.c_str()) != 0) {
        fail_step(start, Step::Directory, errno);
    }
    // Reached only when the exec failed: execute_program then returns the error number, and on
    // success this process image is gone.
    fail_step(start, Step::Exec, execute_program(*start.search, start.argv, start.envp));
}

// The result points into the strings' own buffers, so the words must not be changed, moved or
// destroyed while it is in use. An empty list still gives a valid array holding just the null
// terminator.
std::vector<char*> pointers_to(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (auto& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::expected<StartedCommand, StartFailure> start_command(const LaunchRequest& launch,
                                                          const std::string& stand_in,
                                                          int guard_keeper) {
    auto arguments = command_arguments(launch.record.executable, launch.record.arguments, stand_in,
                                       guard_keeper >= 0);
    if (!arguments) {
        return failure(arguments.error(), "cannot hold the Seatbelt profile");
    }
    // The program's name comes first as argv[0]: "ls" with the resulting arguments {"-l"} becomes
    // {"ls", "-l", nullptr}.
    std::vector<std::string> words{launch.record.executable};
    words.insert(words.end(), std::make_move_iterator(arguments->arguments.begin()),
                 std::make_move_iterator(arguments->arguments.end()));
    std::vector<std::string> environment;
    environment.reserve(launch.record.environment.size());
    for (const auto& [name, value] : launch.record.environment) {
        environment.push_back(name + "=" + value);
    }
    auto argv = pointers_to(words);
    auto envp = pointers_to(environment);
    const ProgramSearch search = search_program(launch.record.executable, argv, environment);

    // Owned here, so the namespace stays open until the child has entered it and is closed in the
    // helper on every return.
    UniqueFd network_namespace;
    if (launch.reservation) {
        // The kernel opens the namespace close-on-exec.
        network_namespace.reset(::ioctl(launch.reservation.get(), SIOCGSKNS));
        if (!network_namespace) {
            return failure(errno, "cannot read the reservation's network namespace");
        }
    }
    // The keeper's socket is passed on only if command_arguments asked for it, even when the
    // caller supplied one.
    CommandStart start{&launch,
                       network_namespace.get(),
                       arguments->profile.get(),
                       arguments->guard_keeper ? guard_keeper : -1,
                       argv.data(),
                       envp.data(),
                       &search,
                       {}};
    const auto started = halvern_sys::start_vfork_child(exec_command, &start);
    if (!started) {
        // EIO stands in when the error carries no operating-system code.
        return failure(started.error().os_code().value_or(EIO), "cannot fork");
    }
    const pid_t pid = *started;
    auto pidfd = halvern_platform::open_pidfd(pid);
    // The failed child has already exited and is reaped here, so no zombie remains.
    if (start.report.step != 0) {
        (void)halvern_sys::wait_for_child(pid);
        return failure(start.report.error, step_text(start.report.step));
    }
    if (!pidfd) {
        // Without a pidfd the helper could not tell when the command ends.
        ::kill(-pid, SIGKILL);
        (void)halvern_sys::wait_for_child(pid);
        return failure(pidfd.error(), "cannot watch the command");
    }
    // The child is still unreaped, so the caller must wait for it; until then its pid cannot be
    // reused.
    return StartedCommand{pid, std::move(*pidfd)};
}

}  // namespace halvern_macos_helper
