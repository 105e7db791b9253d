// The namespaces, mounts and restrictions that confine a command.
#include "confine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <optional>

#include "halvern_sys/io.hpp"
#include "halvern_sys/io_error.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_text/quote.hpp"
#include "landlock.hpp"
#include "mounts.hpp"
#include "name_lookup.hpp"
#include "name_supervisor.hpp"
#include "pid_namespace.hpp"
#include "read_guard.hpp"
#include "system_call_filter.hpp"

namespace halvern_sandbox_exec {

namespace {

using Result = std::expected<void, ExecError>;
using halvern_sys::UniqueFd;

// --- network ------------------------------------------------------------------------------

// A proxied command must already be in its launch's own namespace: loopback and nothing else.
Result check_private_network() {
    struct if_nameindex* interfaces = ::if_nameindex();
    if (interfaces == nullptr) {
        return std::unexpected(os_failure("cannot list the network interfaces", errno));
    }
    std::string other;
    for (const struct if_nameindex* entry = interfaces; entry->if_index != 0; ++entry) {
        if (std::string_view(entry->if_name) != "lo") {
            other = entry->if_name;
            break;
        }
    }
    ::if_freenameindex(interfaces);
    if (!other.empty()) {
        return std::unexpected(ExecError::confinement(fmt::format(
            "a proxied network needs the launch's private network namespace, but this one has "
            "the interface {}",
            halvern_text::quote(other))));
    }
    return {};
}

Result set_up_network(const ConfinementPlan& plan) {
    switch (plan.network) {
        case NetworkMode::Disabled:
            if (::unshare(CLONE_NEWNET) != 0) {
                return std::unexpected(os_failure("cannot make an empty network namespace", errno));
            }
            return {};
        case NetworkMode::Proxied:
            return check_private_network();
        case NetworkMode::Unrestricted:
            return {};
    }
    return {};
}

// --- Landlock -----------------------------------------------------------------------------

std::expected<landlock::Ruleset, ExecError> build_ruleset(const ConfinementPlan& plan, int abi,
                                                          bool scope_abstract_sockets = true) {
    using namespace landlock;
    const Access filesystem = plan.filesystem_rules ? filesystem_rights(abi) : 0;
    const Access network =
        plan.network == NetworkMode::Unrestricted ? 0 : kNetBindTcp | kNetConnectTcp;
    const Access scopes =
        scope_abstract_sockets ? kScopeAbstractUnixSocket | kScopeSignal : kScopeSignal;
    auto ruleset = HALVERN_TRY(Ruleset::create(filesystem, network, scopes));
    for (const PathGrant& grant : plan.grants) {
        auto fd = HALVERN_TRY(open_exactly(grant.path, "cannot open granted path"));
        HALVERN_TRY(ruleset.allow_path(fd.get(), grant.access, grant.path));
    }
    if (plan.network == NetworkMode::Proxied && plan.gateway_port) {
        HALVERN_TRY(ruleset.allow_port(kNetConnectTcp, *plan.gateway_port));
    }
    return ruleset;
}

// --- privileges ---------------------------------------------------------------------------

Result drop_capabilities() {
    // Root keeps no capability across execve, and nothing can turn this off again.
    constexpr unsigned long kSecureBits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED |
                                          SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED |
                                          SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
                                          SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
    if (::prctl(PR_SET_SECUREBITS, kSecureBits, 0, 0, 0) != 0) {
        return std::unexpected(os_failure("cannot lock the root privilege rules", errno));
    }
    for (unsigned long capability = 0;; ++capability) {
        if (::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) < 0) {
            break;  // past the last capability this kernel knows
        }
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            return std::unexpected(os_failure(
                fmt::format("cannot drop capability {} from the bounding set", capability), errno));
        }
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return std::unexpected(os_failure("cannot set no new privileges", errno));
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
        return std::unexpected(os_failure("cannot clear the ambient capabilities", errno));
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capset, &header, data) != 0) {
        return std::unexpected(os_failure("cannot drop the capabilities", errno));
    }
    return {};
}

// --- system calls -------------------------------------------------------------------------

// The filter, and with supervised names the listener its notifications arrive on. A call waits
// for its answer killably only, once the supervisor has taken it: a signal that the command
// handles never interrupts an operation the supervisor is carrying out for it.
std::expected<UniqueFd, ExecError> install_filter(const ConfinementPlan& plan) {
    std::vector<sock_filter> program =
        system_call_filter(plan.unix_sockets, plan.supervise_names, plan.supervise_connects);
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    const unsigned flags = plan.supervised() ? SECCOMP_FILTER_FLAG_NEW_LISTENER |
                                                   SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
                                             : 0U;
    const long result = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &filter);
    if (result < 0) {
        return std::unexpected(os_failure("cannot install the system-call filter", errno));
    }
    return plan.supervised() ? UniqueFd(static_cast<int>(result)) : UniqueFd();
}

// A failure in the init ends it without running anything; the relay sees why in its status.
void or_refuse(std::expected<void, ExecError> step) {
    if (!step) {
        PidNamespace::refuse(step.error());
    }
}

template <class T>
T or_refuse(std::expected<T, ExecError> step) {
    if (!step) {
        PidNamespace::refuse(step.error());
    }
    return std::move(*step);
}

