// The mounts of a launch's private mount namespace.
#include "mounts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern_path/lexical.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/io_error.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_text/quote.hpp"

namespace halvern_sandbox_exec {

namespace {

using Result = std::expected<void, ExecError>;
using halvern_sys::UniqueFd;

ExecError path_failure(std::string_view what, const std::string& path, int error_number) {
    return os_failure(fmt::format("{} {}", what, halvern_text::quote(path)), error_number);
}

// `path` opened once without following any link on the way (nor a /proc magic link): the
// descriptor, or -1 with errno set.
int open_exact(const std::string& path) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

std::expected<UniqueFd, ExecError> open_target(const std::string& path) {
    return open_exactly(path, "cannot open mount target");
}

// The place of a planned mount, or nothing when its name is gone by now (removed since it was
// planned, or a directory on its way removed or made a file): what is not there any more
// needs nothing taken away, and a name made there since is judged as any name made during the
// launch.
std::expected<std::optional<UniqueFd>, ExecError> open_target_if_present(const std::string& path) {
    const int fd = open_exact(path);
    if (fd >= 0) {
        return UniqueFd(fd);
    }
    const int error_number = errno;
    if (name_vanished(error_number)) {
        return std::nullopt;
    }
    return std::unexpected(path_failure("cannot open mount target", path, error_number));
}

// Mounts `tree` over `target`; false when the target was removed since it was opened.
std::expected<bool, ExecError> attach_if_present(int tree, int target, const std::string& path) {
    if (::move_mount(tree, "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) ==
        0) {
        return true;
    }
    const int error_number = errno;
    if (error_number == ENOENT) {
        return false;
    }
    return std::unexpected(path_failure("cannot mount over", path, error_number));
}

Result attach(int tree, int target, const std::string& path) {
    if (!HALVERN_TRY(attach_if_present(tree, target, path))) {
        return std::unexpected(path_failure("cannot mount over", path, ENOENT));
    }
    return {};
}

// Mounts `tree_for(target)` over the place `path` names; false when the name is gone. A name
// replaced between its opening and the mount (a file renamed over it) is opened again, so the
// name that exists is the one covered.
template <class TreeFor>
std::expected<bool, ExecError> mount_over_present(const std::string& path, TreeFor tree_for) {
    constexpr int kTries = 8;
    for (int tries = 0; tries < kTries; ++tries) {
        auto target = HALVERN_TRY(open_target_if_present(path));
        if (!target) {
            return false;
        }
        UniqueFd tree = HALVERN_TRY(tree_for(target->get()));
        if (HALVERN_TRY(attach_if_present(tree.get(), target->get(), path))) {
            return true;
        }
    }
    return std::unexpected(path_failure("cannot mount over", path, ENOENT));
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

// A copy of the mounts at `path`, optionally read-only, put back over it; false when the
// name is gone by now.
std::expected<bool, ExecError> bind_onto_itself(const std::string& path, bool read_only) {
    return mount_over_present(path, [&](int target) -> std::expected<UniqueFd, ExecError> {
        auto tree = HALVERN_TRY(copy_tree(target, path));
        if (read_only) {
            mount_attr attributes{};
            attributes.attr_set = MOUNT_ATTR_RDONLY;
            if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attributes,
                                sizeof attributes) != 0) {
                return std::unexpected(path_failure("cannot make read-only", path, errno));
            }
        }
        return tree;
    });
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

// False when the name is gone by now.
std::expected<bool, ExecError> hide(int empty, const Mount& mount) {
    const bool directory = mount.kind == Mount::Kind::HideDirectory;
    return mount_over_present(mount.path, [&](int) -> std::expected<UniqueFd, ExecError> {
        UniqueFd copy(
            ::open_tree(empty, directory ? "" : "empty",
                        OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | (directory ? AT_EMPTY_PATH : 0)));
        if (!copy) {
            return std::unexpected(
                path_failure("cannot prepare the mount over", mount.path, errno));
        }
        return copy;
    });
}

// A socket's cover, placed when its name still leads to it without a link on the way.
bool cover_socket(int empty, const Mount& mount) {
    const UniqueFd target(open_exact(mount.path));
    struct stat metadata {};
    if (!target || ::fstat(target.get(), &metadata) != 0 || !S_ISSOCK(metadata.st_mode)) {
        return false;
    }
    const UniqueFd copy(::open_tree(empty, "empty", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    return copy && ::move_mount(copy.get(), "", target.get(), "",
                                MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0;
}

// The mount at /dev, where the host keeps the devices every program needs, when /dev is a
// mount of its own whose devices can be opened; nothing otherwise (then no device opens).
std::expected<std::optional<UniqueFd>, ExecError> device_mount() {
    const int fd = open_exact("/dev");
    if (fd < 0) {
        const int error_number = errno;
        if (name_vanished(error_number) || error_number == ELOOP) {
            return std::nullopt;
        }
        return std::unexpected(path_failure("cannot open", "/dev", error_number));
    }
    UniqueFd devices(fd);
    struct statx metadata {};
    struct statvfs filesystem {};
    if (::statx(devices.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &metadata) != 0 ||
        ::fstatvfs(devices.get(), &filesystem) != 0) {
        return std::unexpected(path_failure("cannot inspect", "/dev", errno));
    }
    if ((metadata.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0 ||
        (filesystem.f_flag & ST_NODEV) != 0) {
        return std::nullopt;
    }
    return devices;
}

// No device node opens outside the mount at /dev. The guard of reads cannot hold such opens
// (the kernel raises no permission event for a device's open), so a node the host keeps in a
// workspace, under another root or under a denied name would open as if allowed; on a nodev
// mount the kernel refuses it with EACCES. Done before any copy of a mount is taken, so that
// every mount made later (the write roots put back, pins, read-only binds, the guard's binds)
// is a copy that carries nodev, or a copy of /dev's own that keeps its devices.
Result refuse_devices_outside_dev() {
    auto devices = HALVERN_TRY(device_mount());
    mount_attr attributes{};
    attributes.attr_set = MOUNT_ATTR_NODEV;
    if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attributes, sizeof attributes) != 0) {
        return std::unexpected(os_failure("cannot refuse the devices outside /dev", errno));
    }
    if (devices) {
        // Only the mount at /dev itself: those below it (/dev/shm, /dev/mqueue, the host's
        // terminals, soon covered by the launch's own) keep nodev.
        mount_attr kept{};
        kept.attr_clr = MOUNT_ATTR_NODEV;
        if (::mount_setattr(devices->get(), "", AT_EMPTY_PATH, &kept, sizeof kept) != 0) {
            return std::unexpected(os_failure("cannot keep the devices of /dev", errno));
        }
    }
    return {};
}

// Every mount read-only, then the write roots put back as they were.
Result make_root_read_only(const ConfinementPlan& plan) {
    // Each root's place and its copy, both taken before the root is made read-only.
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

// Whether every mount that holds a hidden path in place was made.
std::expected<bool, ExecError> make_mounts_over(const ConfinementPlan& plan) {
    // Where the root stays writable too (a write root "/", an unrestricted filesystem): a
    // device would open there past every denial as well.
    HALVERN_TRY(refuse_devices_outside_dev());
    if (plan.read_only_root) {
        HALVERN_TRY(make_root_read_only(plan));
    }
    bool held = true;
    const auto made = [&plan, &held](bool mounted, const std::string& path) {
        held = held && (mounted || std::ranges::none_of(plan.held_by_mounts, [&path](auto& kept) {
                            return halvern_path::is_within(kept, path);
                        }));
    };
    for (const std::string& pin : plan.pins) {
        made(HALVERN_TRY(bind_onto_itself(pin, false)), pin);
    }
    UniqueFd empty;
    for (const Mount& mount : plan.mounts) {
        if (mount.kind == Mount::Kind::ReadOnly) {
            made(HALVERN_TRY(bind_onto_itself(mount.path, true)), mount.path);
            continue;
        }
        if (!empty) {
            empty = HALVERN_TRY(empty_filesystem());
        }
        if (mount.kind == Mount::Kind::CoverSocket) {
            // Changed since it was planned (a link put on its way, the name gone): the name
            // reaches no socket of the plan's any more, and no launch fails for it.
            (void)cover_socket(empty.get(), mount);
            continue;
        }
        made(HALVERN_TRY(hide(empty.get(), mount)), mount.path);
    }
    if (plan.read_only_kernel_interfaces) {
        for (const std::string path : {"/proc", "/sys"}) {
            if (!HALVERN_TRY(bind_onto_itself(path, true))) {
                return std::unexpected(path_failure("cannot make read-only", path, ENOENT));
            }
        }
    }
    return held;
}

// A new filesystem of `type` with `settings` (name and value; a value of nullptr sets a flag),
// mounted over the directory `path` with `attributes`.
Result mount_new(const char* type,
                 std::initializer_list<std::pair<const char*, const char*>> settings,
                 unsigned attributes, const std::string& path) {
    const std::string what = fmt::format("cannot make the filesystem for {}", path);
    UniqueFd context(::fsopen(type, FSOPEN_CLOEXEC));
    if (!context) {
        return std::unexpected(os_failure(what, errno));
    }
    for (const auto& [name, value] : settings) {
        const int set = value == nullptr
                            ? ::fsconfig(context.get(), FSCONFIG_SET_FLAG, name, nullptr, 0)
                            : ::fsconfig(context.get(), FSCONFIG_SET_STRING, name, value, 0);
        if (set != 0) {
            return std::unexpected(os_failure(what, errno));
        }
    }
    if (::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
        return std::unexpected(os_failure(what, errno));
    }
    UniqueFd mount(::fsmount(context.get(), FSMOUNT_CLOEXEC, attributes));
    if (!mount) {
        return std::unexpected(os_failure(what, errno));
    }
    auto target = HALVERN_TRY(open_target(path));
    return attach(mount.get(), target.get(), path);
}

bool is_directory(const char* path) {
    struct stat metadata {};
    return ::lstat(path, &metadata) == 0 && S_ISDIR(metadata.st_mode);
}

// Whether others than root may read what `metadata` describes: a file they can read, a
// directory they can list.
bool readable_by_others(const struct stat& metadata) {
    return (metadata.st_mode & S_IROTH) != 0;
}

// Trees of /proc that are not walked for root-only entries: the interrupts' (every entry
// readable, and as many as all the rest), and with a network namespace of the launch's own
// its network settings, whose few root-only values (keys, secrets) are that namespace's own.
bool walked(const std::string& path, bool own_network) {
    return path != "/proc/irq" && !(own_network && path == "/proc/sys/net");
}

// The entries below `directory` of the launch's /proc (by `path`) that others than root cannot
// read, appended to `found`; per-process directories and links are not entered.
Result collect_root_only(int directory, const std::string& path, bool top, bool own_network,
                         std::vector<Mount>& found) {
    const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (listing == nullptr) {
        const int error_number = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        if (name_vanished(error_number)) {
            return {};  // gone since it was listed, as a network interface's settings may be
        }
        return std::unexpected(path_failure("cannot list", path, error_number));
    }
    Result result;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        const bool process =
            top && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
        if (name == "." || name == ".." || process || entry->d_type == DT_LNK) {
            continue;
        }
        struct stat metadata {};
        if (::fstatat(::dirfd(listing), entry->d_name, &metadata, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // gone meanwhile, as /proc entries may be
        }
        const std::string entry_path = path + "/" + std::string(name);
        const bool is_dir = S_ISDIR(metadata.st_mode);
        if (!readable_by_others(metadata)) {
            found.push_back(
                Mount{entry_path, is_dir ? Mount::Kind::HideDirectory : Mount::Kind::HideFile});
            continue;
        }
        if (is_dir && walked(entry_path, own_network)) {
            const int inner = ::openat(::dirfd(listing), entry->d_name,
                                       O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0) {
                continue;
            }
            result = collect_root_only(inner, entry_path, false, own_network, found);
            ::close(inner);
            if (!result) {
                break;
            }
        }
    }
    ::closedir(listing);
    return result;
}

}  // namespace

std::expected<void, ExecError> enter_mount_namespace() {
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
    const int fd = open_exact(path);
    if (fd < 0) {
        return std::unexpected(path_failure(what, path, errno));
    }
    return UniqueFd(fd);
}

// The namespace's own processes, read-only like the kernel's other interfaces. Landlock's grant
// on /proc is made after this, since a grant holds for the filesystem it was made on.
std::expected<void, ExecError> mount_process_filesystem() {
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

std::expected<bool, ExecError> make_mounts(const ConfinementPlan& plan) {
    return make_mounts_over(plan);
}

std::expected<std::string, ExecError> working_directory() {
    std::string directory(PATH_MAX, '\0');
    if (::getcwd(directory.data(), directory.size()) == nullptr) {
        return std::unexpected(os_failure("cannot read the working directory", errno));
    }
    directory.resize(std::char_traits<char>::length(directory.c_str()));
    return directory;
}

std::expected<void, ExecError> enter_again(const std::string& directory) {
    if (::chdir(directory.c_str()) != 0) {
        return std::unexpected(
            path_failure("cannot enter the working directory", directory, errno));
    }
    return {};
}

bool is_mount_root(int directory, const char* name) {
    struct statx metadata {};
    return ::statx(directory, name, AT_SYMLINK_NOFOLLOW, 0, &metadata) == 0 &&
           (metadata.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

std::expected<bool, ExecError> bind_in_place(const std::string& path) {
    return bind_onto_itself(path, false);
}

std::expected<void, ExecError> mount_private_devices() {
    // A tmpfs of the launch's own for POSIX shared memory and semaphores, bounded, and gone with
    // the launch's mount namespace.
    if (is_directory("/dev/shm")) {
        HALVERN_TRY(mount_new("tmpfs", {{"mode", "1777"}, {"size", "256m"}},
                              MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, "/dev/shm"));
    }
    // Terminal pairs of the launch's own: /dev/ptmx opens the instance mounted beside it, so
    // the host's terminals stay out of reach. Terminals are devices, so this mount, unlike every
    // other but /dev's, lets its devices open.
    if (is_directory("/dev/pts")) {
        HALVERN_TRY(mount_new(
            "devpts",
            {{"newinstance", nullptr}, {"ptmxmode", "0666"}, {"mode", "0620"}, {"gid", "5"}},
            MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC, "/dev/pts"));
    }
    return {};
}

std::expected<void, ExecError> hide_root_only_process_entries(bool own_network) {
    auto processes = HALVERN_TRY(open_exactly("/proc", "cannot open"));
    std::vector<Mount> root_only;
    HALVERN_TRY(collect_root_only(processes.get(), "/proc", true, own_network, root_only));
    if (root_only.empty()) {
        return {};
    }
    UniqueFd empty = HALVERN_TRY(empty_filesystem());
    for (const Mount& mount : root_only) {
        HALVERN_TRY(hide(empty.get(), mount));  // an entry gone meanwhile needs no hiding
    }
    return {};
}

}  // namespace halvern_sandbox_exec
