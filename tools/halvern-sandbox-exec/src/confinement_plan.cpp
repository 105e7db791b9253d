// Turning a profile's rules into a confinement plan.
#include "confinement_plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "halvern_path/join.hpp"
#include "halvern_path/lexical.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/io_error.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_text/quote.hpp"
#include "mount_table.hpp"
#include "socket_files.hpp"

namespace halvern_sandbox_exec {

namespace {

using namespace landlock;
using Result = std::expected<void, ExecError>;

// Reading a tree: its files, its listings, and running what lies in it (the base profile lets a
// command execute whatever it may read).
constexpr Access kReadTree = kReadFile | kReadDir | kExecute;
constexpr Access kReadData = kReadFile | kReadDir;
constexpr Access kWriteTree = kWriteFile | kTruncate | kRemoveDir | kRemoveFile | kMakeDir |
                              kMakeReg | kMakeFifo | kMakeSym | kRefer;

constexpr RuntimeEntry kRuntime[] = {
    // The dynamic loader, the libraries and the programs a command runs.
    {"/usr/bin", kReadTree},
    {"/usr/sbin", kReadTree},
    {"/usr/lib", kReadTree},
    {"/usr/lib64", kReadTree},
    {"/usr/libexec", kReadTree},
    {"/usr/local/lib", kReadTree},
    // Shared data (locales, time zones, terminfo), the C headers compilers read, and the system
    // configuration.
    {"/usr/share", kReadData},
    {"/usr/include", kReadData},
    {"/etc", kReadData},
    // Process information (the kernel keeps other processes' private parts to their tracers,
    // which the sandbox is not) and the processor count.
    {"/proc", kReadData},
    {"/sys/devices/system/cpu", kReadData},
    // The standard devices.
    {"/dev/null", kReadFile | kWriteFile | kTruncate},
    {"/dev/zero", kReadFile},
    {"/dev/random", kReadFile},
    {"/dev/urandom", kReadFile},
    {"/dev/tty", kReadFile | kWriteFile | kTruncate},
    {"/dev/ptmx", kReadFile | kWriteFile | kIoctlDev},
    // The launch's own terminals and shared memory, mounted over the host's before the grants
    // are made.
    {"/dev/pts", kReadDir | kReadFile | kWriteFile | kIoctlDev},
    {"/dev/shm", kReadData | kWriteFile | kTruncate | kRemoveFile | kRemoveDir | kMakeReg |
                     kMakeDir | kMakeSym | kRefer},
};

enum class FileType { Missing, Directory, Symlink, Other };

std::expected<FileType, ExecError> file_type(const std::string& path) {
    struct stat metadata {};
    if (::lstat(path.c_str(), &metadata) != 0) {
        const int error_number = errno;
        if (name_vanished(error_number)) {
            return FileType::Missing;
        }
        return std::unexpected(ExecError::confinement(
            fmt::format("cannot inspect {}: {}", halvern_text::quote(path),
                        halvern_sys::IoError::from_os(error_number).message())));
    }
    if (S_ISLNK(metadata.st_mode)) {
        return FileType::Symlink;
    }
    return S_ISDIR(metadata.st_mode) ? FileType::Directory : FileType::Other;
}

std::string child_of(const std::string& directory, std::string_view name) {
    return halvern_path::join(directory, name);
}

bool within_any(const std::string& path, const std::vector<std::string>& trees) {
    return std::ranges::any_of(
        trees, [&path](const std::string& tree) { return halvern_path::is_within(path, tree); });
}

// The names in a directory, with the type the directory reports (DT_UNKNOWN asks lstat). A
// directory gone since its own directory was listed (removed, or its name now a file or a
// link, which the walk does not follow) has no names.
std::expected<std::vector<std::pair<std::string, FileType>>, ExecError> list_directory(
    const std::string& path) {
    std::vector<std::pair<std::string, FileType>> entries;
    auto fd = halvern_sys::open_path(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) {
        const int error_number = fd.error().os_code().value_or(EIO);
        if (name_vanished(error_number) || error_number == ELOOP) {
            return entries;
        }
        return std::unexpected(ExecError::confinement(
            fmt::format("cannot list {}: {}", halvern_text::quote(path), fd.error().message())));
    }
    DIR* directory = ::fdopendir(fd->get());
    if (directory == nullptr) {
        const int error_number = errno;
        return std::unexpected(ExecError::confinement(
            fmt::format("cannot list {}: {}", halvern_text::quote(path),
                        halvern_sys::IoError::from_os(error_number).message())));
    }
    fd->release();
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        FileType type = FileType::Other;
        switch (entry->d_type) {
            case DT_DIR:
                type = FileType::Directory;
                break;
            case DT_LNK:
                type = FileType::Symlink;
                break;
            case DT_UNKNOWN: {
                auto asked = file_type(child_of(path, name));
                if (!asked) {
                    ::closedir(directory);
                    return std::unexpected(asked.error());
                }
                type = *asked;
                break;
            }
            default:
                break;
        }
        if (type != FileType::Missing) {
            entries.emplace_back(std::string(name), type);
        }
    }
    const int error_number = errno;
    ::closedir(directory);
    // A directory removed while it is read reads as ENOENT.
    if (error_number != 0 && !name_vanished(error_number)) {
        return std::unexpected(ExecError::confinement(
            fmt::format("cannot list {}: {}", halvern_text::quote(path),
                        halvern_sys::IoError::from_os(error_number).message())));
    }
    return entries;
}

// The Unix-socket table of every network namespace that a live task is in, one per
// namespace (a thread may be in another namespace than its process, as the thread that makes a
// proxied launch's namespace is).
std::expected<std::vector<std::string>, ExecError> unix_socket_tables() {
    const auto numbered =
        [](const std::string& path) -> std::expected<std::vector<std::string>, ExecError> {
        auto entries = list_directory(path);
        if (!entries) {
            // A task directory goes with its process; /proc itself must be listable.
            if (path == "/proc") {
                return std::unexpected(entries.error());
            }
            return std::vector<std::string>{};
        }
        std::vector<std::string> names;
        for (const auto& [name, type] : *entries) {
            if (type == FileType::Directory &&
                name.find_first_not_of("0123456789") == std::string::npos) {
                names.push_back(name);
            }
        }
        return names;
    };
    auto processes = HALVERN_TRY(numbered("/proc"));
    std::set<std::pair<dev_t, ino_t>> namespaces;
    std::vector<std::string> tables;
    for (const std::string& process : processes) {
        const std::string tasks = "/proc/" + process + "/task";
        auto threads = HALVERN_TRY(numbered(tasks));
        for (const std::string& thread : threads) {
            const std::string task = tasks + "/" + thread;
            struct stat network {};
            if (::stat((task + "/ns/net").c_str(), &network) == 0 &&
                namespaces.emplace(network.st_dev, network.st_ino).second) {
                tables.push_back(task + "/net/unix");
            }
        }
    }
    return tables;
}

class Planner {
  public:
    Planner(const ProfileRules& rules, Access handled, const PlanLimits& limits,
            const std::string& tool_directory)
        : rules_(rules), handled_(handled), limits_(limits), tool_directory_(tool_directory) {}

