/*
 * Times `fchmod` calls that a seccomp filter in a forked child holds until a thread of the parent
 * answers them. The child installs the filter and reports its listener's number, and the parent
 * copies that descriptor, starts the supervising thread and releases the child through a second
 * pipe. The child then sends back its mean time per call. Two process-wide flags and a signal end
 * the supervising thread once the child is reaped, so calls to the measurement must not overlap.
 */
#include "bare_supervisor.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "halvern_sys/seccomp_hand_over.hpp"

namespace halvern_bench {

namespace {

// Reads errno, so it has to be called before anything else can change it.
std::string failure(const char* what) {
    return std::string("bare supervisor: ") + what + ": " + std::strerror(errno);
}

// In the child: the filter (fchmod held, everything else allowed, any other architecture
// killed), its listener's number reported on `out`, then the timed calls once `go` says the
// parent holds the listener.
[[noreturn]] void command(const std::string& file, int calls, int out, int go, bool given) {
    // Opened before the filter exists, so each timed call works on a descriptor that is already
    // there.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Jump offsets count the instructions to skip. A matching architecture skips 1, over the kill;
    // a matching call number skips 0 and reaches the notification, while another number skips 1
    // and reaches the allow.
    std::array<sock_filter, 7> program{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmod, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    int listener = -1;
    // Without no_new_privs, the kernel refuses a filter from a process that lacks CAP_SYS_ADMIN.
    if (fd >= 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
        listener = static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                              SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog));
    }
    // The number is written even when it is -1, so the parent learns of the failure from the value
    // itself. The filter is already active here but lets write through.
    if (::write(out, &listener, sizeof listener) != sizeof listener || listener < 0) {
        ::_exit(2);
    }
    char ready = 0;
    if (::read(go, &ready, 1) != 1) {
        ::_exit(2);
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        // The mode alternates, 0600 for i = 0 and 0644 for i = 1. When descriptors are given, the
        // result is a new descriptor number, closed at once so that they don't pile up; that close
        // is part of the timed figure.
        const int answered = ::fchmod(fd, i % 2 == 0 ? 0600 : 0644);
        if (answered < 0 || (given && ::close(answered) != 0)) {
            ::_exit(3);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
    ::_exit(::write(out, &seconds, sizeof seconds) == sizeof seconds ? 0 : 2);
}

// Set once the child has ended; the supervisor's thread is then interrupted out of its wait,
// and says when it has left.
std::atomic<bool> finished{false};
std::atomic<bool> left{false};
constexpr int kStopSignal = SIGUSR1;
// Does nothing, but has to be installed: the default action of the signal would end the process
// instead of interrupting the ioctl.
void stop_waiting(int) {}

// Takes and answers held calls, waiting on the listener with the synchronous hand-over as the
// stand-in's supervisor does, until it is told the child has ended.
void supervise(int listener, int child_pidfd, BareWork work, const std::string& file) {
    halvern_sys::hand_over_synchronously(listener);
    while (!finished.load()) {
        // Zeroed anew for every receive, since the kernel rejects a notification buffer that holds
        // nonzero bytes.
        seccomp_notif held{};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &held) != 0) {
            // ENOENT means the held call went away before it could be received, which leaves the
            // listener usable; EINTR leads back to the check of `finished`.
            if (errno == EINTR || errno == ENOENT) {
                continue;
            }
            return;
        }
        seccomp_notif_resp response{};
        response.id = held.id;
        if (work == BareWork::ChangeByDescriptor) {
            // The argument is a number in the child's descriptor table, so it is copied into this
            // process before use. The copy shares the child's open file, and the mode change
            // reaches the same inode.
            const int fd = static_cast<int>(
                ::syscall(SYS_pidfd_getfd, child_pidfd, static_cast<int>(held.data.args[0]), 0U));
            std::array<char, 4096> name{};
            const std::string link = "/proc/thread-self/fd/" + std::to_string(fd);
            // Only the success of reading the name counts; its text is not used. A failed copy or
            // an unreadable name skips the change and yields -EPERM.
            const bool named = fd >= 0 && ::readlink(link.c_str(), name.data(), name.size()) > 0;
            const bool changed = named && ::fchmod(fd, static_cast<mode_t>(held.data.args[1])) == 0;
            response.error = changed ? 0 : -EPERM;
            if (fd >= 0) {
                ::close(fd);
            }
            // Failure means that the held call is gone, so there is nothing left to answer.
            if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &held.id) != 0) {
                continue;
            }
        }
        if (work == BareWork::DescriptorWithAnswer || work == BareWork::DescriptorInstalledFirst) {
            // A new descriptor for every call, as an open's answer needs one.
            const int fresh = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            seccomp_notif_addfd given{};
            given.id = held.id;
            given.srcfd = static_cast<std::uint32_t>(fresh);
            given.newfd_flags = O_CLOEXEC;
            if (work == BareWork::DescriptorWithAnswer) {
                // With this flag the one ioctl installs the descriptor and completes the call with
                // its number as the result.
                given.flags = SECCOMP_ADDFD_FLAG_SEND;
            }
            const int installed =
                fresh < 0 ? -1 : ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &given);
            if (fresh >= 0) {
                ::close(fresh);
            }
            // The call is already answered, so the send below must be skipped. If the install
            // failed, it is still held and falls through to get -EBADF.
            if (work == BareWork::DescriptorWithAnswer && installed >= 0) {
                continue;
            }
            // This is the number in the child's table, not the supervisor's own `fresh`, which is
            // already closed.
            response.val = installed;
            response.error = installed < 0 ? -EBADF : 0;
        }
        (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
}

}  // namespace

