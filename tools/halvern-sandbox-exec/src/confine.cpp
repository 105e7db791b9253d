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

std::expected<landlock::Ruleset, ExecError> build_ruleset(const ConfinementPlan& plan, int abi) {
    using namespace landlock;
    const Access filesystem = plan.filesystem_rules ? filesystem_rights(abi) : 0;
    const Access network =
        plan.network == NetworkMode::Unrestricted ? 0 : kNetBindTcp | kNetConnectTcp;
    // Abstract sockets and signals only within the launch's own domain, the supervisor's
    // thread included.
    auto ruleset =
        HALVERN_TRY(Ruleset::create(filesystem, network, kScopeAbstractUnixSocket | kScopeSignal));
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
        // The host's /proc, where the guard tells the names of the files it is asked about,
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
            // The relay: the supervisor's opens in the init are of names it has judged already,
            // which the guard knows before the init runs anything; then it ends as the command
            // does.
            (void)processes.release();  // the guard's, for the life of the relay
            let_guard_through(launch.init_process());
            launch.confirm();
            launch.relay();
        }
        // The init, PID 1 of the namespace, confines itself for good: its own /proc with the
        // root-only entries hidden, then the Landlock grants (which hold for the inodes they
        // are made on, so every mount comes first) and no capabilities. The command's process
        // inherits all of that and installs the filter last; the supervisor's thread, started
        // here once the command's process has its id, inherits it all but the filter.
        (void)processes.release();  // closed by the init's start, with the relay's others
        forget_mapping_table();
        or_refuse(mount_process_filesystem());
        or_refuse(hide_root_only_process_entries(plan.network != NetworkMode::Unrestricted));
        if (plan.supervised()) {
            UniqueFd own(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!own) {
                PidNamespace::refuse(os_failure("cannot open the launch's /proc", errno));
            }
            hold_mapping_table(own.get());
        }
        landlock::Ruleset ruleset = or_refuse(build_ruleset(plan, abi));
        or_refuse(drop_capabilities());
        or_refuse(ruleset.restrict_self());
        // The command starts only once the relay has told the guard of the supervisor.
        if (!launch.relay_confirmed()) {
            ::_exit(kRefusedStatus);
        }
        std::optional<NameSupervisor> supervisor;
        PidNamespace::CommandStart start{.filter = [&plan] { return install_filter(plan); },
                                         .supervise = {}};
        if (plan.supervised()) {
            start.supervise = [&plan, &supervisor](UniqueFd listener) -> Result {
                supervisor = HALVERN_TRY(NameSupervisor::start(plan));
                return supervisor->serve(std::move(listener));
            };
        }
        launch.run_command(command, start);
    };
    return steps().error();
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