    std::expected<ConfinementPlan, ExecError> run() && {
        plan_.network = rules_.network;
        plan_.gateway_port = rules_.gateway_port;
        plan_.unix_sockets = rules_.unix_sockets;
        const bool unrestricted = rules_.read_everything;
        plan_.filesystem_rules = !unrestricted;
        HALVERN_TRY(collect_trees());
        plan_.read_only_kernel_interfaces =
            std::ranges::any_of(writable_trees_, [](const std::string& tree) {
                return std::ranges::any_of(std::array<std::string_view, 2>{"/proc", "/sys"},
                                           [&tree](auto interface) {
                                               return halvern_path::is_within(interface, tree) ||
                                                      halvern_path::is_within(tree, interface);
                                           });
            });
        for (const auto* paths : {&rules_.hidden_paths, &rules_.read_only_paths}) {
            const bool hide = paths == &rules_.hidden_paths;
            for (const std::string& path : *paths) {
                HALVERN_TRY(deny_path(path, hide));
            }
        }
        HALVERN_TRY(keep_tools_read_only());
        HALVERN_TRY(hide_private_configuration());
        HALVERN_TRY(hide_other_sockets());
        reach_sockets();
        HALVERN_TRY(hide_aliases());
        HALVERN_TRY(pin_guarded_directories());
        plan_.names = NameRules(rules_);
        // Names seen through another mount of the same files are judged by the names they show.
        plan_.names.see_through(mount_aliases(HALVERN_TRY(read_mounts())));
        plan_.held_by_mounts = held_hidden_mounts();
        plan_.supervise_names = plan_.names.reaches_any(writable_trees_, plan_.held_by_mounts);
        for (const PathPattern& pattern : rules_.hidden_patterns) {
            const std::string& fixed = pattern.directory();
            if (std::ranges::any_of(readable_trees_, [&fixed](const std::string& tree) {
                    return halvern_path::is_within(fixed, tree) ||
                           halvern_path::is_within(tree, fixed);
                })) {
                plan_.read_denied_patterns.push_back(pattern);
            }
        }
        order_mounts();
        if (plan_.mounts.size() + plan_.pins.size() + plan_.writable_roots.size() >
            limits_.mounts) {
            return std::unexpected(ExecError::confinement(
                fmt::format("the profile denies {} existing paths inside granted trees, more than "
                            "the {} this host takes away",
                            plan_.mounts.size() + plan_.pins.size() + plan_.writable_roots.size(),
                            limits_.mounts)));
        }
        if (!unrestricted) {
            HALVERN_TRY(grant_everything());
        }
        return std::move(plan_);
    }

