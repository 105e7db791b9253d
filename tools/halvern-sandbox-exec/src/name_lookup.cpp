// Looking a command's path up as the command would, from a thread that is not the command.
#include "name_lookup.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include "halvern_sys/try.hpp"

namespace halvern_sandbox_exec {

namespace {

using halvern_sys::UniqueFd;

// The inode number of a /proc filesystem's root.
constexpr ino_t kProcessRootInode = 1;

// Where `descriptor` lies, as this thread's /proc names it, and its status.
Answer<std::string> path_of(int descriptor, int processes, struct stat& metadata) {
    auto name = name_of(descriptor, processes);
    if (!name || !*name) {
        return std::unexpected(EACCES);  // a directory that no path names is judged denied
    }
    std::string path = std::move(**name);
    if (::fstat(descriptor, &metadata) != 0 || metadata.st_nlink == 0) {
        return std::unexpected(ENOENT);  // removed: nothing can be made in it
    }
    return path;
}

bool on_command_processes(const struct stat& metadata, const CommandView& view) {
    return view.command_processes != 0 && metadata.st_dev == view.command_processes;
}

// What a directory of the command's /proc is to the calling thread of the command: the root, a
// process's or a thread's directory or that of its descriptors (the calling thread's own, or
// another process or thread of the launch), or something else.
struct ProcessPlace {
    enum Kind { Other, Root, Process, Descriptors };
    Kind kind = Other;
    pid_t process = 0;  // the process or thread; 0: the calling thread's own
};

// Whether the command's ids are known; when not, the lookup asks for them.
bool ids_known(CommandView& view) {
    if (view.process == 0) {
        view.wanted = Loan{kIdsNumber};
        return false;
    }
    return true;
}

std::optional<int> descriptor_number(std::string_view name) {
    if (name.empty() || name.size() > 9 ||
        !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoi(std::string(name));
}

// The number at the start of `path` after `prefix`, and what lies after it.
std::optional<std::pair<int, std::string_view>> numbered(std::string_view path,
                                                         std::string_view prefix) {
    if (!path.starts_with(prefix)) {
        return std::nullopt;
    }
    path.remove_prefix(prefix.size());
    const std::size_t slash = std::min(path.find('/'), path.size());
    const auto number = descriptor_number(path.substr(0, slash));
    if (!number) {
        return std::nullopt;
    }
    return std::pair{*number, path.substr(slash)};
}

// The process or thread whose directory of the command's /proc `path` is ("/proc/PID", a
// thread's "/proc/TID" or "/proc/PID/task/TID"), and what lies after it. The init's (PID 1) is
// none: the kernel keeps its descriptors from the command.
std::optional<std::pair<pid_t, std::string_view>> other_process(std::string_view path) {
    auto process = numbered(path, "/proc/");
    if (!process || process->first <= 1) {
        return std::nullopt;
    }
    if (auto thread = numbered(process->second, "/task/")) {
        process = thread;
    }
    return std::pair{static_cast<pid_t>(process->first), process->second};
}

ProcessPlace process_place(int directory, CommandView& view) {
    struct stat metadata {};
    if (::fstat(directory, &metadata) != 0 || !on_command_processes(metadata, view)) {
        return {};
    }
    if (metadata.st_ino == kProcessRootInode) {
        return {ProcessPlace::Root};
    }
    auto path = path_of(directory, view.processes, metadata);
    if (!path || !ids_known(view)) {
        return {};
    }
    const std::string process = "/proc/" + std::to_string(view.process);
    const std::string thread = process + "/task/" + std::to_string(view.thread);
    if (*path == process || *path == thread) {
        return {ProcessPlace::Process};
    }
    if (*path == process + "/fd" || *path == thread + "/fd") {
        return {ProcessPlace::Descriptors};
    }
    if (const auto other = other_process(*path)) {
        if (other->second.empty()) {
            return {ProcessPlace::Process, other->first};
        }
        if (other->second == "/fd") {
            return {ProcessPlace::Descriptors, other->first};
        }
    }
    return {};
}

// The text /proc's "self" or "thread-self" has for the command.
std::string own_link(std::string_view name, const CommandView& view) {
    const std::string process = std::to_string(view.process);
    return name == "self" ? process : process + "/task/" + std::to_string(view.thread);
}

// The command's descriptor or working directory that `name` in `directory` is, if it is one:
// its borrowed copy, or -1 with `view.wanted` set. Nothing when `name` is no such link.
std::optional<int> command_descriptor(ProcessPlace place, std::string_view name,
                                      CommandView& view) {
    if (place.kind == ProcessPlace::Descriptors) {
        if (auto number = descriptor_number(name)) {
            return borrowed(view, Loan{*number, place.process});
        }
    }
    if (place.kind == ProcessPlace::Process && name == "cwd") {
        return borrowed(view, Loan{kWorkingDirectoryNumber, place.process});
    }
    return std::nullopt;
}

Answer<UniqueFd> open_directory(int base, const char* path) {
    UniqueFd fd(::openat(base, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(errno);
    }
    return fd;
}

// The parts of `text` pushed onto `pending` (last part first, so the first is taken next).
void push_parts(std::vector<std::string>& pending, std::string_view text) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('/', at), text.size());
        if (end > at) {
            parts.emplace_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// The directory `path` names from `base`, walked one part at a time as the command's own
// lookup goes: its links followed here, and its /proc links with the command's ids and
// descriptors.
Answer<UniqueFd> walk_directory(int base, const std::string& path, CommandView& view) {
    std::vector<std::string> pending;
    push_parts(pending, path);
    UniqueFd directory = HALVERN_TRY(
        open_directory(path.starts_with('/') ? AT_FDCWD : base, path.starts_with('/') ? "/" : "."));
    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".") {
            continue;
        }
        const ProcessPlace place = process_place(directory.get(), view);
        if (place.kind == ProcessPlace::Root && (part == "self" || part == "thread-self")) {
            if (!ids_known(view)) {
                return std::unexpected(EAGAIN);
            }
            if (++links > kMaximumLinks) {
                return std::unexpected(ELOOP);
            }
            push_parts(pending, own_link(part, view));
            continue;
        }
        if (view.wanted) {
            return std::unexpected(EAGAIN);
        }
        if (auto descriptor = command_descriptor(place, part, view)) {
            if (*descriptor < 0) {
                return std::unexpected(EAGAIN);
            }
            directory = HALVERN_TRY(open_directory(*descriptor, "."));
            continue;
        }
        // No process of the launch can change its root (chroot is refused).
        if (place.kind == ProcessPlace::Process && part == "root") {
            directory = HALVERN_TRY(open_directory(AT_FDCWD, "/"));
            continue;
        }
        UniqueFd next(::openat(directory.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat metadata {};
        if (!next || ::fstat(next.get(), &metadata) != 0) {
            return std::unexpected(errno);
        }
        if (S_ISLNK(metadata.st_mode)) {
            if (++links > kMaximumLinks) {
                return std::unexpected(ELOOP);
            }
            std::string text(PATH_MAX, '\0');
            const ssize_t length = ::readlinkat(next.get(), "", text.data(), text.size());
            if (length < 0) {
                return std::unexpected(errno);
            }
            text.resize(static_cast<std::size_t>(length));
            if (text.starts_with('/')) {
                directory = HALVERN_TRY(open_directory(AT_FDCWD, "/"));
            }
            push_parts(pending, text);
            continue;
        }
        if (!S_ISDIR(metadata.st_mode)) {
            return std::unexpected(ENOTDIR);
        }
        directory = std::move(next);
    }
    return directory;
}

}  // namespace

std::string own_descriptor_link(int fd) {
    return "thread-self/fd/" + std::to_string(fd);
}

Answer<std::optional<std::string>> name_of(int fd, int processes) {
    std::string path(PATH_MAX, '\0');
    const ssize_t length =
        ::readlinkat(processes, own_descriptor_link(fd).c_str(), path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return std::unexpected(length < 0 ? errno : ENAMETOOLONG);
    }
    path.resize(static_cast<std::size_t>(length));
    if (path[0] != '/') {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(path));
}

long open_how_call(int directory, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags));
    how.mode = (flags & (O_CREAT | __O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = resolve;
    return ::syscall(SYS_openat2, directory, path, &how, sizeof how);
}

int borrowed(CommandView& view, Loan loan) {
    if (view.borrowed != nullptr) {
        for (const BorrowedDescriptor& lent : *view.borrowed) {
            if (lent.loan == loan) {
                return lent.fd.get();
            }
        }
    }
    view.wanted = loan;
    return -1;
}

Answer<std::optional<Parent>> parent_of(int base, const std::string& path, std::uint64_t resolve,
                                        CommandView& view) {
    if (path.empty()) {
        return std::unexpected(ENOENT);
    }
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) {
        return std::optional<Parent>();
    }
    const std::size_t slash = path.rfind('/', end);
    Parent parent;
    parent.name = path.substr(slash == std::string::npos ? 0 : slash + 1,
                              end - (slash == std::string::npos ? 0 : slash + 1) + 1);
    parent.trailing = path.substr(end + 1);
    if (parent.name == "." || parent.name == "..") {
        return std::optional<Parent>();
    }
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    // The kernel's own lookup first: where it succeeds outside /proc it went as the command's
    // would, since this thread fails on every /proc link that names the command.
    const long fd =
        open_how_call(base, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, resolve);
    if (fd < 0 && resolve != 0) {
        return std::unexpected(errno);
    }
    parent.directory.reset(static_cast<int>(fd));
    struct stat metadata {};
    Answer<std::string> absolute = std::unexpected(ENOENT);
    if (parent.directory) {
        absolute = path_of(parent.directory.get(), view.processes, metadata);
    }
    const bool walk = resolve == 0 && (!parent.directory || on_command_processes(metadata, view));
    if (walk) {
        parent.directory = HALVERN_TRY(walk_directory(base, directory, view));
        absolute = path_of(parent.directory.get(), view.processes, metadata);
        const ProcessPlace place = process_place(parent.directory.get(), view);
        if (view.wanted) {
            return std::unexpected(EAGAIN);
        }
        if (auto descriptor = command_descriptor(place, parent.name, view)) {
            if (*descriptor < 0) {
                return std::unexpected(EAGAIN);
            }
            parent.descriptor = *descriptor;
        }
    }
    if (!absolute) {
        return std::unexpected(absolute.error());
    }
    parent.absolute =
        *absolute == "/" ? "/" + parent.name : std::move(*absolute) + "/" + parent.name;
    return std::optional<Parent>(std::move(parent));
}

Answer<std::optional<mode_t>> entry_type(const Parent& parent) {
    struct stat metadata {};
    if (::fstatat(parent.directory.get(), parent.name.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) ==
        0) {
        return std::optional<mode_t>(metadata.st_mode & S_IFMT);
    }
    if (errno == ENOENT) {
        return std::optional<mode_t>();
    }
    return std::unexpected(errno);
}

Answer<std::string> link_text(const Parent& parent, CommandView& view) {
    if ((parent.name == "self" || parent.name == "thread-self") &&
        process_place(parent.directory.get(), view).kind == ProcessPlace::Root) {
        if (!ids_known(view)) {
            return std::unexpected(EAGAIN);
        }
        return own_link(parent.name, view);
    }
    std::string contents(PATH_MAX, '\0');
    const ssize_t length =
        ::readlinkat(parent.directory.get(), parent.name.c_str(), contents.data(), contents.size());
    if (length < 0) {
        return std::unexpected(errno);
    }
    contents.resize(static_cast<std::size_t>(length));
    return contents;
}

}  // namespace halvern_sandbox_exec
