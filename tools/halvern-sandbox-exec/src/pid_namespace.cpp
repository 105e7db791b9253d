// The relay and init of a command's own PID namespace.
#include "pid_namespace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <vector>

#include "confine.hpp"
#include "descriptor_passing.hpp"
#include "halvern_sys/io_error.hpp"

namespace halvern_sandbox_exec {

namespace {

// The signals passed on: every one a process can be sent except those that cannot be caught,
// the children's, and those the kernel raises for a fault of the process itself.
bool passed_on(int signal) {
    switch (signal) {
        case SIGKILL:
        case SIGSTOP:
        case SIGCHLD:
        case SIGSEGV:
        case SIGBUS:
        case SIGILL:
        case SIGFPE:
        case SIGTRAP:
        case SIGSYS:
            return false;
        default:
            return signal < 32 || (signal >= SIGRTMIN && signal <= SIGRTMAX);
    }
}

using halvern_sys::UniqueFd;

// A process has one launch, which any thread of the relay may have to end: its init (a pidfd,
// so that no process given the init's pid later is signalled) once started, and whether some
// thread is ending it.
std::atomic<int> launch_init{-1};
std::atomic<bool> launch_ending{false};
// Whether this process is the init, whose end ends the launch.
std::atomic<bool> in_init{false};

// Holds the calling thread until the thread ending the launch ends the process; every signal
// is blocked in the relay.
[[noreturn]] void wait_for_the_end() {
    while (true) {
        ::pause();
    }
}

// Signal numbers run from 1 below this.
constexpr int kSignalCount = _NSIG;

bool caught_by_init(int signal) {
    return signal <= SIGRTMAX && (passed_on(signal) || signal == SIGCHLD);
}

void ignore_signal(int) {}

// Passes every signal that arrives (all are blocked) on to `target`, until a child changes state.
void pass_signals_on_until_a_child_changes(pid_t target) {
    sigset_t all;
    sigfillset(&all);
    while (true) {
        const int signal = ::sigwaitinfo(&all, nullptr);
        if (signal == SIGCHLD) {
            return;
        }
        if (signal > 0 && passed_on(signal)) {
            ::kill(target, signal);
        }
    }
}

// Ends this process as `status` says a process ended: the same exit code, or the same signal
// with its default action, core dumps off (the relay's memory is no one's business).
[[noreturn]] void end_like(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::raise(signal);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::_exit(128 + signal);  // a signal whose default action does not end a process
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : kRefusedStatus);
}

// What the caller left each signal to: the command starts with the same.
using Dispositions = std::array<struct sigaction, kSignalCount>;

// The command, in the init's namespace: the caller's signal dispositions and mask (restored in
// that order, so a signal passed on before the command runs acts as it would on the command), a
// process group of its own (so that signalling its group never reaches the init, which would
// pass the signal back), no core files, and the three standard descriptors only.
[[noreturn]] void start_command(const std::vector<std::string>& command,
                                const Dispositions& original_dispositions,
                                const sigset_t& original_mask) {
    ::setpgid(0, 0);
    for (int signal = 1; signal < kSignalCount; ++signal) {
        if (caught_by_init(signal)) {
            ::sigaction(signal, &original_dispositions[signal], nullptr);
        }
    }
    ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);
    // The kernel writes a core file wherever the crashing process stands, unjudged by the
    // profile; with a hard limit of 0 nothing the command does can raise it again.
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) {
        report(os_failure("cannot turn core files off", errno));
        ::_exit(kRefusedStatus);
    }
    if (::close_range(3, ~0U, 0) != 0) {
        report(os_failure("cannot close the inherited descriptors", errno));
        ::_exit(kRefusedStatus);
    }
    report(exec_command(command));
    ::_exit(kRefusedStatus);
}

// Closes every descriptor beyond the standard three but those of `kept` (-1 stands for none).
bool close_all_but(std::initializer_list<int> kept) {
    std::vector<unsigned> open(kept.begin(), kept.end());
    std::erase_if(open, [](unsigned fd) { return fd < 3 || fd == ~0U; });
    std::ranges::sort(open);
    unsigned from = 3;
    for (const unsigned fd : open) {
        if (fd > from && ::close_range(from, fd - 1, 0) != 0) {
            return false;
        }
        from = std::max(from, fd + 1);
    }
    return ::close_range(from, ~0U, 0) == 0;
}

}  // namespace

std::expected<PidNamespace, ExecError> PidNamespace::prepare(int kept) {
    // Nothing the caller passed beyond the standard three reaches the namespace; what is kept
    // is closed before the init starts.
    if (!close_all_but({kept})) {
        return std::unexpected(os_failure("cannot close the inherited descriptors", errno));
    }
    PidNamespace launch;
    sigset_t all;
    sigfillset(&all);
    if (::sigprocmask(SIG_SETMASK, &all, &launch.original_mask_) != 0) {
        return std::unexpected(os_failure("cannot block signals", errno));
    }
    int supervision[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, supervision) != 0) {
        return std::unexpected(os_failure("cannot make a socket pair", errno));
    }
    launch.relay_end_.reset(supervision[0]);
    launch.init_end_.reset(supervision[1]);
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        return std::unexpected(os_failure("cannot make a pipe", errno));
    }
    launch.status_read_.reset(status[0]);
    launch.status_write_.reset(status[1]);
    return launch;
}

