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

#include "halvern_sys/io.hpp"
#include "halvern_sys/io_error.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_text/quote.hpp"
#include "landlock.hpp"
#include "system_call_filter.hpp"

namespace halvern_sandbox_exec {

namespace {

using Result = std::expected<void, ExecError>;
using halvern_sys::UniqueFd;

ExecError os_failure(std::string_view what, int error_number) {
    return ExecError::confinement(
        fmt::format("{}: {}", what, halvern_sys::IoError::from_os(error_number).message()));
}

ExecError path_failure(std::string_view what, const std::string& path, int error_number) {
    return os_failure(fmt::format("{} {}", what, halvern_text::quote(path)), error_number);
}

// --- mounts -------------------------------------------------------------------------------

Result enter_mount_namespace() {
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::unexpected(os_failure("cannot make a private mount namespace", errno));
    }
    // Nothing done here may reach the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::unexpected(os_failure("cannot make the mounts private", errno));
    }
    return {};
}

// The place `path` names, opened once without following any link on the way (nor a /proc
// magic link), so that what the plan checked is what gets mounted: a link put on the way since
// then (by a writer racing the launch) fails the launch instead of moving the mount.
// The same holds for a Landlock grant, which is made on the descriptor.
std::expected<UniqueFd, ExecError> open_exactly(const std::string& path, std::string_view what) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0) {
        return std::unexpected(path_failure(what, path, errno));
    }
    return UniqueFd(static_cast<int>(fd));
}

std::expected<UniqueFd, ExecError> open_target(const std::string& path) {
    return open_exactly(path, "cannot open mount target");
}

Result attach(int tree, int target, const std::string& path) {
    if (::move_mount(tree, "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) !=
        0) {
        return std::unexpected(path_failure("cannot mount over", path, errno));
    }
    return {};
}

// A copy of the mounts at `target` (with those below it), to be put back over it.
std::expected<UniqueFd, ExecError> copy_tree(int target, const std::string& path) {
    UniqueFd tree(::open_tree(target, "",
                              OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH));
    if (!tree) {
        return std::unexpected(path_failure("cannot bind", path, errno));
    }
    return tree;
}

// A copy of the mounts at `path`, optionally read-only, put back over it.
Result bind_onto_itself(const std::string& path, bool read_only) {
    auto target = HALVERN_TRY(open_target(path));
    auto tree = HALVERN_TRY(copy_tree(target.get(), path));
    if (read_only) {
        mount_attr attributes{};
        attributes.attr_set = MOUNT_ATTR_RDONLY;
        if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attributes,
                            sizeof attributes) != 0) {
            return std::unexpected(path_failure("cannot make read-only", path, errno));
        }
    }
    return attach(tree.get(), target.get(), path);
}

// An empty, read-only tmpfs whose root and single file "empty" nobody may open (mode 0, and
// the sandbox holds no capability that overrides it).
std::expected<UniqueFd, ExecError> empty_filesystem() {
    UniqueFd context(::fsopen("tmpfs", FSOPEN_CLOEXEC));
    if (!context) {
        return std::unexpected(os_failure("cannot make an empty filesystem", errno));
    }
    if (::fsconfig(context.get(), FSCONFIG_SET_STRING, "mode", "0", 0) != 0 ||
        ::fsconfig(context.get(), FSCONFIG_SET_STRING, "size", "4k", 0) != 0 ||
        ::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
        return std::unexpected(os_failure("cannot make an empty filesystem", errno));
    }
    UniqueFd mount(::fsmount(context.get(), FSMOUNT_CLOEXEC,
                             MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC));
    if (!mount) {
        return std::unexpected(os_failure("cannot make an empty filesystem", errno));
    }
    auto file = halvern_sys::open_at(mount.get(), "empty", O_CREAT | O_EXCL | O_WRONLY, 0);
    if (!file) {
        return std::unexpected(ExecError::confinement(
            fmt::format("cannot make an empty file: {}", file.error().message())));
    }
    file->reset();  // a file open for writing would keep the mount writable
    mount_attr attributes{};
    attributes.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(mount.get(), "", AT_EMPTY_PATH, &attributes, sizeof attributes) != 0) {
        return std::unexpected(os_failure("cannot make the empty filesystem read-only", errno));
    }
    return mount;
}

Result hide(int empty, const Mount& mount) {
    const bool directory = mount.kind == Mount::Kind::HideDirectory;
    UniqueFd copy(
        ::open_tree(empty, directory ? "" : "empty",
                    OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | (directory ? AT_EMPTY_PATH : 0)));
    if (!copy) {
        return std::unexpected(path_failure("cannot prepare the mount over", mount.path, errno));
    }
    auto target = HALVERN_TRY(open_target(mount.path));
    return attach(copy.get(), target.get(), mount.path);
}

