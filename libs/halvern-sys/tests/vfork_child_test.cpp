#include "halvern_sys/vfork_child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>

#include "halvern_sys/spawn.hpp"

namespace {

// What a test's child saw, written into the caller's memory before it ended.
struct Seen {
    std::uint64_t mask = 0;
    pid_t own_pid = 0;
    const char* program = nullptr;
};

std::uint64_t current_mask() {
    std::uint64_t mask = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, nullptr, &mask, sizeof mask);
    return mask;
}

volatile std::sig_atomic_t handler_ran = 0;

void note_signal(int) {
    handler_ran = 1;
}

// Reads its mask, signals itself (blocked, so never delivered here), and ends with status 7.
[[noreturn]] void report_and_end(void* context) {
    auto& seen = *static_cast<Seen*>(context);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, nullptr, &seen.mask, sizeof seen.mask);
    seen.own_pid = static_cast<pid_t>(::syscall(SYS_getpid));
    ::syscall(SYS_kill, seen.own_pid, SIGUSR1);
    ::_exit(7);
}

[[noreturn]] void exec_program(void* context) {
    auto& seen = *static_cast<Seen*>(context);
    char* const argv[] = {const_cast<char*>(seen.program), const_cast<char*>("30"), nullptr};
    char* const envp[] = {nullptr};
    ::execve(seen.program, argv, envp);
    ::_exit(127);
}

// The child writes into the caller's memory, begins with every signal blocked so that no
// handler of the caller's can run on that memory, and the caller gets its own mask back.
TEST(VforkChild, SharesMemoryBlocksEverySignalAndRestoresTheMask) {
    struct sigaction handler {
    }, previous{};
    handler.sa_handler = note_signal;
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
    sigset_t blocked, previous_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &blocked, &previous_mask), 0);
    const std::uint64_t mask_before = current_mask();

    Seen seen;
    const auto pid = halvern_sys::start_vfork_child(report_and_end, &seen);
    const std::uint64_t mask_after = current_mask();
    ::sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    ASSERT_TRUE(pid) << pid.error().message();
    const auto status = halvern_sys::wait_for_child(*pid);
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(seen.own_pid, *pid);
    // Every signal the kernel lets a process block: all but SIGKILL and SIGSTOP.
    const std::uint64_t unblockable = (1ULL << (SIGKILL - 1)) | (1ULL << (SIGSTOP - 1));
    EXPECT_EQ(seen.mask, ~unblockable);
    EXPECT_EQ(handler_ran, 0);
    EXPECT_EQ(mask_after, mask_before);
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE(WIFEXITED(**status));
    EXPECT_EQ(WEXITSTATUS(**status), 7);
}

// The start returns once the program runs, not when it ends.
TEST(VforkChild, ReturnsOnceTheProgramRuns) {
    Seen seen;
    seen.program = "/bin/sleep";
    const auto pid = halvern_sys::start_vfork_child(exec_program, &seen);
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe"),
              std::filesystem::canonical(seen.program));
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    const auto status = halvern_sys::wait_for_child(*pid);
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE(WIFSIGNALED(**status));
}

// A cgroup descriptor that is no cgroup refuses the start: the child never runs.
TEST(VforkChild, ACgroupThatIsNoCgroupRefusesTheStart) {
    Seen seen;
    const int not_a_cgroup = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(not_a_cgroup, 0);
    const auto pid = halvern_sys::start_vfork_child(report_and_end, &seen, not_a_cgroup);
    ::close(not_a_cgroup);
    ASSERT_FALSE(pid);
    EXPECT_TRUE(pid.error().os_code().has_value());
    EXPECT_EQ(seen.own_pid, 0);
}

}  // namespace
