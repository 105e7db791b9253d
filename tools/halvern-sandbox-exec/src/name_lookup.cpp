// Looking a command's path up as the command would, from a thread that is not the command.
#include "name_lookup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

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

// Whether a link in `directory` is one of the command's /proc below its root: a process's or
// thread's working directory, root, program, descriptor, mapping or namespace. Such a link is
// the process's own, which only a loan of the command's reaches: this thread may follow those of
// its own process (the init's, which the kernel keeps from the command) and of the processes of
// its domain, so their text is never read here, as the command could not read the init's.
bool process_link_place(int directory, const CommandView& view) {
    struct stat metadata {};
    return ::fstat(directory, &metadata) != 0 ||
           (on_command_processes(metadata, view) && metadata.st_ino != kProcessRootInode);
}

// What a directory of the command's /proc is to the calling thread of the command: the root, a
// process's or a thread's directory or that of its descriptors (the calling thread's own, or
// another process or thread of the launch), or something else.
struct ProcessPlace {
    enum Kind { Other, Root, Process, Descriptors, Namespaces };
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

// Whether the thread `id` of the command's /proc may be one of the init's (the supervisor's
// among them), whose links the kernel keeps from the command: so when its status cannot be read.
bool of_the_init(pid_t id, const CommandView& view) {
    const UniqueFd fd(
        ::openat(view.processes, (std::to_string(id) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
    std::array<char, 4096> text{};
    const ssize_t length = fd ? ::read(fd.get(), text.data(), text.size() - 1) : -1;
    if (length <= 0) {
        return true;
    }
    const std::string_view status(text.data(), static_cast<std::size_t>(length));
    constexpr std::string_view kKey = "\nTgid:\t";
    const std::size_t at = status.find(kKey);
    return at == std::string_view::npos ||
           std::strtol(status.data() + at + kKey.size(), nullptr, 10) == 1;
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
    if (*path == process + "/ns" || *path == thread + "/ns") {
        return {ProcessPlace::Namespaces};
    }
    if (const auto other = other_process(*path); other && !of_the_init(other->first, view)) {
        if (other->second.empty()) {
            return {ProcessPlace::Process, other->first};
        }
        if (other->second == "/fd") {
            return {ProcessPlace::Descriptors, other->first};
        }
        if (other->second == "/ns") {
            return {ProcessPlace::Namespaces, other->first};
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
    if (place.kind == ProcessPlace::Namespaces) {
        const auto* known = std::ranges::find(kNamespaceNames, name);
        if (known != kNamespaceNames.end()) {
            const auto index = static_cast<int>(known - kNamespaceNames.begin());
            return borrowed(view, Loan{kFirstNamespaceNumber - index, place.process});
        }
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
            if (process_link_place(directory.get(), view)) {
                return std::unexpected(EACCES);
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

// The name of the directory `path` names from `base` as its text tells, for a lookup on whose
// way no link lies (so ".." is the parent of the part before it); empty when `base` has no name.
std::string told_name(int base, const std::string& path, int processes) {
    std::vector<std::string> parts;
    if (!path.starts_with('/') && base != AT_FDCWD) {
        const auto name = name_of(base, processes);
        if (!name || !*name) {
            return {};
        }
        push_parts(parts, **name);
        std::ranges::reverse(parts);
    }
    std::vector<std::string> pending;
    push_parts(pending, path);
    for (auto part = pending.rbegin(); part != pending.rend(); ++part) {
        if (*part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (*part != ".") {
            parts.push_back(std::move(*part));
        }
    }
    std::string told;
    for (const std::string& part : parts) {
        told += "/" + part;
    }
    return told.empty() ? "/" : told;
}

// An object moved out from under the mount it was reached through has a path the kernel cannot
// tell from the root, and shows as the root itself: it could have any name.
bool shows_as_root_without_being_it(int fd, const std::string& path) {
    if (path != "/" && path != "/ (deleted)") {
        return false;
    }
    struct stat object {};
    struct stat root {};
    return path != "/" || ::fstat(fd, &object) != 0 || ::stat("/", &root) != 0 ||
           object.st_dev != root.st_dev || object.st_ino != root.st_ino;
}

// The descriptor directory of a thread that keeps its own (keep_own_descriptor_directory), and
// the process it was opened in: a child forked from that thread, whose copy would tell the
// parent's descriptors, goes the long road.
struct KeptDescriptors {
    UniqueFd directory;
    pid_t process = 0;
};
thread_local KeptDescriptors kept_descriptors;

// The name the kernel tells for this thread's descriptor `fd`; nothing where it is longer than
// the kernel tells (it fails with ENAMETOOLONG then).
Answer<std::optional<std::string>> told_by_kernel(int fd, int processes) {
    // Read on the stack: the guard tells a name for every open it judges.
    std::array<char, PATH_MAX> text;
    const bool kept = kept_descriptors.directory && kept_descriptors.process == ::getpid();
    const ssize_t length =
        kept ? ::readlinkat(kept_descriptors.directory.get(), std::to_string(fd).c_str(),
                            text.data(), text.size())
             : ::readlinkat(processes, own_descriptor_link(fd).c_str(), text.data(), text.size());
    if (length < 0 && errno == ENAMETOOLONG) {
        return std::nullopt;
    }
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) {
        return std::unexpected(length < 0 ? errno : ENAMETOOLONG);
    }
    std::string path(text.data(), static_cast<std::size_t>(length));
    // An object with no name (a pipe, a socket) reads as a text that is not a path.
    if (path[0] != '/') {
        return std::string();
    }
    if (shows_as_root_without_being_it(fd, path)) {
        return std::unexpected(EACCES);
    }
    return path;
}

// This process's mapping table, opened before any thread confines itself alone (a thread in a
// Landlock domain that its process's first thread is not in may not open it), and read whole at
// once by one thread at a time.
int mapping_table = -1;
std::mutex mapping_table_use;

// A regular file's name, as this process's mapping table shows it for a page of the file mapped
// for a moment: that table grows its buffer to the whole name, where the descriptor's link
// stops at PATH_MAX. A descriptor that cannot be mapped (O_PATH) is reopened for reading first,
// through its own link, with no name looked up.
Answer<std::string> name_of_mapped(int fd, int processes) {
    UniqueFd readable;
    if ((::fcntl(fd, F_GETFL) & O_PATH) != 0) {
        readable.reset(::openat(processes, own_descriptor_link(fd).c_str(),
                                O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!readable) {
            return std::unexpected(errno);
        }
    }
    const std::scoped_lock lock(mapping_table_use);
    if (mapping_table < 0) {
        return std::unexpected(ENAMETOOLONG);
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED,
                          readable ? readable.get() : fd, 0);
    if (mapped == MAP_FAILED) {
        return std::unexpected(errno);
    }
    std::string text;
    for (ssize_t got = 1; got > 0;) {
        const std::size_t chunk = 1 << 20;
        const std::size_t offset = text.size();
        text.resize(offset + chunk);
        got = ::pread(mapping_table, text.data() + offset, chunk, static_cast<off_t>(offset));
        text.resize(offset + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
    ::munmap(mapped, static_cast<std::size_t>(page));
    // The line of the mapping: its start address, its range, then permissions, offset, device,
    // inode and the name after the spaces that follow.
    char start[32];
    std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(mapped));
    for (std::size_t line = 0; line < text.size();) {
        const std::size_t end = std::min(text.find('\n', line), text.size());
        const std::string_view entry(text.data() + line, end - line);
        line = end + 1;
        if (!entry.starts_with(start)) {
            continue;
        }
        std::size_t position = 0;
        for (int field = 0; field < 5 && position != std::string_view::npos; ++field) {
            position = entry.find(' ', entry.find_first_not_of(' ', position));
        }
        position =
            position == std::string_view::npos ? position : entry.find_first_not_of(' ', position);
        // The table escapes a newline in a name, and nothing else, so a backslash is not told
        // apart from an escape: such a name is not told.
        const std::string_view name =
            position == std::string_view::npos ? std::string_view() : entry.substr(position);
        if (!name.starts_with('/') || name.find('\\') != std::string_view::npos) {
            break;
        }
        return std::string(name);
    }
    return std::unexpected(ENAMETOOLONG);
}

// The name under which `directory` lists the object `wanted` describes: first among the entries
// of its inode number, then, for a mount's root (listed by the inode it covers), among every
// directory.
Answer<std::optional<std::string>> entry_named(int directory, const struct stat& wanted) {
    UniqueFd listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* entries = listing ? ::fdopendir(listing.get()) : nullptr;
    if (entries == nullptr) {
        return std::unexpected(errno);
    }
    listing.release();
    std::optional<std::string> found;
    for (const bool by_inode : {true, false}) {
        ::rewinddir(entries);
        while (!found) {
            const dirent* entry = ::readdir(entries);
            if (entry == nullptr) {
                break;
            }
            const std::string_view name = entry->d_name;
            const bool candidate = by_inode
                                       ? entry->d_ino == wanted.st_ino
                                       : entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
            struct stat seen {};
            if (candidate && name != "." && name != ".." &&
                ::fstatat(::dirfd(entries), entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
                seen.st_dev == wanted.st_dev && seen.st_ino == wanted.st_ino) {
                found = std::string(name);
            }
        }
    }
    ::closedir(entries);
    return found;
}

// The most steps up a name past PATH_MAX is walked: a part takes two characters at least.
constexpr int kDeepestWalk = 1 << 16;

// A directory's name, told by walking `..` up from it with descriptors to the nearest directory
// whose name the kernel tells, and finding each one below in its parent's listing by its
// device and inode.
Answer<std::string> name_by_walking(int fd, int processes) {
    std::vector<std::string> parts;  // from the deepest up
    UniqueFd current(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        return std::unexpected(errno);
    }
    for (int step = 0; step < kDeepestWalk; ++step) {
        if (auto told = HALVERN_TRY(told_by_kernel(current.get(), processes))) {
            if (told->empty()) {
                return std::unexpected(ENAMETOOLONG);  // not a path of this thread's root
            }
            std::string path = *told == "/" ? std::string() : std::move(*told);
            for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
                path += "/" + *part;
            }
            return path;
        }
        struct stat here {};
        UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent || ::fstat(current.get(), &here) != 0) {
            return std::unexpected(errno);
        }
        auto found = HALVERN_TRY(entry_named(parent.get(), here));
        if (!found) {
            return std::unexpected(ENAMETOOLONG);  // moved meanwhile
        }
        parts.push_back(std::move(*found));
        current = std::move(parent);
    }
    return std::unexpected(ENAMETOOLONG);
}

}  // namespace

void hold_mapping_table(int processes) {
    const std::scoped_lock lock(mapping_table_use);
    if (mapping_table < 0) {
        mapping_table = ::openat(processes, "self/maps", O_RDONLY | O_CLOEXEC);
    }
}

void forget_mapping_table() {
    const std::scoped_lock lock(mapping_table_use);
    mapping_table = -1;
}

void keep_own_descriptor_directory(int processes) {
    kept_descriptors.directory.reset(
        ::openat(processes, "thread-self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    kept_descriptors.process = ::getpid();
}

std::string own_descriptor_link(int fd) {
    return "thread-self/fd/" + std::to_string(fd);
}

Answer<std::optional<std::string>> name_of(int fd, int processes, Telling telling) {
    auto path = HALVERN_TRY(told_by_kernel(fd, processes));
    if (path) {
        return path->empty() ? std::optional<std::string>() : std::move(path);
    }
    struct stat metadata {};
    if (::fstat(fd, &metadata) != 0) {
        return std::unexpected(errno);
    }
    if (S_ISREG(metadata.st_mode)) {
        return std::optional<std::string>(HALVERN_TRY(name_of_mapped(fd, processes)));
    }
    if (S_ISDIR(metadata.st_mode) && telling == Telling::Walking) {
        return std::optional<std::string>(HALVERN_TRY(name_by_walking(fd, processes)));
    }
    return std::unexpected(ENAMETOOLONG);
}

long open_how_call(int directory, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags));
    how.mode = (flags & kCreatingOpen) != 0 ? mode : 0;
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

Answer<UniqueFd> directory_of(int base, const std::string& path, std::uint64_t resolve,
                              CommandView& view, std::string* named) {
    if (named != nullptr) {
        named->clear();
    }
    if (resolve == 0 && named != nullptr) {
        UniqueFd plain(
            static_cast<int>(open_how_call(base, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                                           RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS)));
        struct stat metadata {};
        if (plain && ::fstat(plain.get(), &metadata) == 0 &&
            !on_command_processes(metadata, view)) {
            *named = told_name(base, path, view.processes);
            return plain;
        }
        // Only a link on the way makes the lookup go on another road: any other failure is
        // the kernel's answer now, and a directory put there since is not one it judged.
        if (!plain && errno != ELOOP) {
            return std::unexpected(errno);
        }
    }
    // The kernel's own lookup first, following no /proc link (this thread could follow the
    // init's, and its domain's processes' with its own ids): where it succeeds outside /proc it
    // went as the command's would.
    UniqueFd directory(static_cast<int>(open_how_call(
        base, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, resolve | RESOLVE_NO_MAGICLINKS)));
    if (!directory && resolve != 0) {
        return std::unexpected(errno);
    }
    struct stat metadata {};
    if (resolve != 0 || (directory && ::fstat(directory.get(), &metadata) == 0 &&
                         !on_command_processes(metadata, view))) {
        return directory;
    }
    return walk_directory(base, path, view);
}

namespace {

// The parts of a path around its last name: the directory part as a lookup takes it, the name,
// and the slashes after it.
struct LastPart {
    std::string directory;
    std::string name;
    std::string trailing;
};

// Nothing where the path has no last name ("/", ".", "..").
std::optional<LastPart> last_part(const std::string& path) {
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t slash = path.rfind('/', end);
    const std::size_t first = slash == std::string::npos ? 0 : slash + 1;
    LastPart part{slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash)),
                  path.substr(first, end - first + 1), path.substr(end + 1)};
    if (part.name == "." || part.name == "..") {
        return std::nullopt;
    }
    return part;
}

}  // namespace

Answer<std::optional<Parent>> parent_of(int base, const std::string& path, std::uint64_t resolve,
                                        CommandView& view) {
    if (path.empty()) {
        return std::unexpected(ENOENT);
    }
    auto part = last_part(path);
    if (!part) {
        return std::optional<Parent>();
    }
    Parent parent;
    parent.name = std::move(part->name);
    parent.trailing = std::move(part->trailing);
    const std::string& directory = part->directory;
    // A directory that moved between its lookup and the reading of its name is looked up again,
    // so that a name made or found in it is judged by the name the command's path gives it, not
    // by wherever the directory passed meanwhile.
    std::string told;
    struct stat metadata {};
    Answer<std::string> absolute = std::unexpected(ELOOP);
    for (int round = 0; round <= 2 * kMaximumLinks; ++round) {
        parent.directory = HALVERN_TRY(directory_of(base, directory, resolve, view, &told));
        absolute = path_of(parent.directory.get(), view.processes, metadata);
        if (!absolute || told.empty() || *absolute == told) {
            break;
        }
        absolute = std::unexpected(ELOOP);
    }
    parent.in_command_processes = absolute && on_command_processes(metadata, view);
    if (resolve == 0 && parent.in_command_processes) {
        const ProcessPlace place = process_place(parent.directory.get(), view);
        if (view.wanted) {
            return std::unexpected(EAGAIN);
        }
        if (auto descriptor = command_descriptor(place, parent.name, view)) {
            if (*descriptor < 0) {
                return std::unexpected(EAGAIN);
            }
            parent.descriptor = *descriptor;
            parent.namespace_file = place.kind == ProcessPlace::Namespaces;
        }
    }
    if (!absolute) {
        return std::unexpected(absolute.error());
    }
    parent.absolute =
        *absolute == "/" ? "/" + parent.name : std::move(*absolute) + "/" + parent.name;
    return std::optional<Parent>(std::move(parent));
}

Answer<std::optional<Parent>> place_beside(const Parent& beside, const std::string& beside_path,
                                           const std::string& path) {
    auto part = last_part(path);
    const auto beside_part = last_part(beside_path);
    if (!part || !beside_part || part->directory != beside_part->directory ||
        beside.in_command_processes || beside.descriptor >= 0) {
        return std::optional<Parent>();
    }
    Parent parent;
    parent.directory.reset(::fcntl(beside.directory.get(), F_DUPFD_CLOEXEC, 0));
    if (!parent.directory) {
        return std::unexpected(errno);
    }
    // `beside.absolute` is its directory's name, a slash (one alone at the root) and its name.
    parent.absolute =
        beside.absolute.substr(0, beside.absolute.size() - beside.name.size()) + part->name;
    parent.name = std::move(part->name);
    parent.trailing = std::move(part->trailing);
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
    if (process_link_place(parent.directory.get(), view)) {
        return std::unexpected(EACCES);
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