  private:
    // The existing trees the command may reach, and those it may write.
    Result collect_trees() {
        if (rules_.read_everything) {
            readable_trees_ = {"/"};
            writable_trees_ = {"/"};
            return {};
        }
        const auto add_directory = [](std::vector<std::string>& trees,
                                      const std::string& path) -> Result {
            auto type = HALVERN_TRY(file_type(path));
            if (type == FileType::Directory) {
                trees.push_back(path);
            }
            return {};
        };
        for (const Root& root : rules_.read_roots) {
            HALVERN_TRY(add_directory(readable_trees_, root.path));
        }
        // A write root "/" leaves nothing to make read-only.
        plan_.read_only_root = std::ranges::none_of(
            rules_.write_roots, [](const Root& root) { return root.path == "/"; });
        std::vector<std::string> write_roots;
        for (const Root& root : rules_.write_roots) {
            write_roots.push_back(root.path);
            HALVERN_TRY(add_directory(writable_trees_, root.path));
        }
        std::ranges::sort(write_roots);
        for (const std::string& root : write_roots) {
            auto type = HALVERN_TRY(file_type(root));
            const bool exists = type == FileType::Directory || type == FileType::Other;
            if (plan_.read_only_root && exists && !within_any(root, plan_.writable_roots)) {
                plan_.writable_roots.push_back(root);
            }
        }
        for (const std::string& root : rules_.executable_roots) {
            HALVERN_TRY(add_directory(readable_trees_, root));
        }
        for (const RuntimeEntry& entry : kRuntime) {
            HALVERN_TRY(add_directory(readable_trees_, std::string(entry.path)));
        }
        readable_trees_.insert(readable_trees_.end(), writable_trees_.begin(),
                               writable_trees_.end());
        return {};
    }

    bool hidden(const std::string& path) const {
        return std::ranges::any_of(plan_.mounts, [&path](const Mount& mount) {
            return mount.kind != Mount::Kind::ReadOnly && halvern_path::is_within(path, mount.path);
        });
    }

