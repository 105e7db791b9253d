// Building the system-call filter of a confined process.
#include "system_call_filter.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/btrfs.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace halvern_sandbox_exec {

namespace {

// What the filter does with one call number before looking at any argument.
enum class Rule {
    Missing,
    Allow,
    Refuse,
    Clone,
    Socket,
    SocketPair,
    Ioctl,
    Name,    // creates or moves a name: the supervisor judges it, when there is one
    SendTo,  // to the supervisor with an address, when it judges connects
    // Calls decided by a mode and, for the opens, their flags (see kModeCalls).
    Open,
    Openat,
    Creat,
    Mknod,
    Mknodat,
    Chmod,
    Fchmod,
    Fchmodat,
};

// A call whose mode may ask for a set-user-ID or set-group-ID file, which a command running as
// root would leave behind for anyone to run as root: such a call fails with EPERM. An open's
// mode counts only when it creates (O_CREAT or O_TMPFILE), and never with O_PATH, which opens
// the name alone whatever else the flags ask: the kernel ignores the mode then.
struct ModeCall {
    Rule rule;
    long number;
    int flags_argument;  // -1: none, the call always creates or changes a mode
    int mode_argument;
    // Waits for the supervisor, when there is one (an open only when it creates or writes).
    bool supervised;
};

constexpr ModeCall kModeCalls[] = {
    {Rule::Open, SYS_open, 1, 2, true},        {Rule::Openat, SYS_openat, 2, 3, true},
    {Rule::Creat, SYS_creat, -1, 1, true},     {Rule::Mknod, SYS_mknod, -1, 1, true},
    {Rule::Mknodat, SYS_mknodat, -1, 2, true}, {Rule::Chmod, SYS_chmod, -1, 1, true},
    {Rule::Fchmod, SYS_fchmod, -1, 1, true},   {Rule::Fchmodat, SYS_fchmodat, -1, 2, true},
};

// What makes an open wait for the supervisor: it may create, write or truncate.
constexpr std::uint32_t kSupervisedOpen = O_CREAT | O_ACCMODE | O_TRUNC;

// The bit of O_TMPFILE that makes an open create: the C library's __O_TMPFILE holds O_DIRECTORY
// too, which alone creates nothing.
constexpr std::uint32_t kTemporaryFile = __O_TMPFILE & ~O_DIRECTORY;

constexpr std::uint32_t kSetIds = S_ISUID | S_ISGID;

// The bits of socket()'s type argument that name the type, below its flags.
constexpr std::uint32_t kSocketType = 0xf;

// clang-format off
constexpr long kAllowed[] = {
    // Files and directories.
    SYS_read, SYS_write, SYS_open, SYS_close, SYS_stat, SYS_fstat, SYS_lstat, SYS_lseek,
    SYS_pread64, SYS_pwrite64, SYS_readv, SYS_writev, SYS_preadv, SYS_pwritev, SYS_preadv2,
    SYS_pwritev2, SYS_access, SYS_faccessat, SYS_faccessat2, SYS_dup, SYS_dup2, SYS_dup3,
    SYS_pipe, SYS_pipe2, SYS_fcntl, SYS_flock, SYS_fsync, SYS_fdatasync, SYS_sync, SYS_syncfs,
    SYS_sync_file_range, SYS_truncate, SYS_ftruncate, SYS_fallocate, SYS_fadvise64,
    SYS_readahead, SYS_getdents, SYS_getdents64, SYS_getcwd, SYS_chdir, SYS_fchdir, SYS_rename,
    SYS_renameat, SYS_renameat2, SYS_mkdir, SYS_mkdirat, SYS_rmdir, SYS_creat, SYS_link,
    SYS_linkat, SYS_unlink, SYS_unlinkat, SYS_symlink, SYS_symlinkat, SYS_readlink,
    SYS_readlinkat, SYS_chmod, SYS_fchmod, SYS_fchmodat, SYS_chown, SYS_fchown, SYS_lchown,
    SYS_fchownat, SYS_umask, SYS_mknod, SYS_mknodat, SYS_openat, SYS_openat2, SYS_newfstatat,
    SYS_statx, SYS_statfs, SYS_fstatfs, SYS_utime, SYS_utimes, SYS_futimesat, SYS_utimensat,
    SYS_setxattr, SYS_lsetxattr, SYS_fsetxattr, SYS_getxattr, SYS_lgetxattr, SYS_fgetxattr,
    SYS_listxattr, SYS_llistxattr, SYS_flistxattr, SYS_removexattr, SYS_lremovexattr,
    SYS_fremovexattr, SYS_sendfile, SYS_splice, SYS_tee, SYS_vmsplice, SYS_copy_file_range,
    SYS_close_range, SYS_memfd_create, SYS_inotify_init, SYS_inotify_init1,
    SYS_inotify_add_watch, SYS_inotify_rm_watch, SYS_io_setup, SYS_io_destroy,
    SYS_io_getevents, SYS_io_pgetevents, SYS_io_submit, SYS_io_cancel,
    // Waiting and events.
    SYS_poll, SYS_ppoll, SYS_select, SYS_pselect6, SYS_epoll_create, SYS_epoll_create1,
    SYS_epoll_ctl, SYS_epoll_wait, SYS_epoll_pwait, SYS_epoll_pwait2, SYS_eventfd,
    SYS_eventfd2, SYS_signalfd, SYS_signalfd4, SYS_timerfd_create, SYS_timerfd_settime,
    SYS_timerfd_gettime, SYS_futex, SYS_futex_waitv, SYS_set_robust_list,
    SYS_get_robust_list,
    // Memory.
    SYS_brk, SYS_mmap, SYS_mprotect, SYS_munmap, SYS_mremap, SYS_msync, SYS_mincore,
    SYS_madvise, SYS_mlock, SYS_mlock2, SYS_munlock, SYS_mlockall, SYS_munlockall,
    SYS_remap_file_pages, SYS_membarrier, SYS_pkey_mprotect, SYS_pkey_alloc, SYS_pkey_free,
    SYS_mbind, SYS_set_mempolicy, SYS_get_mempolicy, SYS_migrate_pages, SYS_move_pages,
    // Processes, threads and signals (what they can reach ends at the sandbox).
    SYS_fork, SYS_vfork, SYS_execve, SYS_execveat, SYS_exit, SYS_exit_group, SYS_wait4,
    SYS_waitid, SYS_kill, SYS_tkill, SYS_tgkill, SYS_rt_sigaction, SYS_rt_sigprocmask,
    SYS_rt_sigreturn, SYS_rt_sigpending, SYS_rt_sigtimedwait, SYS_rt_sigqueueinfo,
    SYS_rt_tgsigqueueinfo, SYS_rt_sigsuspend, SYS_sigaltstack, SYS_pause, SYS_restart_syscall,
    SYS_pidfd_open, SYS_pidfd_send_signal, SYS_pidfd_getfd, SYS_ptrace, SYS_process_vm_readv,
    SYS_process_vm_writev, SYS_process_madvise, SYS_kcmp, SYS_set_tid_address,
    SYS_arch_prctl, SYS_prctl, SYS_personality, SYS_rseq, SYS_seccomp,
    SYS_landlock_create_ruleset, SYS_landlock_add_rule, SYS_landlock_restrict_self,
    SYS_capget, SYS_capset,
    // Identity, limits and scheduling.
    SYS_getpid, SYS_getppid, SYS_gettid, SYS_getuid, SYS_geteuid, SYS_getgid, SYS_getegid,
    SYS_getresuid, SYS_getresgid, SYS_getgroups, SYS_setuid, SYS_setgid, SYS_setreuid,
    SYS_setregid, SYS_setresuid, SYS_setresgid, SYS_setfsuid, SYS_setfsgid, SYS_setgroups,
    SYS_getpgid, SYS_setpgid, SYS_getpgrp, SYS_getsid, SYS_setsid, SYS_getrlimit,
    SYS_setrlimit, SYS_prlimit64, SYS_getrusage, SYS_getpriority, SYS_setpriority,
    SYS_ioprio_get, SYS_ioprio_set, SYS_sched_yield, SYS_sched_setparam, SYS_sched_getparam,
    SYS_sched_setscheduler, SYS_sched_getscheduler, SYS_sched_get_priority_max,
    SYS_sched_get_priority_min, SYS_sched_rr_get_interval, SYS_sched_setaffinity,
    SYS_sched_getaffinity, SYS_sched_setattr, SYS_sched_getattr, SYS_getcpu,
    // Time and the system's description.
    SYS_time, SYS_gettimeofday, SYS_clock_gettime, SYS_clock_getres, SYS_clock_nanosleep,
    SYS_nanosleep, SYS_adjtimex, SYS_times, SYS_alarm, SYS_getitimer, SYS_setitimer,
    SYS_timer_create, SYS_timer_settime, SYS_timer_gettime, SYS_timer_getoverrun,
    SYS_timer_delete, SYS_uname, SYS_sysinfo, SYS_getrandom,
    // Sockets (which families may be made is decided below).
    SYS_connect, SYS_accept, SYS_accept4, SYS_bind, SYS_listen, SYS_shutdown, SYS_sendto,
    SYS_recvfrom, SYS_sendmsg, SYS_recvmsg, SYS_sendmmsg, SYS_recvmmsg, SYS_getsockname,
    SYS_getpeername, SYS_setsockopt, SYS_getsockopt,
    // System V and POSIX message queues, semaphores and shared memory.
    SYS_shmget, SYS_shmat, SYS_shmctl, SYS_shmdt, SYS_semget, SYS_semop, SYS_semtimedop,
    SYS_semctl, SYS_msgget, SYS_msgsnd, SYS_msgrcv, SYS_msgctl, SYS_mq_open, SYS_mq_unlink,
    SYS_mq_timedsend, SYS_mq_timedreceive, SYS_mq_notify, SYS_mq_getsetattr,
};
// clang-format on

// clang-format off
constexpr long kRefused[] = {
    SYS_mount, SYS_umount2, SYS_pivot_root, SYS_chroot, SYS_open_tree, SYS_move_mount,
    SYS_fsopen, SYS_fsconfig, SYS_fsmount, SYS_fspick, SYS_mount_setattr, SYS_swapon,
    SYS_swapoff, SYS_reboot, SYS_sethostname, SYS_setdomainname, SYS_init_module,
    SYS_finit_module, SYS_delete_module, SYS_kexec_load, SYS_kexec_file_load, SYS_acct,
    SYS_settimeofday, SYS_clock_settime, SYS_clock_adjtime, SYS_iopl, SYS_ioperm,
    SYS_quotactl, SYS_quotactl_fd, SYS_vhangup, SYS_syslog, SYS_bpf, SYS_perf_event_open,
    SYS_fanotify_init, SYS_open_by_handle_at, SYS_unshare, SYS_setns, SYS_io_uring_setup,
    SYS_io_uring_enter, SYS_io_uring_register, SYS_keyctl, SYS_add_key, SYS_request_key,
};
// clang-format on

// Past every number the kernel has now; what lies beyond is Missing like any unnamed call.
constexpr std::uint32_t kNumbers = 512;

// The other calls that make, move or change a name or its inode, which the supervisor judges
// by the name as it is when the call is made (bind only for a pathname Unix socket, which the
// filter cannot tell from the address it points to; openat2, whose flags and mode lie in
// memory the filter cannot read, always). The changes made through a descriptor alone
// (fchown, fsetxattr, fremovexattr, utimensat without a path, and fchmod above) are judged
// too: a descriptor opened to read a protected file, or one the command held before the host
// made its name, would change the file unjudged.
constexpr long kNaming[] = {
    SYS_openat2,   SYS_mkdir,     SYS_mkdirat,     SYS_symlink,      SYS_symlinkat,    SYS_link,
    SYS_linkat,    SYS_rename,    SYS_renameat,    SYS_renameat2,    SYS_bind,         SYS_unlink,
    SYS_unlinkat,  SYS_rmdir,     SYS_truncate,    SYS_chown,        SYS_lchown,       SYS_fchownat,
    SYS_fchown,    SYS_utime,     SYS_utimes,      SYS_futimesat,    SYS_utimensat,    SYS_setxattr,
    SYS_lsetxattr, SYS_fsetxattr, SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr,
};

// Where connects are judged, the calls that move a name or change an owner, a mode or an ACL
// wait for the supervisor even with no names to judge: a socket that the host makes during the
// launch is judged by its name and by the modes on its way, and the supervisor must know which
// of those the command has moved or changed.
constexpr long kRearranging[] = {
    SYS_link,      SYS_linkat,    SYS_rename,      SYS_renameat,     SYS_renameat2,
    SYS_chown,     SYS_lchown,    SYS_fchown,      SYS_fchownat,     SYS_setxattr,
    SYS_lsetxattr, SYS_fsetxattr, SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr,
};

bool changes_a_mode(Rule rule) {
    return rule == Rule::Chmod || rule == Rule::Fchmod || rule == Rule::Fchmodat;
}

// A command's own Landlock domain binds the command's calls, but not the supervisor that
// carries its name calls (and connects) out, and no interface lets the supervisor read or adopt
// it: where names or connects are supervised, the command learns that it cannot restrict
// itself, as on a kernel without Landlock, rather than believing it did.
constexpr long kLandlock[] = {
    SYS_landlock_create_ruleset,
    SYS_landlock_add_rule,
    SYS_landlock_restrict_self,
};

Rule rule_for(std::uint32_t number, bool trap_names, bool trap_connects) {
    // A bind too, so that the supervisor knows the sockets the launch made itself.
    if (trap_connects && (number == SYS_connect || number == SYS_bind)) {
        return Rule::Name;
    }
    if (trap_connects && number == SYS_sendto) {
        return Rule::SendTo;
    }
    for (const ModeCall& call : kModeCalls) {
        if (call.number == static_cast<long>(number)) {
            return call.rule;
        }
    }
    // The supervisor carries out connects too, which a domain of the command's own would not
    // bind either.
    if ((trap_names || trap_connects) &&
        std::ranges::find(kLandlock, static_cast<long>(number)) != std::end(kLandlock)) {
        return Rule::Missing;
    }
    if (trap_names) {
        if (std::ranges::find(kNaming, static_cast<long>(number)) != std::end(kNaming)) {
            return Rule::Name;
        }
    } else if (number == SYS_openat2) {
        // Its mode cannot be checked without the supervisor; programs fall back to openat, as
        // on a kernel older than openat2.
        return Rule::Missing;
    } else if (trap_connects && std::ranges::find(kRearranging, static_cast<long>(number)) !=
                                    std::end(kRearranging)) {
        return Rule::Name;
    }
    switch (number) {
        case SYS_clone:
            return Rule::Clone;
        case SYS_socket:
            return Rule::Socket;
        case SYS_socketpair:
            return Rule::SocketPair;
        case SYS_ioctl:
            return Rule::Ioctl;
        default:
            break;
    }
    if (std::ranges::find(kRefused, static_cast<long>(number)) != std::end(kRefused)) {
        return Rule::Refuse;
    }
    if (std::ranges::find(kAllowed, static_cast<long>(number)) != std::end(kAllowed)) {
        return Rule::Allow;
    }
    return Rule::Missing;
}

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;

// The btrfs ioctls that make or remove a subvolume or a snapshot.
constexpr unsigned long kSubvolumeCalls[] = {
    BTRFS_IOC_SNAP_CREATE,      BTRFS_IOC_SNAP_CREATE_V2, BTRFS_IOC_SUBVOL_CREATE,
    BTRFS_IOC_SUBVOL_CREATE_V2, BTRFS_IOC_SNAP_DESTROY,   BTRFS_IOC_SNAP_DESTROY_V2,
};
constexpr std::uint32_t kNoSuchCall = SECCOMP_RET_ERRNO | ENOSYS;
constexpr std::uint32_t kNotify = SECCOMP_RET_USER_NOTIF;
constexpr std::uint32_t kNumber = offsetof(seccomp_data, nr);

// The low half of argument `index`, which is all the kernel reads of an int or unsigned int.
constexpr std::uint32_t argument(int index) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                      sizeof(std::uint64_t) * static_cast<unsigned>(index));
}

