// Tests of the system-call filter, read as the kernel reads it.
#include "system_call_filter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/btrfs.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace {

using halvern_sandbox_exec::system_call_filter;

// The kernel's reading of a filter, for the instructions a seccomp program may hold: what it
// answers for one call, or nothing when the program is malformed for it (a jump out of range,
// an unknown instruction, a fall off its end).
std::optional<std::uint32_t> run_filter(const std::vector<sock_filter>& program,
                                        const seccomp_data& data) {
    std::array<unsigned char, sizeof(seccomp_data)> bytes{};
    std::memcpy(bytes.data(), &data, sizeof data);
    std::uint32_t accumulator = 0;
    for (std::size_t pc = 0; pc < program.size(); ++pc) {
        const sock_filter& instruction = program[pc];
        switch (instruction.code) {
            case BPF_LD | BPF_W | BPF_ABS:
                if (instruction.k % 4 != 0 || instruction.k + 4 > bytes.size()) {
                    return std::nullopt;
                }
                std::memcpy(&accumulator, bytes.data() + instruction.k, 4);
                break;
            case BPF_ALU | BPF_AND | BPF_K:
                accumulator &= instruction.k;
                break;
            case BPF_JMP | BPF_JA:
                pc += instruction.k;
                break;
            case BPF_JMP | BPF_JEQ | BPF_K:
                pc += accumulator == instruction.k ? instruction.jt : instruction.jf;
                break;
            case BPF_JMP | BPF_JGE | BPF_K:
                pc += accumulator >= instruction.k ? instruction.jt : instruction.jf;
                break;
            case BPF_JMP | BPF_JSET | BPF_K:
                pc += (accumulator & instruction.k) != 0 ? instruction.jt : instruction.jf;
                break;
            case BPF_RET | BPF_K:
                return instruction.k;
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t kMissing = SECCOMP_RET_ERRNO | ENOSYS;

struct Call {
    const char* name;
    long number;
    std::array<std::uint64_t, 6> arguments{};
    std::uint32_t arch = AUDIT_ARCH_X86_64;
};

seccomp_data data_for(const Call& call) {
    seccomp_data data{};
    data.nr = static_cast<int>(call.number);
    data.arch = call.arch;
    for (std::size_t i = 0; i < call.arguments.size(); ++i) {
        data.args[i] = call.arguments[i];
    }
    return data;
}

void expect_answers(bool unix_sockets, const std::vector<Call>& calls, std::uint32_t expected) {
    const std::vector<sock_filter> program = system_call_filter(unix_sockets);
    ASSERT_LE(program.size(), BPF_MAXINSNS);
    for (const Call& call : calls) {
        EXPECT_EQ(run_filter(program, data_for(call)), expected) << call.name;
    }
}

// What git, python3, cc, make, curl and tar call when they run confined (traced with strace
// over a commit, a build, a download, an archive and a Python program with threads, processes
// and asyncio), and what a shell adds.
TEST(SystemCallFilter, CallsOfOrdinaryWorkloadsPass) {
    expect_answers(
        false,
        {{"openat", SYS_openat},
         {"newfstatat", SYS_newfstatat},
         {"read", SYS_read},
         {"write", SYS_write},
         {"close", SYS_close},
         {"mmap", SYS_mmap},
         {"mprotect", SYS_mprotect},
         {"munmap", SYS_munmap},
         {"brk", SYS_brk},
         {"mremap", SYS_mremap},
         {"rt_sigaction", SYS_rt_sigaction},
         {"rt_sigprocmask", SYS_rt_sigprocmask},
         {"rt_sigreturn", SYS_rt_sigreturn},
         {"lseek", SYS_lseek},
         {"readlink", SYS_readlink},
         {"execve", SYS_execve},
         {"access", SYS_access},
         {"faccessat2", SYS_faccessat2},
         {"fcntl", SYS_fcntl},
         {"pread64", SYS_pread64},
         {"wait4", SYS_wait4},
         {"getpid", SYS_getpid},
         {"getppid", SYS_getppid},
         {"gettid", SYS_gettid},
         {"set_robust_list", SYS_set_robust_list},
         {"set_tid_address", SYS_set_tid_address},
         {"rseq", SYS_rseq},
         {"arch_prctl", SYS_arch_prctl},
         {"prlimit64", SYS_prlimit64},
         {"getuid", SYS_getuid},
         {"geteuid", SYS_geteuid},
         {"getgid", SYS_getgid},
         {"getegid", SYS_getegid},
         {"getdents64", SYS_getdents64},
         {"futex", SYS_futex},
         {"getcwd", SYS_getcwd},
         {"dup", SYS_dup},
         {"dup2", SYS_dup2},
         {"getrandom", SYS_getrandom},
         {"exit_group", SYS_exit_group},
         {"vfork", SYS_vfork},
         {"pipe2", SYS_pipe2},
         {"sysinfo", SYS_sysinfo},
         {"uname", SYS_uname},
         {"getpgrp", SYS_getpgrp},
         {"setpgid", SYS_setpgid},
         {"stat", SYS_stat},
         {"statfs", SYS_statfs},
         {"statx", SYS_statx},
         {"unlink", SYS_unlink},
         {"unlinkat", SYS_unlinkat},
         {"mkdir", SYS_mkdir},
         {"rename", SYS_rename},
         {"link", SYS_link},
         {"symlink", SYS_symlink},
         {"chdir", SYS_chdir},
         {"chmod", SYS_chmod},
         {"fchmod", SYS_fchmod},
         {"fchown", SYS_fchown},
         {"umask", SYS_umask},
         {"utimensat", SYS_utimensat},
         {"creat", SYS_creat},
         {"connect", SYS_connect},
         {"getsockname", SYS_getsockname},
         {"epoll_create1", SYS_epoll_create1},
         {"epoll_ctl", SYS_epoll_ctl},
         {"epoll_wait", SYS_epoll_wait},
         {"poll", SYS_poll},
         {"getrusage", SYS_getrusage},
         {"prctl", SYS_prctl},
         {"close_range", SYS_close_range},
         {"setresuid", SYS_setresuid},
         {"setresgid", SYS_setresgid},
         {"kill", SYS_kill},
         {"ptrace within the sandbox", SYS_ptrace},
         {"plain fork", SYS_clone, {SIGCHLD}},
         {"a thread",
          SYS_clone,
          {CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM}},
         {"terminal size", SYS_ioctl, {1, TIOCGWINSZ}},
         {"a terminal's process group", SYS_ioctl, {0, TIOCSPGRP}},
         {"IPv4", SYS_socket, {AF_INET, SOCK_STREAM}},
         {"IPv6", SYS_socket, {AF_INET6, SOCK_DGRAM}},
         {"routing netlink", SYS_socket, {AF_NETLINK, SOCK_RAW, NETLINK_ROUTE}},
         {"a Unix pair", SYS_socketpair, {AF_UNIX, SOCK_STREAM}},
         {"a Unix pair of packets", SYS_socketpair, {AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC}}},
        kAllow);
}

TEST(SystemCallFilter, RefusedCallsFailWithEperm) {
    constexpr std::uint64_t kHigh = 1ULL << 32;
    expect_answers(
        false,
        {{"keyctl", SYS_keyctl},
         {"add_key", SYS_add_key},
         {"request_key", SYS_request_key},
         {"TIOCSTI", SYS_ioctl, {0, TIOCSTI}},
         {"TIOCSTI with high bits the kernel drops", SYS_ioctl, {0, kHigh | TIOCSTI}},
         {"TIOCLINUX", SYS_ioctl, {0, TIOCLINUX}},
         // A snapshot copies a tree, denied names and all, to a name nothing judged.
         {"a btrfs snapshot", SYS_ioctl, {3, BTRFS_IOC_SNAP_CREATE_V2}},
         {"a btrfs snapshot, the first form", SYS_ioctl, {3, kHigh | BTRFS_IOC_SNAP_CREATE}},
         {"a btrfs subvolume", SYS_ioctl, {3, BTRFS_IOC_SUBVOL_CREATE}},
         {"a btrfs subvolume, the second form", SYS_ioctl, {3, BTRFS_IOC_SUBVOL_CREATE_V2}},
         {"a btrfs subvolume removed", SYS_ioctl, {3, BTRFS_IOC_SNAP_DESTROY}},
         {"a btrfs subvolume removed by id", SYS_ioctl, {3, BTRFS_IOC_SNAP_DESTROY_V2}},
         {"AF_VSOCK", SYS_socket, {AF_VSOCK, SOCK_STREAM}},
         {"AF_PACKET", SYS_socket, {AF_PACKET, SOCK_RAW}},
         {"AF_ALG", SYS_socket, {AF_ALG, SOCK_SEQPACKET}},
         {"AF_NETLINK, audit", SYS_socket, {AF_NETLINK, SOCK_RAW, NETLINK_AUDIT}},
         {"AF_NETLINK, uevents", SYS_socket, {AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT}},
         {"AF_UNIX without a rule", SYS_socket, {AF_UNIX, SOCK_STREAM}},
         {"a pair of another family", SYS_socketpair, {AF_INET, SOCK_STREAM}},
         // Either socket of a datagram pair could be sent to any socket's name.
         {"a Unix datagram pair", SYS_socketpair, {AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK}},
         {"a Unix raw pair, a datagram one", SYS_socketpair, {AF_UNIX, SOCK_RAW}},
         {"clone into a user namespace", SYS_clone, {CLONE_NEWUSER | SIGCHLD}},
         {"clone into a PID namespace", SYS_clone, {CLONE_NEWPID | SIGCHLD}},
         {"unshare", SYS_unshare},
         {"setns", SYS_setns},
         {"mount", SYS_mount},
         {"open_tree", SYS_open_tree},
         {"io_uring_setup", SYS_io_uring_setup},
         {"bpf", SYS_bpf},
         {"syslog", SYS_syslog},
         {"an i386 call", SYS_getpid, {}, AUDIT_ARCH_I386},
         {"an x32 call", __X32_SYSCALL_BIT | SYS_getpid}},
        kRefuse);
}

// A call the list does not name fails as one the kernel lacks, so programs fall back.
TEST(SystemCallFilter, UnlistedCallsAreMissing) {
    expect_answers(false,
                   {{"clone3", SYS_clone3},
                    {"userfaultfd", SYS_userfaultfd},
                    {"name_to_handle_at", SYS_name_to_handle_at},
                    {"a number the kernel may add later", 470},
                    {"far past the table", 100000}},
                   kMissing);
}

TEST(SystemCallFilter, UnixSocketRulesAllowUnixSocketsOnly) {
    expect_answers(true,
                   {{"AF_UNIX", SYS_socket, {AF_UNIX, SOCK_STREAM}},
                    {"a Unix datagram pair", SYS_socketpair, {AF_UNIX, SOCK_DGRAM}}},
                   kAllow);
    expect_answers(true, {{"AF_VSOCK", SYS_socket, {AF_VSOCK, SOCK_STREAM}}}, kRefuse);
}

}  // namespace

namespace {

// With supervised names, exactly the calls that make or move a name wait for the supervisor (an
// open only with O_CREAT, which the filter sees in its flags); without, they pass as before.
TEST(SystemCallFilter, NameMakingCallsWaitForTheSupervisorWhenThereIsOne) {
    constexpr std::uint32_t kNotify = SECCOMP_RET_USER_NOTIF;
    struct Case {
        Call call;
        std::uint32_t supervised;
    };
    const Case cases[] = {
        {{"open to read", SYS_open, {0, O_RDONLY}}, kAllow},
        {{"open to create", SYS_open, {0, O_WRONLY | O_CREAT}}, kNotify},
        {{"openat to read", SYS_openat, {0, 0, O_RDONLY}}, kAllow},
        {{"openat to truncate", SYS_openat, {0, 0, O_RDONLY | O_TRUNC}}, kNotify},
        {{"openat to write", SYS_openat, {0, 0, O_WRONLY | O_APPEND}}, kNotify},
        {{"open to read and write", SYS_open, {0, O_RDWR}}, kNotify},
        {{"openat to create", SYS_openat, {0, 0, O_RDWR | O_CREAT | O_EXCL}}, kNotify},
        {{"openat with O_CREAT in the mode's place", SYS_openat, {0, 0, 0}}, kAllow},
        // O_PATH opens the name alone, whatever else the flags ask.
        {{"openat path-only, for writing", SYS_openat, {0, 0, O_PATH | O_WRONLY}}, kAllow},
        {{"open path-only, creating and truncating",
          SYS_open,
          {0, O_PATH | O_RDWR | O_CREAT | O_TRUNC}},
         kAllow},
        {{"creat", SYS_creat}, kNotify},
        {{"openat2, whose flags the filter cannot see", SYS_openat2}, kNotify},
        {{"mkdir", SYS_mkdir}, kNotify},
        {{"mkdirat", SYS_mkdirat}, kNotify},
        {{"mknodat", SYS_mknodat}, kNotify},
        {{"symlinkat", SYS_symlinkat}, kNotify},
        {{"linkat", SYS_linkat}, kNotify},
        {{"rename", SYS_rename}, kNotify},
        {{"renameat2", SYS_renameat2}, kNotify},
        {{"bind", SYS_bind}, kNotify},
        {{"unlink", SYS_unlink}, kNotify},
        {{"rmdir", SYS_rmdir}, kNotify},
        {{"truncate", SYS_truncate}, kNotify},
        {{"ftruncate, on a descriptor opened to write", SYS_ftruncate}, kAllow},
        {{"fchownat", SYS_fchownat}, kNotify},
        {{"utimensat", SYS_utimensat}, kNotify},
        {{"fsetxattr", SYS_fsetxattr}, kNotify},
        {{"lremovexattr", SYS_lremovexattr}, kNotify},
        {{"chmod", SYS_chmod, {0, 0644}}, kNotify},
        {{"read", SYS_read}, kAllow},
        {{"landlock_create_ruleset", SYS_landlock_create_ruleset}, kMissing},
        {{"landlock_add_rule", SYS_landlock_add_rule}, kMissing},
        {{"landlock_restrict_self", SYS_landlock_restrict_self}, kMissing},
    };
    const std::vector<sock_filter> supervised = system_call_filter(false, true);
    const std::vector<sock_filter> plain = system_call_filter(false, false);
    ASSERT_LE(supervised.size(), BPF_MAXINSNS);
    for (const Case& c : cases) {
        EXPECT_EQ(run_filter(supervised, data_for(c.call)), c.supervised) << c.call.name;
        // Without a supervisor openat2's mode could not be checked at all.
        const std::uint32_t unsupervised = c.call.number == SYS_openat2 ? kMissing : kAllow;
        EXPECT_EQ(run_filter(plain, data_for(c.call)), unsupervised) << c.call.name;
    }
}

// A change made through a descriptor alone waits for the supervisor as one made by a path: a
// descriptor opened to read a protected file could change it otherwise.
TEST(SystemCallFilter, ChangesThroughADescriptorWaitForTheSupervisor) {
    constexpr std::uint32_t kNotify = SECCOMP_RET_USER_NOTIF;
    struct Case {
        Call call;
        std::uint32_t supervised;
    };
    const Case cases[] = {
        {{"fchmod", SYS_fchmod, {3, 0644}}, kNotify},
        {{"fchmod set-id", SYS_fchmod, {3, 04755}}, kRefuse},
        {{"fchown", SYS_fchown, {3, 0, 0}}, kNotify},
        {{"fsetxattr", SYS_fsetxattr, {3}}, kNotify},
        {{"fremovexattr", SYS_fremovexattr, {3}}, kNotify},
        {{"futimens", SYS_utimensat, {3, 0}}, kNotify},
        {{"utimensat with a path", SYS_utimensat, {3, 0x1000}}, kNotify},
        {{"fchownat", SYS_fchownat, {3, 0x1000}}, kNotify},
        {{"ftruncate, on a descriptor opened to write", SYS_ftruncate}, kAllow},
    };
    const std::vector<sock_filter> supervised = system_call_filter(false, true);
    const std::vector<sock_filter> plain = system_call_filter(false, false);
    for (const Case& c : cases) {
        EXPECT_EQ(run_filter(supervised, data_for(c.call)), c.supervised) << c.call.name;
        EXPECT_EQ(run_filter(plain, data_for(c.call)), c.supervised == kRefuse ? kRefuse : kAllow)
            << c.call.name;
    }
}

// No call leaves a set-user-ID or set-group-ID file: a mode with either bit fails with EPERM
// (an open's only when it creates), in every launch; any other mode goes on as before.
TEST(SystemCallFilter, SetIdModesAreRefused) {
    constexpr std::uint32_t kNotify = SECCOMP_RET_USER_NOTIF;
    struct Case {
        Call call;
        std::uint32_t plain;
        std::uint32_t supervised;
    };
    const Case cases[] = {
        {{"chmod 4755", SYS_chmod, {0, 04755}}, kRefuse, kRefuse},
        {{"chmod 2755", SYS_chmod, {0, 02755}}, kRefuse, kRefuse},
        {{"chmod 1777", SYS_chmod, {0, 01777}}, kAllow, kNotify},
        {{"chmod 0755", SYS_chmod, {0, 0755}}, kAllow, kNotify},
        {{"chmod set-id above 32 bits", SYS_chmod, {0, 0755ULL | (04000ULL << 32)}},
         kAllow,
         kNotify},
        {{"fchmod 4755", SYS_fchmod, {3, 04755}}, kRefuse, kRefuse},
        {{"fchmodat 6755", SYS_fchmodat, {3, 0, 06755}}, kRefuse, kRefuse},
        {{"fchmodat 0644", SYS_fchmodat, {3, 0, 0644}}, kAllow, kNotify},
        {{"open creating 4755", SYS_open, {0, O_CREAT | O_WRONLY, 04755}}, kRefuse, kRefuse},
        {{"open creating 0644", SYS_open, {0, O_CREAT | O_WRONLY, 0644}}, kAllow, kNotify},
        {{"open reading, set-id junk mode", SYS_open, {0, O_RDONLY, 04755}}, kAllow, kAllow},
        // The C library's O_TMPFILE holds O_DIRECTORY, which alone creates nothing.
        {{"open directory, set-id junk mode", SYS_open, {0, O_RDONLY | O_DIRECTORY, 04000}},
         kAllow,
         kAllow},
        {{"open path-only, creating 4755", SYS_open, {0, O_PATH | O_CREAT | O_WRONLY, 04755}},
         kAllow,
         kAllow},
        {{"openat tmpfile, mode 0", SYS_openat, {3, 0, O_TMPFILE | O_WRONLY}}, kAllow, kNotify},
        {{"creat 4755", SYS_creat, {0, 04755}}, kRefuse, kRefuse},
        {{"creat 0644", SYS_creat, {0, 0644}}, kAllow, kNotify},
        {{"mknod 4755", SYS_mknod, {0, S_IFREG | 04755}}, kRefuse, kRefuse},
        {{"mknodat fifo", SYS_mknodat, {3, 0, S_IFIFO | 0644}}, kAllow, kNotify},
        {{"fchmodat2, unknown to the filter", 452}, kMissing, kMissing},
    };
    const std::vector<sock_filter> plain = system_call_filter(false, false);
    const std::vector<sock_filter> supervised = system_call_filter(false, true);
    for (const Case& c : cases) {
        EXPECT_EQ(run_filter(plain, data_for(c.call)), c.plain) << c.call.name;
        EXPECT_EQ(run_filter(supervised, data_for(c.call)), c.supervised) << c.call.name;
    }
    // The mode of an openat is its fourth argument, out of the table's three.
    struct OpenatCase {
        const char* name;
        std::uint64_t flags;
        std::uint64_t mode;
        std::uint32_t plain;
        std::uint32_t supervised;
    };
    const OpenatCase openats[] = {
        {"openat tmpfile 2755", O_TMPFILE | O_WRONLY, 02755, kRefuse, kRefuse},
        {"openat creating 4755", O_CREAT | O_WRONLY, 04755, kRefuse, kRefuse},
        {"openat directory, set-id junk mode", O_RDONLY | O_DIRECTORY, 04000, kAllow, kAllow},
        {"openat path-only tmpfile 4755", O_PATH | O_TMPFILE | O_WRONLY, 04755, kAllow, kAllow},
    };
    for (const OpenatCase& c : openats) {
        seccomp_data openat{};
        openat.nr = SYS_openat;
        openat.arch = AUDIT_ARCH_X86_64;
        openat.args[2] = c.flags;
        openat.args[3] = c.mode;
        EXPECT_EQ(run_filter(plain, openat), c.plain) << c.name;
        EXPECT_EQ(run_filter(supervised, openat), c.supervised) << c.name;
    }
}

// Where the supervisor judges connects, a connect, a bind (so that it knows the launch's own
// sockets) and a send with an address of any width wait for it; a send on a connected socket
// passes, as every call does without it.
TEST(SystemCallFilter, ConnectsAndAddressedSendsWaitForTheSupervisorThatJudgesThem) {
    constexpr std::uint32_t kNotify = SECCOMP_RET_USER_NOTIF;
    constexpr std::uint64_t kAddress = 0x7f0000001000;
    struct Case {
        Call call;
        std::uint32_t judged;
    };
    const Case cases[] = {
        {{"connect", SYS_connect, {3, kAddress, 16}}, kNotify},
        {{"bind", SYS_bind, {3, kAddress, 16}}, kNotify},
        {{"sendto with an address", SYS_sendto, {3, kAddress, 5, 0, kAddress, 16}}, kNotify},
        {{"sendto, an address above 32 bits", SYS_sendto, {3, kAddress, 5, 0, 1ULL << 40, 16}},
         kNotify},
        {{"sendto without an address", SYS_sendto, {3, kAddress, 5, 0, 0, 16}}, kAllow},
        {{"sendmsg", SYS_sendmsg, {3, kAddress, 0}}, kAllow},
        {{"accept4", SYS_accept4, {3, 0, 0, 0}}, kAllow},
        // What moves a socket or opens up the way to it, so that the supervisor knows a socket
        // the host makes during the launch is no longer where or as its maker left it.
        {{"renameat2", SYS_renameat2, {3, kAddress, 3, kAddress, 0}}, kNotify},
        {{"rename", SYS_rename, {kAddress, kAddress}}, kNotify},
        {{"linkat", SYS_linkat, {3, kAddress, 3, kAddress, 0}}, kNotify},
        {{"fchmod", SYS_fchmod, {3, 0777}}, kNotify},
        {{"fchmodat", SYS_fchmodat, {3, kAddress, 0755}}, kNotify},
        {{"fchownat", SYS_fchownat, {3, kAddress, 0, 0, 0}}, kNotify},
        {{"fchown", SYS_fchown, {3, 0, 0}}, kNotify},
        {{"setxattr", SYS_setxattr, {kAddress, kAddress, kAddress, 4, 0}}, kNotify},
        {{"fremovexattr", SYS_fremovexattr, {3, kAddress}}, kNotify},
        {{"unlinkat", SYS_unlinkat, {3, kAddress, 0}}, kAllow},
        {{"mkdirat", SYS_mkdirat, {3, kAddress, 0755}}, kAllow},
        {{"utimensat", SYS_utimensat, {3, kAddress, 0, 0}}, kAllow},
    };
    const std::vector<sock_filter> judged = system_call_filter(true, false, true);
    const std::vector<sock_filter> plain = system_call_filter(true, false, false);
    ASSERT_LE(judged.size(), BPF_MAXINSNS);
    for (const Case& c : cases) {
        EXPECT_EQ(run_filter(judged, data_for(c.call)), c.judged) << c.call.name;
        EXPECT_EQ(run_filter(plain, data_for(c.call)), kAllow) << c.call.name;
    }
    // The supervisor's connects would not be bound by a Landlock domain of the command's own.
    const Call restrict_self{"landlock_restrict_self", SYS_landlock_restrict_self};
    EXPECT_EQ(run_filter(judged, data_for(restrict_self)), kMissing);
}

}  // namespace