    Result deny_path(const std::string& path, bool hide) {
        auto type = HALVERN_TRY(file_type(path));
        switch (type) {
            case FileType::Symlink:
                return std::unexpected(ExecError::confinement(
                    fmt::format("denied path is a symbolic link: {}", halvern_text::quote(path))));
            case FileType::Missing:
                return {};  // judged by name if it is ever created
            case FileType::Directory:
                add_mount(path, hide ? Mount::Kind::HideDirectory : Mount::Kind::ReadOnly);
                return {};
            case FileType::Other:
                add_mount(path, hide ? Mount::Kind::HideFile : Mount::Kind::ReadOnly);
                return {};
        }
        return {};
    }

    void add_mount(const std::string& path, Mount::Kind kind) {
        const Mount mount{path, kind};
        if (std::ranges::find(plan_.mounts, mount) == plan_.mounts.end()) {
            plan_.mounts.push_back(mount);
        }
    }

    Result keep_tools_read_only() {
        if (tool_directory_.empty() || !within_any(tool_directory_, writable_trees_) ||
            hidden(tool_directory_)) {
            return {};
        }
        auto type = HALVERN_TRY(file_type(tool_directory_));
        if (type != FileType::Directory) {
            return {};
        }
        add_mount(tool_directory_, Mount::Kind::ReadOnly);
        // The way to them too: the host finds the tools by their path at every launch, so a
        // directory on it that the command could rename would let it put its own tools where
        // the next launch runs them. Each such directory inside a writable tree becomes a mount
        // point of its own, which can be neither renamed nor removed; a write root is one
        // already.
        for (auto ancestor = halvern_path::parent_by_components(tool_directory_);
             ancestor && *ancestor != "/" && within_any(*ancestor, writable_trees_);
             ancestor = halvern_path::parent_by_components(*ancestor)) {
            if (std::ranges::find(plan_.writable_roots, *ancestor) == plan_.writable_roots.end() &&
                std::ranges::find(pins_, *ancestor) == pins_.end()) {
                pins_.push_back(*ancestor);
            }
        }
        return {};
    }

    // The command runs as root, whom permission bits do not stop, while on macOS the same
    // profile runs it as the user: what in the system configuration an unprivileged user could
    // not read (password hashes, host keys, private keys) is hidden like a denied path.
    Result hide_private_configuration() {
        const std::string configuration = "/etc";
        if (!within_any(configuration, readable_trees_) || hidden(configuration)) {
            return {};
        }
        std::vector<std::string> pending{configuration};
        while (!pending.empty()) {
            const std::string directory = std::move(pending.back());
            pending.pop_back();
            // Each entry is looked at from its directory's descriptor, which keeps the walk over
            // the whole of /etc (about a thousand entries) short.
            auto fd = halvern_sys::open_path(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            DIR* listing = fd ? ::fdopendir(fd->get()) : nullptr;
            if (listing == nullptr) {
                const int error_number = fd ? errno : fd.error().os_code().value_or(EIO);
                if (name_vanished(error_number) || error_number == ELOOP) {
                    continue;  // gone since it was listed, or a link now
                }
                return std::unexpected(ExecError::confinement(
                    fmt::format("cannot list {}: {}", halvern_text::quote(directory),
                                halvern_sys::IoError::from_os(error_number).message())));
            }
            fd->release();
            while (const dirent* entry = ::readdir(listing)) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == ".." || entry->d_type == DT_LNK) {
                    continue;  // a link is judged where it leads
                }
                struct stat metadata {};
                if (::fstatat(::dirfd(listing), entry->d_name, &metadata, AT_SYMLINK_NOFOLLOW) !=
                        0 ||
                    S_ISLNK(metadata.st_mode)) {
                    continue;  // gone since it was listed, or a link after all
                }
                const std::string path = child_of(directory, name);
                const bool directory_entry = S_ISDIR(metadata.st_mode);
                const mode_t needed = directory_entry ? S_IROTH | S_IXOTH : S_IROTH;
                if ((metadata.st_mode & needed) != needed) {
                    add_mount(path,
                              directory_entry ? Mount::Kind::HideDirectory : Mount::Kind::HideFile);
                } else if (directory_entry) {
                    pending.push_back(path);
                }
            }
            ::closedir(listing);
        }
        return {};
    }