// Every namespace flag of clone.
constexpr std::uint32_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                          CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                          CLONE_NEWNET;

// A run of call numbers, from `first` up to the next run, that share one rule.
struct Run {
    std::uint32_t first;
    Rule rule;
};

class Builder {
  public:
    Builder(bool unix_sockets, bool trap_names, bool trap_connects)
        : unix_sockets_(unix_sockets), trap_names_(trap_names), trap_connects_(trap_connects) {}

    std::vector<sock_filter> build() && {
        program_ = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, kRefuse),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumber),
            BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, kRefuse),
        };
        std::vector<Run> runs;
        for (std::uint32_t number = 0; number <= kNumbers; ++number) {
            const Rule rule =
                number == kNumbers ? Rule::Missing : rule_for(number, trap_names_, trap_connects_);
            if (runs.empty() || runs.back().rule != rule) {
                runs.push_back(Run{number, rule});
            }
        }
        search(runs, 0, runs.size());
        emit_arguments();
        return std::move(program_);
    }

  private:
    // A binary search over the runs by the call number in the accumulator. Each test jumps to
    // its upper half with an unconditional jump, since a conditional one reaches only 255
    // instructions ahead.
    void search(const std::vector<Run>& runs, std::size_t begin, std::size_t end) {
        if (end - begin == 1) {
            leaf(runs[begin].rule);
            return;
        }
        const std::size_t middle = begin + (end - begin) / 2;
        program_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, runs[middle].first, 0, 1));
        const std::size_t to_upper = program_.size();
        program_.push_back(BPF_STMT(BPF_JMP | BPF_JA, 0));
        search(runs, begin, middle);
        program_[to_upper].k = static_cast<std::uint32_t>(program_.size() - to_upper - 1);
        search(runs, middle, end);
    }

    void leaf(Rule rule) {
        switch (rule) {
            case Rule::Allow:
                program_.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
                return;
            case Rule::Refuse:
                program_.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuse));
                return;
            case Rule::Missing:
                program_.push_back(BPF_STMT(BPF_RET | BPF_K, kNoSuchCall));
                return;
            case Rule::Name:
                program_.push_back(BPF_STMT(BPF_RET | BPF_K, kNotify));
                return;
            default:
                jumps_.emplace_back(program_.size(), rule);
                program_.push_back(BPF_STMT(BPF_JMP | BPF_JA, 0));
                return;
        }
    }

    // `answer` when the accumulator equals `value`, else on to the next instruction.
    void answer_if(std::uint32_t value, std::uint32_t answer) {
        program_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
        program_.push_back(BPF_STMT(BPF_RET | BPF_K, answer));
    }

    void load(std::uint32_t offset) {
        program_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
    }

    void answer(std::uint32_t value) { program_.push_back(BPF_STMT(BPF_RET | BPF_K, value)); }

    // A call of kModeCalls: EPERM for a mode with a set-id bit (for an open, only when it
    // creates), then the supervisor for one that makes a name, else allowed. An O_PATH open
    // reads, writes and makes nothing, and is allowed as it is.
    void emit_mode_call(const ModeCall& call) {
        const bool notify =
            call.supervised && (trap_names_ || (trap_connects_ && changes_a_mode(call.rule)));
        std::optional<std::size_t> path_only;
        if (call.flags_argument >= 0) {
            load(argument(call.flags_argument));
            path_only = program_.size();
            program_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_PATH, 0, 0));
            // Not creating: past the mode's test, to what decides on the supervisor.
            program_.push_back(
                BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT | kTemporaryFile, 0, 3));
        }
        load(argument(call.mode_argument));
        program_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kSetIds, 0, 1));
        answer(kRefuse);
        if (notify && call.flags_argument >= 0) {
            load(argument(call.flags_argument));
            program_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kSupervisedOpen, 0, 1));
        }
        if (notify) {
            answer(kNotify);
        }
        if (path_only) {
            program_[*path_only].jt = static_cast<std::uint8_t>(program_.size() - *path_only - 1);
        }
        answer(kAllow);
    }

    // The calls decided by their arguments, each reached from its leaves.
    void emit_arguments() {
        std::vector<Rule> rules = {Rule::Clone, Rule::Socket, Rule::SocketPair, Rule::Ioctl,
                                   Rule::SendTo};
        for (const ModeCall& call : kModeCalls) {
            rules.push_back(call.rule);
        }
        for (const Rule rule : rules) {
            const std::size_t start = program_.size();
            for (const auto& [at, target] : jumps_) {
                if (target == rule) {
                    program_[at].k = static_cast<std::uint32_t>(start - at - 1);
                }
            }
            if (const auto* call = std::ranges::find(kModeCalls, rule, &ModeCall::rule);
                call != std::end(kModeCalls)) {
                emit_mode_call(*call);
                continue;
            }
            switch (rule) {
                case Rule::Clone:
                    load(argument(0));
                    program_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kNamespaceFlags, 0, 1));
                    answer(kRefuse);
                    answer(kAllow);
                    break;
                case Rule::Socket:
                    load(argument(0));
                    answer_if(AF_INET, kAllow);
                    answer_if(AF_INET6, kAllow);
                    answer_if(AF_UNIX, unix_sockets_ ? kAllow : kRefuse);
                    program_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 3));
                    load(argument(2));
                    answer_if(NETLINK_ROUTE, kAllow);
                    answer(kRefuse);
                    break;
                case Rule::SocketPair: {
                    // A connected pair reaches nothing outside the process that made it; a
                    // datagram pair's socket (SOCK_RAW makes one too) can still be connected or
                    // sent to any socket's name, which only a launch allowed Unix sockets may
                    // reach.
                    load(argument(0));
                    const std::size_t other_family = program_.size();
                    program_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 0));
                    if (!unix_sockets_) {
                        load(argument(1));
                        program_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSocketType));
                        program_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 1, 0));
                        program_.push_back(
                            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_SEQPACKET, 0, 1));
                    }
                    answer(kAllow);
                    program_[other_family].jf =
                        static_cast<std::uint8_t>(program_.size() - other_family - 1);
                    answer(kRefuse);
                    break;
                }
                case Rule::SendTo:
                    // Sent where the socket is connected (no address) as a send is; an address,
                    // of any width, is judged as a connect to it would be.
                    load(argument(4));
                    program_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2));
                    load(argument(4) + static_cast<std::uint32_t>(sizeof(std::uint32_t)));
                    program_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
                    answer(kNotify);
                    answer(kAllow);
                    break;
                case Rule::Ioctl:
                    load(argument(1));
                    answer_if(TIOCSTI, kRefuse);
                    answer_if(TIOCLINUX, kRefuse);
                    // A btrfs subvolume or snapshot is a name the kernel makes or removes with
                    // no lookup the supervisor, Landlock or the guard could judge, and a snapshot
                    // copies a whole tree (denied files, names hidden by mounts) to a new name.
                    for (const unsigned long call : kSubvolumeCalls) {
                        answer_if(static_cast<std::uint32_t>(call), kRefuse);
                    }
                    answer(kAllow);
                    break;
                default:
                    break;
            }
        }
    }

    bool unix_sockets_;
    bool trap_names_;
    bool trap_connects_;
    std::vector<sock_filter> program_;
    std::vector<std::pair<std::size_t, Rule>> jumps_;
};

}  // namespace

std::vector<sock_filter> system_call_filter(bool unix_sockets, bool trap_names,
                                            bool trap_connects) {
    return Builder(unix_sockets, trap_names, trap_connects).build();
}

}  // namespace halvern_sandbox_exec