Result enter_ipc_namespace() {
    if (::unshare(CLONE_NEWIPC) != 0) {
        return std::unexpected(os_failure("cannot make a private IPC namespace", errno));
    }
    return {};
}

// The supervisor's threads, or none when no name needs judging.
std::expected<std::optional<NameSupervisor>, ExecError> prepare_supervisor(
    const ConfinementPlan& plan, int abi) {
    if (!plan.supervised()) {
        return std::nullopt;
    }
    return HALVERN_TRY(NameSupervisor::prepare(plan, abi));
}

}  // namespace

ExecError confine_and_run(ConfinementPlan plan, int abi, const std::vector<std::string>& command,
                          UniqueFd guard_keeper) {
    const auto steps = [&]() -> Result {
        // Namespaces that every thread and process of the launch shares. unshare changes only
        // the calling thread, so they come before the supervisor's threads exist.
        HALVERN_TRY(enter_mount_namespace());
        HALVERN_TRY(enter_ipc_namespace());
        // The host's view made over, then the launch's own /dev/shm and terminals on top of the
        // read-only root.
        const std::string directory = HALVERN_TRY(working_directory());
        if (!HALVERN_TRY(make_mounts(plan))) {
            // A hidden path that a mount was to hold in place is gone: names made there are
            // judged after all.
            plan.supervise_names = true;
        }
        HALVERN_TRY(mount_private_devices());
        HALVERN_TRY(set_up_network(plan));
        // The relay's channels to the init, with inherited descriptors closed, signals blocked.
        PidNamespace launch = HALVERN_TRY(PidNamespace::prepare(guard_keeper.get()));
        // The supervisor's threads before the PID namespace, after which no thread can be made.
        std::optional<NameSupervisor> supervisor = HALVERN_TRY(prepare_supervisor(plan, abi));
        // The /proc where the command's threads have the ids that its notifications give,
        // opened before the init mounts its own over it.
        UniqueFd processes(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!processes) {
            return std::unexpected(os_failure("cannot open /proc", errno));
        }
        hold_mapping_table(processes.get());
        // The guard of reads under deny globs: it needs this thread's privileges, its thread
        // this side of the PID namespace, and the mounts it watches in place.
        const int guard_group = HALVERN_TRY(start_read_guard(plan, processes.get()));
        // Held outside the launch before any of its processes runs: whatever ends this process,
        // the guard's group, and with it every open it holds, outlives the command.
        HALVERN_TRY(hand_group_to_keeper(std::move(guard_keeper), guard_group));
        // The command starts where it was started, on the mounts now in place, the guard's
        // binds among them: a relative open is watched as the same open by absolute path is.
        HALVERN_TRY(enter_again(directory));
        if (!HALVERN_TRY(launch.start_init())) {
            // The relay: it supervises the command's names once the init hands the listener
            // over, and ends as the command does.
            if (UniqueFd listener = launch.take_listener(); listener) {
                auto started = supervisor
                                   ? supervisor->start(std::move(listener), std::move(processes))
                                   : Result(std::unexpected(ExecError::confinement(
                                         "the filter has a listener but nothing "
                                         "supervises it")));
                if (!started) {
                    report(started.error());
                }
                launch.confirm(started.has_value());
            }
            launch.relay();
        }
        // The init, PID 1 of the namespace, confines itself for good: its own /proc with the
        // root-only entries hidden, then the Landlock grants (which hold for the inodes they
        // are made on, so every mount comes first), no capabilities, and the filter last.
        processes.reset();
        or_refuse(mount_process_filesystem());
        or_refuse(hide_root_only_process_entries(plan.network != NetworkMode::Unrestricted));
        landlock::Ruleset ruleset = or_refuse(build_ruleset(plan, abi));
        or_refuse(drop_capabilities());
        or_refuse(ruleset.restrict_self());
        UniqueFd listener = or_refuse(install_filter(plan));
        // With supervised names the command starts only once its supervisor runs.
        if (listener && !launch.hand_over(std::move(listener))) {
            ::_exit(kRefusedStatus);
        }
        launch.run_command(command);
    };
    return steps().error();
}

std::expected<void, ExecError> confine_thread(const ConfinementPlan& plan, int abi) {
    // The supervisor connects the command's sockets, and a Landlock domain of its own, beside
    // the command's, would keep it from the command's own abstract sockets. In a network
    // namespace of the launch's own every abstract socket is the launch's; elsewhere the host's
    // are there too, and the supervisor stays scoped, so that the command reaches none of them.
    const bool scope_abstract_sockets = plan.network == NetworkMode::Unrestricted;
    auto ruleset = HALVERN_TRY(build_ruleset(plan, abi, scope_abstract_sockets));
    HALVERN_TRY(drop_capabilities());
    return ruleset.restrict_self();
}

bool drop_thread_privileges() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_capset, &header, data) == 0;
}

ExecError exec_command(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    const int error_number = errno;
    return ExecError::confinement(
        fmt::format("cannot run {}: {}", halvern_text::quote(command.front()),
                    halvern_sys::IoError::from_os(error_number).message()));
}

}  // namespace halvern_sandbox_exec