    // Linux cannot limit `connect` to a pathname socket by its path, so with Unix-socket rules
    // for some paths every other socket bound at launch (by a process of any network namespace:
    // a pathname socket is reached through the filesystem, whatever namespace bound it) is
    // covered by an empty file, which refuses connections. With every socket allowed, those
    // that only root could reach (a root daemon's control socket) are covered so, unless a rule
    // names them: the command runs as root, whom their permissions do not stop, as for the
    // root-only files of the system configuration.
    Result hide_other_sockets() {
        if (!rules_.unix_sockets) {
            return {};
        }
        auto tables = HALVERN_TRY(unix_socket_tables());
        std::set<std::string> sockets;
        for (const std::string& table : tables) {
            auto text = halvern_sys::read_file(table);
            if (!text) {
                const std::optional<int> code = text.error().os_code();
                if (code && (name_vanished(*code) || *code == ESRCH)) {
                    continue;  // its task has ended, and its namespace may have ended with it
                }
                return std::unexpected(ExecError::confinement(
                    fmt::format("cannot list the bound Unix sockets in {}: {}", table,
                                text.error().message())));
            }
            std::size_t start = text->find('\n');  // the heading
            while (start != std::string::npos && start + 1 < text->size()) {
                const std::size_t end = text->find('\n', start + 1);
                const std::string_view line(
                    text->data() + start + 1,
                    (end == std::string::npos ? text->size() : end) - start - 1);
                start = end;
                // Seven fields, then the path the socket was bound to, if any.
                std::size_t position = 0;
                for (int field = 0; field < 7 && position != std::string_view::npos; ++field) {
                    position = line.find_first_not_of(' ', position);
                    position =
                        position == std::string_view::npos ? position : line.find(' ', position);
                }
                if (position == std::string_view::npos || position + 1 >= line.size() ||
                    line[position + 1] != '/') {
                    continue;
                }
                sockets.emplace(line.substr(position + 1));
            }
        }
        for (const std::string& named : sockets) {
            // Covered where the name leads: a link on its way (every /var/run path is one on
            // Debian) cannot hold a mount, and the file it leads to is the one reached.
            const std::optional<std::string> socket = resolved(named);
            if (!socket || within_any(named, rules_.unix_socket_paths) ||
                within_any(*socket, rules_.unix_socket_paths) || hidden(*socket) ||
                (rules_.all_unix_sockets && !reachable_by_root_only(*socket))) {
                continue;
            }
            struct stat metadata {};
            if (::lstat(socket->c_str(), &metadata) == 0 && S_ISSOCK(metadata.st_mode)) {
                add_mount(*socket, Mount::Kind::CoverSocket);
            }
        }
        return {};
    }

    // The sockets the supervisor lets a connect reach, by the names their files have: a rule's
    // path counts also where links on it lead (its directory's, for a socket not bound yet),
    // as the file reached has that name.
    void reach_sockets() {
        plan_.supervise_connects = rules_.unix_sockets;
        plan_.sockets.all = rules_.all_unix_sockets;
        for (const std::string& path : rules_.unix_socket_paths) {
            plan_.sockets.paths.push_back(path);
            std::optional<std::string> real = resolved(path);
            const std::size_t slash = path.rfind('/');
            if (!real && slash != std::string::npos && slash > 0) {
                if (auto directory = resolved(path.substr(0, slash))) {
                    real = child_of(*directory, std::string_view(path).substr(slash + 1));
                }
            }
            if (real && *real != path) {
                plan_.sockets.paths.push_back(*real);
            }
        }
    }