std::expected<double, std::string> bare_supervisor_call(const std::string& file, BareWork work,
                                                        int calls) {
    int report[2];
    int go[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
        return std::unexpected(failure("pipe"));
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return std::unexpected(failure("fork"));
    }
    const bool given =
        work == BareWork::DescriptorWithAnswer || work == BareWork::DescriptorInstalledFirst;
    if (child == 0) {
        command(file, calls, report[1], go[0], given);
    }
    ::close(report[1]);
    ::close(go[0]);
    int number = -1;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0U));
    // Waits until the child has tried to install its filter; a negative number counts as a
    // failure.
    const bool reported = ::read(report[0], &number, sizeof number) == sizeof number && number >= 0;
    const int listener = reported && pidfd >= 0
                             ? static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, number, 0U))
                             : -1;
    struct sigaction stop {};
    stop.sa_handler = stop_waiting;  // without SA_RESTART, so that the wait ends with EINTR
    ::sigaction(kStopSignal, &stop, nullptr);
    // Both flags keep their values from an earlier measurement: a stale `finished` would end the
    // new supervisor before its first receive, and a stale `left` would end the signalling early.
    finished.store(false);
    left.store(false);
    std::thread supervisor;
    if (listener >= 0) {
        // `file` is captured by reference, which holds because the thread is joined before this
        // function returns.
        supervisor = std::thread([listener, pidfd, work, &file] {
            supervise(listener, pidfd, work, file);
            left.store(true);
        });
    }
    double seconds = 0;
    // The child is released only once the listener is held here. The read then blocks until the
    // child has finished its timed calls or exited.
    const bool measured = listener >= 0 && ::write(go[1], "1", 1) == 1 &&
                          ::read(report[0], &seconds, sizeof seconds) == sizeof seconds;
    ::close(go[1]);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (supervisor.joinable()) {
        // Sent until the thread has left: one sent just before it waits again would be lost.
        finished.store(true);
        while (!left.load()) {
            ::pthread_kill(supervisor.native_handle(), kStopSignal);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        supervisor.join();
    }
    // Closed only after the join, because the supervising thread uses both descriptors until it
    // leaves.
    if (listener >= 0) {
        ::close(listener);
    }
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    if (!measured || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected("bare supervisor: the command's loop failed");
    }
    return seconds;
}

}  // namespace halvern_bench
