// Carrying out a name-creating call for the command.
#include "name_operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <expected>
#include <optional>

#include "mounts.hpp"
#include "name_changes.hpp"
#include "socket_files.hpp"

namespace halvern_sandbox_exec {

namespace {

using halvern_sys::UniqueFd;

// How many names of a moved tree are judged at their new place before the move is refused
// (the tool then copies name by name, each judged as it is made).
constexpr std::size_t kMovedTreeNames = 10000;

NameOutcome opened(long fd, int flags) {
    if (fd < 0) {
        return failed(errno);
    }
    return NameOutcome{0, 0, UniqueFd(static_cast<int>(fd)), (flags & O_CLOEXEC) != 0, {}, {}};
}

// 0 when a name may be made at `parent` (or already exists there, so none is made), else the
// error the command gets.
int judge(const Parent& parent, const NameRules& rules) {
    auto type = entry_type(parent);
    if (!type) {
        return type.error();  // what the call itself would meet
    }
    return !*type && rules.denies(parent.absolute) ? EACCES : 0;
}

// Where a bounded lookup goes on from a final link in `path`: from the bound again, through the
// link's directory as the call wrote it, then the link's text. An absolute text leaves a
// RESOLVE_BENEATH bound, and starts from the root that a RESOLVE_IN_ROOT bound is.
Answer<std::string> bounded_link_path(const std::string& path, const std::string& text,
                                      std::uint64_t resolve) {
    if (text.starts_with('/')) {
        if ((resolve & RESOLVE_BENEATH) != 0) {
            return std::unexpected(EXDEV);
        }
        return text;
    }
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? text : path.substr(0, slash + 1) + text;
}

// The major numbers of pseudo-terminals' own nodes (of /dev/pts): eight from this one.
constexpr unsigned kFirstPseudoTerminalMajor = 136;

bool is_pseudo_terminal(dev_t device) {
    constexpr unsigned kMajors = 8;
    return major(device) >= kFirstPseudoTerminalMajor &&
           major(device) < kFirstPseudoTerminalMajor + kMajors;
}

bool is_any_terminal(const struct stat& metadata) {
    return S_ISCHR(metadata.st_mode) && metadata.st_rdev == makedev(5, 0);
}

// The command's controlling terminal, where /dev/tty would lead it: the node of its own
// pseudo-terminal, or /dev/tty itself when this process has the same terminal.
Answer<UniqueFd> command_terminal(const NameCall& call, UniqueFd any_terminal, CommandView& view) {
    if (!call.terminal) {
        view.wanted = Loan{kTerminalNumber};
        return std::unexpected(EAGAIN);
    }
    const dev_t terminal = *call.terminal;
    if (terminal == 0) {
        return std::unexpected(ENXIO);
    }
    if (terminal == call.own_terminal) {
        return any_terminal;
    }
    if (!is_pseudo_terminal(terminal)) {
        return std::unexpected(ENXIO);
    }
    const unsigned index = (major(terminal) - kFirstPseudoTerminalMajor) * 256 + minor(terminal);
    const std::string node = "/dev/pts/" + std::to_string(index);
    UniqueFd fd(::open(node.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat metadata {};
    if (!fd || ::fstat(fd.get(), &metadata) != 0 || !S_ISCHR(metadata.st_mode) ||
        metadata.st_rdev != terminal) {
        return std::unexpected(ENXIO);
    }
    return fd;
}

bool writes(int flags) {
    return (flags & (O_ACCMODE | O_TRUNC)) != 0;
}

// Whether the open of a character device cannot wait in its driver: the memory devices (null,
// zero, full, random, urandom and the rest of their major number) and pseudo-terminals, the
// multiplexer and its terminals, whose opens never wait for a partner or a carrier. Any other
// device may (a serial line's open waits for its carrier, a driver may wait in its open).
bool never_waits(dev_t device) {
    constexpr unsigned kMemoryDevices = 1;
    const dev_t terminal_multiplexer = makedev(5, 2);
    return major(device) == kMemoryDevices || device == terminal_multiplexer ||
           is_pseudo_terminal(device);
}

// Whether an open of a FIFO or a device may wait (for a partner, a carrier): not when it asks
// not to, nor for a FIFO opened for both reading and writing, nor for a device whose open
// never waits. Only such an open takes one of the threads that waiting opens are made in.
bool may_wait(const struct stat& metadata, int flags) {
    if ((flags & O_NONBLOCK) != 0) {
        return false;
    }
    if (S_ISCHR(metadata.st_mode)) {
        return !never_waits(metadata.st_rdev);
    }
    return S_ISFIFO(metadata.st_mode) && (flags & O_ACCMODE) != O_RDWR;
}

// An existing object the open reaches (for /dev/tty, the command's own terminal), judged by its
// name as it is now: opened anew through its descriptor, or handed out of the worker when the
// open may wait.
NameOutcome open_object(UniqueFd object, const NameCall& call, const NameRules& rules,
                        CommandView& view) {
    struct stat metadata {};
    if (::fstat(object.get(), &metadata) != 0) {
        return failed(errno);
    }
    if (is_any_terminal(metadata)) {
        auto terminal = command_terminal(call, std::move(object), view);
        if (!terminal) {
            return failed(terminal.error());
        }
        object = std::move(*terminal);
        if (::fstat(object.get(), &metadata) != 0) {
            return failed(errno);
        }
    }
    // A read is the guard's to judge too, but the guard lets the supervisor's own opens pass.
    auto judged = judge(std::move(object), writes(call.flags) ? Use::Write : Use::Read, rules,
                        view.processes);
    if (!judged) {
        return failed(judged.error());
    }
    if (!may_wait(metadata, call.flags)) {
        return reopen(*judged, call.flags, view.processes);
    }
    // The caller's ids, by which its waiting open looks for a signal it handles.
    if (view.process == 0) {
        view.wanted = Loan{kIdsNumber};
        return failed(EAGAIN);
    }
    NameOutcome waiting;
    waiting.reopen = std::move(*judged);
    return waiting;
}

// The command's descriptor that a /proc link named, opened anew as the call asks.
NameOutcome open_command_descriptor(int descriptor, const NameCall& call, const NameRules& rules,
                                    CommandView& view) {
    if ((call.flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        return failed(EEXIST);
    }
    auto copy = duplicate(descriptor);
    if (!copy) {
        return failed(copy.error());
    }
    return open_object(std::move(*copy), call, rules, view);
}

// An open that may create: judged where it would create, following final links here (a
// bounded lookup's from its bound again, with its own restrictions), then made or opened at
// that very place with no link left for the kernel to follow.
NameOutcome open_file(const NameCall& call, const NameRules& rules, CommandView& view) {
    const int flags = call.flags | O_CLOEXEC | O_NOCTTY;
    const auto open_at = [&](int directory, const std::string& path, int extra) {
        if (call.openat2) {
            return open_how_call(directory, path.c_str(), flags | extra, call.mode, call.resolve);
        }
        return static_cast<long>(::openat(directory, path.c_str(), flags | extra, call.mode));
    };
    const bool creates = (call.flags & O_CREAT) != 0;
    const bool follow =
        (call.flags & (O_EXCL | O_NOFOLLOW)) == 0 && (call.resolve & RESOLVE_NO_SYMLINKS) == 0;
    const bool bounded = (call.resolve & (RESOLVE_BENEATH | RESOLVE_IN_ROOT)) != 0;
    int base = base_of(call.target);
    std::string path = call.target.path;
    UniqueFd link_directory;
    int links = 0;
    // Each round either ends the call or follows a link, or finds that the name changed under
    // it (made, replaced by a link, removed) and looks again; a command that keeps changing it
    // is told ELOOP in the end.
    for (int round = 0; round <= 2 * kMaximumLinks; ++round) {
        auto parent = parent_of(base, path, call.resolve, view);
        if (!parent) {
            return failed(parent.error());
        }
        if (!*parent) {
            return opened(open_at(base, path, 0), call.flags);
        }
        Parent& place = **parent;
        if (place.descriptor >= 0) {
            return open_command_descriptor(place.descriptor, call, rules, view);
        }
        auto type = entry_type(place);
        if (!type) {
            return failed(type.error());
        }
        const std::string name = place.name + place.trailing;
        if (!*type) {
            if (creates && rules.denies(place.absolute)) {
                return failed(EACCES);
            }
            // Made where it was judged, as a new entry only: a name put there since is looked
            // at again rather than opened unjudged.
            const long fd =
                open_at(place.directory.get(), name, O_NOFOLLOW | (creates ? O_EXCL : 0));
            if (fd < 0 && errno == EEXIST && (call.flags & O_EXCL) == 0) {
                continue;
            }
            return opened(fd, call.flags);
        }
        if (*type == S_IFLNK && follow && place.trailing.empty()) {
            if (++links > kMaximumLinks) {
                return failed(ELOOP);
            }
            auto text = link_text(place, view);
            if (!text) {
                return failed(text.error());
            }
            if (bounded) {
                auto next = bounded_link_path(path, *text, call.resolve);
                if (!next) {
                    return failed(next.error());
                }
                path = std::move(*next);
            } else {
                link_directory = std::move(place.directory);
                base = link_directory.get();
                path = std::move(*text);
            }
            continue;
        }
        if (*type == S_IFLNK) {
            // Not followed: the kernel's own answer (EEXIST, ELOOP, or with a trailing slash
            // EISDIR for a creating open).
            return opened(
                open_at(place.directory.get(), name, place.trailing.empty() ? O_NOFOLLOW : 0),
                call.flags);
        }
        if (creates && (call.flags & O_EXCL) != 0) {
            return failed(EEXIST);
        }
        if (creates && *type == S_IFDIR) {
            return failed(EISDIR);
        }
        UniqueFd object(
            ::openat(place.directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat metadata {};
        if (!object || ::fstat(object.get(), &metadata) != 0) {
            if (errno == ENOENT) {
                continue;  // removed meanwhile
            }
            return failed(errno);
        }
        if (S_ISLNK(metadata.st_mode)) {
            continue;  // a link put in its place meanwhile
        }
        return open_object(std::move(object), call, rules, view);
    }
    return failed(ELOOP);
}

// mkdir, mknod and symlink: one new name.
NameOutcome make(const NameCall& call, const NameRules& rules, CommandView& view) {
    const int base = base_of(call.target);
    auto parent = parent_of(base, call.target.path, 0, view);
    if (!parent) {
        return failed(parent.error());
    }
    int directory = base;
    std::string name = call.target.path;
    if (*parent) {
        if (const int refused = judge(**parent, rules); refused != 0) {
            return failed(refused);
        }
        directory = (*parent)->directory.get();
        name = (*parent)->name + (*parent)->trailing;
    }
    switch (call.kind) {
        case NameCall::Kind::Mkdir:
            return from_result(::mkdirat(directory, name.c_str(), call.mode));
        case NameCall::Kind::Mknod:
            return from_result(::mknodat(directory, name.c_str(), call.mode, call.device));
        default:
            return from_result(::symlinkat(call.text.c_str(), directory, name.c_str()));
    }
}

// Whether some name in the directory tree at `from` would come under a denial at its place
// under `destination` that it is not under where it is. A tree too large to judge, or a
// directory in it that cannot be read, counts as bringing one; a hidden name's cover (an empty
// mount nobody may open) moves with its tree and goes on hiding what it covers. The worker
// carries out no other call meanwhile, so the tree gains no names.
bool brings_denied_name(const Parent& from, const std::string& destination,
                        const NameRules& rules) {
    struct Level {
        DIR* entries;
        std::string from;  // where its names are
        std::string to;    // where the move puts them
    };
    std::vector<Level> levels;
    const auto enter = [&levels](int directory, const char* name, std::string old_path,
                                 std::string path) {
        const int fd = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* entries = fd < 0 ? nullptr : ::fdopendir(fd);
        if (entries == nullptr) {
            if (fd >= 0) {
                ::close(fd);
            }
            return false;
        }
        levels.push_back(Level{entries, std::move(old_path), std::move(path)});
        return true;
    };
    bool denied = !enter(from.directory.get(), from.name.c_str(), from.absolute, destination);
    std::size_t seen = 0;
    while (!denied && !levels.empty()) {
        Level& level = levels.back();
        const dirent* entry = ::readdir(level.entries);
        if (entry == nullptr) {
            ::closedir(level.entries);
            levels.pop_back();
            continue;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string old_path = level.from + "/" + std::string(name);
        std::string path = level.to + "/" + std::string(name);
        denied = ++seen > kMovedTreeNames || rules.denies_more(old_path, path);
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat metadata {};
            directory = ::fstatat(::dirfd(level.entries), entry->d_name, &metadata,
                                  AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(metadata.st_mode);
        }
        const bool covered = directory && rules.denies_reading(old_path) &&
                             is_mount_root(::dirfd(level.entries), entry->d_name);
        if (!denied && directory && !covered) {
            denied =
                !enter(::dirfd(level.entries), entry->d_name, std::move(old_path), std::move(path));
        }
    }
    for (const Level& level : levels) {
        ::closedir(level.entries);
    }
    return denied;
}

// A directory moved by a rename must not bring a name under a rule that never judged it there.
// A mount's root (a hidden name's cover) is never moved: the kernel refuses it as busy.
int judge_move(const Parent& from, const Parent& to, const NameRules& rules) {
    auto type = entry_type(from);
    if (type && *type == S_IFDIR && rules.may_deny_moved_tree(from.absolute, to.absolute) &&
        !is_mount_root(from.directory.get(), from.name.c_str()) &&
        brings_denied_name(from, to.absolute, rules)) {
        return EXDEV;
    }
    return 0;
}

// The object a link's source names: the descriptor alone with AT_EMPTY_PATH, else what its path
// leads to, through a final link only with AT_SYMLINK_FOLLOW.
Answer<UniqueFd> link_source(const NameCall& call, const std::optional<Parent>& from,
                             CommandView& view) {
    const bool follow = (call.flags & AT_SYMLINK_FOLLOW) != 0;
    if (call.source.path.empty()) {
        if ((call.flags & AT_EMPTY_PATH) == 0) {
            return std::unexpected(ENOENT);
        }
        return duplicate(base_of(call.source));
    }
    if (from && from->descriptor >= 0 && !follow) {
        return std::unexpected(EXDEV);  // the /proc link itself, which lies on another filesystem
    }
    return locate(call.source, follow, view);
}

// A second name at `target` for the very object judged (an O_TMPFILE file given its name, say),
// through a descriptor this thread opened of it, so that no name is looked up again.
NameOutcome link_object(const JudgedObject& source, const Parent& target, int processes) {
    const UniqueFd own(
        ::openat(processes, own_descriptor_link(source.get()).c_str(), O_PATH | O_CLOEXEC));
    if (!own) {
        return failed(errno);
    }
    const std::string name = target.name + target.trailing;
    return from_result(
        ::linkat(own.get(), "", target.directory.get(), name.c_str(), AT_EMPTY_PATH));
}

NameOutcome link_or_rename(const NameCall& call, const NameRules& rules, CommandView& view) {
    const bool rename = call.kind == NameCall::Kind::Rename;
    auto to = parent_of(base_of(call.target), call.target.path, 0, view);
    if (!to) {
        return failed(to.error());
    }
    // A link's source given by its descriptor alone has no name to look up.
    const bool by_descriptor = !rename && call.source.path.empty();
    auto from = by_descriptor ? Answer<std::optional<Parent>>(std::optional<Parent>())
                              : parent_of(base_of(call.source), call.source.path, 0, view);
    if (!from) {
        return failed(from.error());
    }
    if (!*to || !*from) {
        if (rename) {
            return from_result(::renameat2(base_of(call.source), call.source.path.c_str(),
                                           base_of(call.target), call.target.path.c_str(),
                                           static_cast<unsigned>(call.flags)));
        }
        if (!*to) {
            return from_result(::linkat(base_of(call.source), call.source.path.c_str(),
                                        base_of(call.target), call.target.path.c_str(),
                                        call.flags));
        }
    }
    const Parent& target = **to;
    if (const int refused = judge(target, rules); refused != 0) {
        return failed(refused);
    }
    // A name replaced or moved away is changed as much as one written.
    if (rules.denies(target.absolute) || (rename && rules.denies((**from).absolute))) {
        return failed(EACCES);
    }
    if (!rename) {
        auto object = link_source(call, *from, view);
        if (!object) {
            return failed(object.error());
        }
        auto source = judge(std::move(*object), Use::Write, rules, view.processes);
        if (!source) {
            return failed(source.error());
        }
        return link_object(*source, target, view.processes);
    }
    const std::string target_name = target.name + target.trailing;
    const Parent& source = **from;
    int refused = judge_move(source, target, rules);
    if (refused == 0 && (call.flags & RENAME_EXCHANGE) != 0) {
        // Each side takes the other's place; the names themselves both exist already.
        refused = judge_move(target, source, rules);
    }
    if (refused != 0) {
        return failed(refused);
    }
    const std::string source_name = source.name + source.trailing;
    return from_result(::renameat2(source.directory.get(), source_name.c_str(),
                                   target.directory.get(), target_name.c_str(),
                                   static_cast<unsigned>(call.flags)));
}

// The directory part of `path` as a lookup takes it ("." for a last part alone).
std::string directory_text(const std::string& path) {
    const std::size_t slash = path.rfind('/', path.find_last_not_of('/'));
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// A bind by the command's own text, so that the socket's name (getsockname, /proc/net/unix)
// is the path it gave, as without supervision: nothing when a link or the command's /proc lies
// on the way, or the socket cannot be told by the kernel's diagnostics, and the call is to be
// made by the last name alone. The kernel looks the text up again, from the command's working
// directory, or from the root it shares with the worker (the filter refuses chroot): no
// command's call can change a name meanwhile, as the worker holds them all, but one from
// outside the launch can. So the socket's file is looked for in the directory judged after
// the bind; made elsewhere, it is removed where the text leads now, and shut down, so that
// whatever name it was given reaches nothing.
std::optional<NameOutcome> bind_as_given(const NameCall& call, const Parent& judged,
                                         const std::string& path) {
    const int base = base_of(call.target);
    const std::string directory = directory_text(path);
    UniqueFd checked(
        static_cast<int>(open_how_call(base, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                                       RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS)));
    struct stat seen {};
    struct stat expected {};
    const bool same = checked && judged.descriptor < 0 && ::fstat(checked.get(), &seen) == 0 &&
                      ::fstat(judged.directory.get(), &expected) == 0 &&
                      seen.st_dev == expected.st_dev && seen.st_ino == expected.st_ino;
    auto unbound = bound_file(call.socket.get());
    if (!same || !unbound || unbound->bound || ::fchdir(base) != 0) {
        return std::nullopt;
    }
    const auto* address = reinterpret_cast<const sockaddr*>(call.text.data());
    if (::bind(call.socket.get(), address, static_cast<socklen_t>(call.text.size())) != 0) {
        return failed(errno);
    }
    auto file = bound_file(call.socket.get());
    const std::string name = judged.name + judged.trailing;
    if (file && names_file(checked.get(), name, *file)) {
        return from_result(0);
    }
    if (file && file->bound) {
        UniqueFd now(::openat(base, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (now && names_file(now.get(), name, *file)) {
            (void)::unlinkat(now.get(), name.c_str(), 0);
        }
    }
    (void)::shutdown(call.socket.get(), SHUT_RDWR);
    return failed(EACCES);
}

// bind: a pathname Unix socket is a new name; any other address makes none.
NameOutcome bind_socket(const NameCall& call, const NameRules& rules, CommandView& view) {
    const auto* address = reinterpret_cast<const sockaddr*>(call.text.data());
    const auto length = static_cast<socklen_t>(call.text.size());
    constexpr std::size_t kPathAt = offsetof(sockaddr_un, sun_path);
    if (call.text.size() <= kPathAt || address->sa_family != AF_UNIX || call.text[kPathAt] == 0) {
        return from_result(::bind(call.socket.get(), address, length));
    }
    const std::size_t path_end = call.text.find('\0', kPathAt);
    const std::string path = call.text.substr(
        kPathAt, (path_end == std::string::npos ? call.text.size() : path_end) - kPathAt);
    // The socket's path is looked up from the working directory of the thread that binds.
    auto parent = parent_of(base_of(call.target), path, 0, view);
    if (!parent) {
        return failed(parent.error());
    }
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    int directory = base_of(call.target);
    std::string name = path;
    if (*parent) {
        if (const int refused = judge(**parent, rules); refused != 0) {
            return failed(refused);
        }
        if (auto bound = bind_as_given(call, **parent, path)) {
            return std::move(*bound);
        }
        directory = (*parent)->directory.get();
        name = (*parent)->name + (*parent)->trailing;
    }
    if (name.size() >= sizeof local.sun_path) {
        return failed(ENAMETOOLONG);
    }
    std::memcpy(local.sun_path, name.data(), name.size());
    if (directory != AT_FDCWD && ::fchdir(directory) != 0) {
        return failed(errno);
    }
    return from_result(::bind(call.socket.get(), reinterpret_cast<const sockaddr*>(&local),
                              static_cast<socklen_t>(kPathAt + name.size() + 1)));
}

NameOutcome carry_out_in(const NameCall& call, const NameRules& rules, CommandView& view) {
    switch (call.kind) {
        case NameCall::Kind::Open:
            return open_file(call, rules, view);
        case NameCall::Kind::Mkdir:
        case NameCall::Kind::Mknod:
        case NameCall::Kind::Symlink:
            return make(call, rules, view);
        case NameCall::Kind::Link:
        case NameCall::Kind::Rename:
            return link_or_rename(call, rules, view);
        case NameCall::Kind::Bind:
            return bind_socket(call, rules, view);
        case NameCall::Kind::Remove:
        case NameCall::Kind::Truncate:
        case NameCall::Kind::Chmod:
        case NameCall::Kind::Chown:
        case NameCall::Kind::Times:
        case NameCall::Kind::SetAttribute:
        case NameCall::Kind::RemoveAttribute:
            return change(call, rules, view);
    }
    return failed(ENOSYS);
}

}  // namespace

NameOutcome reopen(const JudgedObject& object, int flags, int processes) {
    const int reopened = (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC | O_NOCTTY;
    return opened(::openat(processes, own_descriptor_link(object.get()).c_str(), reopened), flags);
}

NameOutcome carry_out(const NameCall& call, const NameRules& rules, const WorkerView& where) {
    ::umask(call.umask);
    CommandView view{where.processes, where.command_processes, call.process,
                     call.thread,     &call.borrowed,          std::nullopt};
    NameOutcome outcome = carry_out_in(call, rules, view);
    if (view.wanted) {
        outcome = failed(EAGAIN);
        outcome.wanted = view.wanted;
    }
    return outcome;
}

}  // namespace halvern_sandbox_exec