    // `path` with every link on its way followed, or nothing when it leads nowhere.
    static std::optional<std::string> resolved(const std::string& path) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr) {
            return std::nullopt;
        }
        std::string result(real);
        std::free(real);
        return result;
    }

    // A Landlock grant holds for a directory however it is reached, so a hidden path seen
    // through another mount of its filesystem (a bind mount elsewhere) is hidden there too.
    Result hide_aliases() {
        if (std::ranges::none_of(plan_.mounts, [](const Mount& mount) {
                return mount.kind != Mount::Kind::ReadOnly;
            })) {
            return {};
        }
        auto mounts = HALVERN_TRY(read_mounts());
        const std::vector<Mount> hidden = plan_.mounts;
        for (const Mount& mount : hidden) {
            if (mount.kind == Mount::Kind::ReadOnly) {
                continue;
            }
            struct stat original {};
            if (::lstat(mount.path.c_str(), &original) != 0) {
                continue;
            }
            // The mount the path is seen through: the last (topmost) with the longest point.
            const MountEntry* holder = nullptr;
            for (const MountEntry& entry : mounts) {
                if (halvern_path::is_within(mount.path, entry.point) &&
                    (holder == nullptr || entry.point.size() >= holder->point.size())) {
                    holder = &entry;
                }
            }
            if (holder == nullptr) {
                continue;
            }
            const std::string inside = rebase(mount.path, holder->point, holder->root);
            for (const MountEntry& entry : mounts) {
                if (&entry == holder || entry.device != holder->device ||
                    !halvern_path::is_within(inside, entry.root)) {
                    continue;
                }
                const std::string alias = rebase(inside, entry.root, entry.point);
                struct stat seen {};
                if (alias != mount.path && ::lstat(alias.c_str(), &seen) == 0 &&
                    seen.st_dev == original.st_dev && seen.st_ino == original.st_ino) {
                    add_mount(alias, mount.kind);
                }
            }
        }
        return {};
    }

    // A guarded directory inside a writable tree becomes a mount point of its own, which can be
    // neither removed nor renamed, so a denied path below it stays where the profile names it.
    Result pin_guarded_directories() {
        for (const std::string& directory : rules_.guarded_directories) {
            auto type = HALVERN_TRY(file_type(directory));
            if (type == FileType::Directory && within_any(directory, writable_trees_) &&
                !hidden(directory) && std::ranges::find(pins_, directory) == pins_.end()) {
                pins_.push_back(directory);
            }
        }
        return {};
    }

    // The hidden mounts, of a denied path or around one, that hold their paths in place: every
    // directory on the way to them inside a writable tree is a mount point (a write root or a
    // pin), which cannot be removed or renamed, and what they cover can be neither entered nor
    // written. Only the root of the mounts' way needs none (it cannot be renamed).
    std::vector<std::string> held_hidden_mounts() const {
        std::vector<std::string> held;
        for (const std::string& path : rules_.hidden_paths) {
            const Mount* outermost = nullptr;
            for (const Mount& mount : plan_.mounts) {
                if (mount.kind != Mount::Kind::ReadOnly &&
                    halvern_path::is_within(path, mount.path) &&
                    (outermost == nullptr || mount.path.size() < outermost->path.size())) {
                    outermost = &mount;
                }
            }
            if (outermost == nullptr || std::ranges::find(held, outermost->path) != held.end()) {
                continue;
            }
            bool fixed = true;
            for (auto ancestor = halvern_path::parent_by_components(outermost->path);
                 fixed && ancestor && *ancestor != "/";
                 ancestor = halvern_path::parent_by_components(*ancestor)) {
                fixed = !within_any(*ancestor, writable_trees_) ||
                        std::ranges::find(pins_, *ancestor) != pins_.end() ||
                        std::ranges::find(plan_.writable_roots, *ancestor) !=
                            plan_.writable_roots.end();
            }
            if (fixed) {
                held.push_back(outermost->path);
            }
        }
        return held;
    }

    // Pins first, outermost first; then the hiding mounts, skipping those inside another; then
    // the read-only binds, which copy the mounts below them.
    void order_mounts() {
        std::vector<Mount> hides;
        std::vector<Mount> read_only;
        for (const Mount& mount : plan_.mounts) {
            (mount.kind == Mount::Kind::ReadOnly ? read_only : hides).push_back(mount);
        }
        const auto by_path = [](const Mount& a, const Mount& b) { return a.path < b.path; };
        std::ranges::sort(hides, by_path);
        std::ranges::sort(read_only, by_path);
        std::ranges::sort(pins_);
        std::vector<Mount> ordered;
        std::vector<std::string> taken;
        for (const Mount& mount : hides) {
            if (!within_any(mount.path, taken)) {
                taken.push_back(mount.path);
                ordered.push_back(mount);
            }
        }
        std::vector<std::string> read_only_taken;
        for (const Mount& mount : read_only) {
            if (!within_any(mount.path, taken) && !within_any(mount.path, read_only_taken)) {
                read_only_taken.push_back(mount.path);
                ordered.push_back(mount);
            }
        }
        plan_.mounts = std::move(ordered);
        plan_.pins = pins_;
    }

    void grant(const std::string& path, Access access, bool directory) {
        access &= handled_;
        if (!directory) {
            access &= kFileRights;
        }
        if (access != 0) {
            plan_.grants.push_back(PathGrant{path, access});
        }
    }

    // Grants a root that exists; a missing one grants nothing, a link is refused.
    Result grant_root(const std::string& path, Access directory_access, Access file_access) {
        auto type = HALVERN_TRY(file_type(path));
        if (type == FileType::Symlink) {
            return std::unexpected(ExecError::confinement(
                fmt::format("granted root is a symbolic link: {}", halvern_text::quote(path))));
        }
        if (type == FileType::Missing) {
            return {};
        }
        const bool directory = type == FileType::Directory;
        grant(path, directory ? directory_access : file_access, directory);
        return {};
    }

    Result grant_everything() {
        for (const RuntimeEntry& entry : kRuntime) {
            // A runtime path that is a link here (a merged /usr, say) is reached through its
            // target, which the table names on its own; the link grants nothing.
            const std::string path(entry.path);
            auto type = HALVERN_TRY(file_type(path));
            if (type == FileType::Directory || type == FileType::Other) {
                grant(path, entry.access, type == FileType::Directory);
            }
        }
        for (const Root& root : rules_.read_roots) {
            HALVERN_TRY(grant_root(root.path, kReadTree, kReadFile | kExecute));
        }
        for (const std::string& root : rules_.executable_roots) {
            HALVERN_TRY(grant_root(root, kExecute, kExecute));
        }
        const Access write = kReadTree | kWriteTree | (rules_.all_unix_sockets ? kMakeSock : 0);
        const Access write_file = kReadFile | kExecute | kWriteFile | kTruncate;
        for (const Root& root : rules_.write_roots) {
            HALVERN_TRY(grant_root(root.path, write, write_file));
        }
        for (const std::string& path : rules_.unix_socket_paths) {
            auto type = HALVERN_TRY(file_type(path));
            // A socket may be made only inside an allowed directory: a single socket name
            // cannot be granted before it exists.
            if (type == FileType::Directory) {
                grant(path, kMakeSock, true);
            }
        }
        return {};
    }

    const ProfileRules& rules_;
    Access handled_;
    PlanLimits limits_;
    const std::string& tool_directory_;
    ConfinementPlan plan_;
    std::vector<std::string> readable_trees_;
    std::vector<std::string> writable_trees_;
    std::vector<std::string> pins_;
};

}  // namespace

std::span<const RuntimeEntry> runtime_set() {
    return kRuntime;
}

std::expected<ConfinementPlan, ExecError> plan_confinement(const ProfileRules& rules,
                                                           landlock::Access handled,
                                                           const PlanLimits& limits,
                                                           const std::string& tool_directory) {
    return Planner(rules, handled, limits, tool_directory).run();
}

}  // namespace halvern_sandbox_exec