// Every mount read-only, then the write roots put back as they were.
Result make_root_read_only(const ConfinementPlan& plan) {
    // Each root's place and its copy, both taken before anything changes.
    std::vector<std::pair<UniqueFd, UniqueFd>> writable;
    for (const std::string& root : plan.writable_roots) {
        auto target = HALVERN_TRY(open_target(root));
        auto tree = HALVERN_TRY(copy_tree(target.get(), root));
        writable.emplace_back(std::move(target), std::move(tree));
    }
    mount_attr attributes{};
    attributes.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attributes, sizeof attributes) != 0) {
        return std::unexpected(os_failure("cannot make the filesystem read-only", errno));
    }
    for (std::size_t i = 0; i < writable.size(); ++i) {
        const auto& [target, tree] = writable[i];
        HALVERN_TRY(attach(tree.get(), target.get(), plan.writable_roots[i]));
    }
    return {};
}

Result make_mounts_over(const ConfinementPlan& plan) {
    if (plan.read_only_root) {
        HALVERN_TRY(make_root_read_only(plan));
    }
    for (const std::string& pin : plan.pins) {
        HALVERN_TRY(bind_onto_itself(pin, false));
    }
    UniqueFd empty;
    for (const Mount& mount : plan.mounts) {
        if (mount.kind == Mount::Kind::ReadOnly) {
            HALVERN_TRY(bind_onto_itself(mount.path, true));
            continue;
        }
        if (!empty) {
            empty = HALVERN_TRY(empty_filesystem());
        }
        HALVERN_TRY(hide(empty.get(), mount));
    }
    if (plan.read_only_kernel_interfaces) {
        for (const std::string path : {"/proc", "/sys"}) {
            HALVERN_TRY(bind_onto_itself(path, true));
        }
    }
    return {};
}

// The namespace's own processes, read-only like the kernel's other interfaces. Landlock's grant
// on /proc is made after this, since a grant holds for the filesystem it was made on.
Result mount_process_filesystem() {
    UniqueFd context(::fsopen("proc", FSOPEN_CLOEXEC));
    if (!context || ::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
        return std::unexpected(os_failure("cannot make the process filesystem", errno));
    }
    UniqueFd mount(
        ::fsmount(context.get(), FSMOUNT_CLOEXEC,
                  MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC));
    if (!mount) {
        return std::unexpected(os_failure("cannot make the process filesystem", errno));
    }
    auto target = HALVERN_TRY(open_target("/proc"));
    return attach(mount.get(), target.get(), "/proc");
}

Result make_mounts(const ConfinementPlan& plan) {
    // The working directory is held by the mount it was entered through; it is entered again
    // once the mounts are made, so relative paths reach what they now cover.
    std::string directory(PATH_MAX, '\0');
    if (::getcwd(directory.data(), directory.size()) == nullptr) {
        return std::unexpected(os_failure("cannot read the working directory", errno));
    }
    directory.resize(std::char_traits<char>::length(directory.c_str()));
    HALVERN_TRY(make_mounts_over(plan));
    if (::chdir(directory.c_str()) != 0) {
        return std::unexpected(
            path_failure("cannot enter the working directory", directory, errno));
    }
    return {};
}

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
    std::vector<sock_filter> program = system_call_filter(plan.unix_sockets, plan.supervise_names);
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    const unsigned flags = plan.supervise_names ? SECCOMP_FILTER_FLAG_NEW_LISTENER |
                                                      SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
                                                : 0U;
    const long result = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &filter);
    if (result < 0) {
        return std::unexpected(os_failure("cannot install the system-call filter", errno));
    }
    return plan.supervise_names ? UniqueFd(static_cast<int>(result)) : UniqueFd();
}

}  // namespace

std::expected<void, ExecError> isolate(const ConfinementPlan& plan) {
    HALVERN_TRY(enter_mount_namespace());
    HALVERN_TRY(make_mounts(plan));
    return set_up_network(plan);
}

std::expected<UniqueFd, ExecError> confine(const ConfinementPlan& plan, int abi) {
    HALVERN_TRY(mount_process_filesystem());
    HALVERN_TRY(confine_thread(plan, abi));
    return install_filter(plan);
}

std::expected<void, ExecError> confine_thread(const ConfinementPlan& plan, int abi) {
    auto ruleset = HALVERN_TRY(build_ruleset(plan, abi));
    HALVERN_TRY(drop_capabilities());
    return ruleset.restrict_self();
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