std::expected<bool, ExecError> PidNamespace::start_init() {
    if (::unshare(CLONE_NEWPID) != 0) {
        return std::unexpected(os_failure("cannot make a PID namespace", errno));
    }
    init_ = ::fork();
    if (init_ < 0) {
        return std::unexpected(os_failure("cannot start the namespace's init", errno));
    }
    if (init_ > 0) {
        status_write_.reset();
        init_end_.reset();
        launch_init.store(static_cast<int>(::syscall(SYS_pidfd_open, init_, 0)));
        return false;
    }
    in_init.store(true);
    status_read_.reset();
    relay_end_.reset();
    // Nothing of the relay's but the two channels: the guard's group and pipes, the host's /proc,
    // are none of the init's business, nor of the supervisor's that runs in it.
    if (!close_all_but({init_end_.get(), status_write_.get()})) {
        ::_exit(kRefusedStatus);
    }
    // Dies with the relay; a relay already gone shows as a pipe without a reader.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    pollfd check{status_write_.get(), 0, 0};
    if (::poll(&check, 1, 0) != 0) {
        ::_exit(kRefusedStatus);
    }
    // Neither traced nor dumped by the command, which runs as the same user.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Out of the caller's process group: a signal to that group reaches the relay, which passes
    // it on once.
    ::setpgid(0, 0);
    return true;
}

bool PidNamespace::relay_confirmed() {
    char ready = 0;
    ssize_t got = 0;
    do {
        got = ::read(init_end_.get(), &ready, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1;
}

void PidNamespace::run_command(const std::vector<std::string>& command, const CommandStart& start) {
    init_end_.reset();
    // The command's process hands its filter's listener over to the init before it runs the
    // command, so that no thread of the init's takes an id before it: the command is the
    // namespace's second process.
    int channel[2] = {-1, -1};
    if (start.supervise && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        refuse(os_failure("cannot make a socket pair", errno));
    }
    UniqueFd init_side(channel[0]);
    UniqueFd command_side(channel[1]);
    // A namespace's init gets only the signals it handles; all stay blocked and are taken below.
    struct sigaction handled {};
    handled.sa_handler = ignore_signal;
    sigfillset(&handled.sa_mask);
    Dispositions original_dispositions{};
    for (int signal = 1; signal < kSignalCount; ++signal) {
        if (caught_by_init(signal)) {
            ::sigaction(signal, &handled, &original_dispositions[signal]);
        }
    }
    const pid_t child = ::fork();
    if (child < 0) {
        refuse(os_failure("cannot start the command", errno));
    }
    if (child == 0) {
        init_side.reset();
        auto listener =
            start.filter ? start.filter() : std::expected<UniqueFd, ExecError>(UniqueFd());
        if (!listener) {
            refuse(listener.error());
        }
        if (start.supervise) {
            char go = 0;
            if (!send_descriptor(command_side.get(), listener->get()) ||
                ::read(command_side.get(), &go, 1) != 1) {
                ::_exit(kRefusedStatus);  // the init ended first, and reports why
            }
        }
        listener->reset();
        command_side.reset();
        start_command(command, original_dispositions, original_mask_);
    }
    command_side.reset();
    if (start.supervise) {
        // Nothing comes when the command's process ended first: its end is reported below.
        if (UniqueFd listener = receive_descriptor(init_side.get())) {
            if (auto supervising = start.supervise(std::move(listener)); !supervising) {
                refuse(supervising.error());
            }
            (void)::write(init_side.get(), "1", 1);
        }
        init_side.reset();
    }
    while (true) {
        pass_signals_on_until_a_child_changes(child);
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (ended == child) {
                // Ending here ends every process left in the namespace.
                (void)::write(status_write_.get(), &status, sizeof status);
                ::_exit(0);
            }
        }
    }
}

void PidNamespace::refuse(const ExecError& error) {
    report(error);
    ::_exit(kRefusedStatus);
}

pid_t PidNamespace::init_process() const {
    return init_;
}

void PidNamespace::confirm() {
    (void)::write(relay_end_.get(), "1", 1);
    relay_end_.reset();
}

void PidNamespace::relay() {
    relay_end_.reset();
    while (true) {
        pass_signals_on_until_a_child_changes(init_);
        int status = 0;
        if (::waitpid(init_, &status, WNOHANG) != init_) {
            continue;
        }
        if (launch_ending.load()) {
            wait_for_the_end();  // killed by the thread that ends the launch and reports why
        }
        // The init is gone, and with it every process of the namespace. It wrote the command's
        // status unless it failed or was killed first, and then its own status tells why.
        int command_status = 0;
        if (::read(status_read_.get(), &command_status, sizeof command_status) ==
            static_cast<ssize_t>(sizeof command_status)) {
            end_like(command_status);
        }
        end_like(status);
    }
}

void PidNamespace::end_launch(const ExecError& error) {
    if (launch_ending.exchange(true)) {
        wait_for_the_end();
    }
    if (in_init.load()) {
        // Every other process of the namespace is killed first (kill(-1) reaches all of them
        // but the init itself), and the init's own end leaves none.
        (void)::kill(-1, SIGKILL);
        report(error);
        ::_exit(kRefusedStatus);
    }
    const int init = launch_init.load();
    if (init >= 0 && ::syscall(SYS_pidfd_send_signal, init, SIGKILL, nullptr, 0U) == 0) {
        // The init has ended once its pidfd reads as ready, and the kernel ends every other
        // process of its namespace before that.
        pollfd ended{init, POLLIN, 0};
        while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
    }
    // Only now: the standard error that the command shares may be a pipe it has filled.
    report(error);
    ::_exit(kRefusedStatus);
}

}  // namespace halvern_sandbox_exec
