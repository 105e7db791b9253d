// Carrying out a name-creating call for the command.
#include "name_operations.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <expected>
#include <optional>

namespace halvern_sandbox_exec {

namespace {

using halvern_sys::UniqueFd;

// The kernel's own limit on links followed in one lookup.
constexpr int kMaximumLinks = 40;

// The directory a name lies in, and the name.
struct Parent {
    UniqueFd directory;
    std::string name;      // the last part, without the slashes after it
    std::string trailing;  // those slashes, which the call sees as the command wrote them
    std::string absolute;  // the path the name has
};

// Errors are error numbers here, as the command is answered with them.
template <class T>
using Answer = std::expected<T, int>;

int base_of(const CommandPath& path) {
    return path.base ? path.base.get() : AT_FDCWD;
}

long open_how_call(int directory, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags));
    how.mode = (flags & (O_CREAT | __O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = resolve;
    return ::syscall(SYS_openat2, directory, path, &how, sizeof how);
}

// Where `descriptor` lies, as this thread's /proc names it.
Answer<std::string> path_of(int descriptor, int processes) {
    const std::string link = "thread-self/fd/" + std::to_string(descriptor);
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(processes, link.c_str(), path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size() || path[0] != '/') {
        return std::unexpected(EACCES);  // a directory that no path names is judged denied
    }
    path.resize(static_cast<std::size_t>(length));
    struct stat metadata {};
    if (::fstat(descriptor, &metadata) != 0 || metadata.st_nlink == 0) {
        return std::unexpected(ENOENT);  // removed: nothing can be made in it
    }
    return path;
}

// The directory of the last part of `path` (looked up from `base` as the kernel would, with
// `resolve`), or nothing when the last part names no new entry ("/", ".", "..").
Answer<std::optional<Parent>> parent_of(int base, const std::string& path, std::uint64_t resolve,
                                        int processes) {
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
    const long fd =
        open_how_call(base, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, resolve);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    parent.directory.reset(static_cast<int>(fd));
    auto absolute = path_of(parent.directory.get(), processes);
    if (!absolute) {
        return std::unexpected(absolute.error());
    }
    parent.absolute =
        *absolute == "/" ? "/" + parent.name : std::move(*absolute) + "/" + parent.name;
    return std::optional<Parent>(std::move(parent));
}

// The entry's type, or nothing when there is none.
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

// 0 when a name may be made at `parent` (or already exists there, so none is made), else the
// error the command gets.
int judge(const Parent& parent, const NameRules& rules) {
    auto type = entry_type(parent);
    if (!type) {
        return type.error();  // what the call itself would meet
    }
    return !*type && rules.denies(parent.absolute) ? EACCES : 0;
}

NameOutcome failed(int error) {
    return NameOutcome{error, 0, {}, false};
}

NameOutcome from_result(long result) {
    return result < 0 ? failed(errno) : NameOutcome{0, result, {}, false};
}

// An open that may create: judged where it would create, through a final symbolic link as the
// kernel follows it, then made at that very place with the link no longer in play.
NameOutcome open_file(const NameCall& call, const NameRules& rules, int processes) {
    const int flags = call.flags | O_CLOEXEC | O_NOCTTY;
    const auto open_at = [&](int directory, const std::string& path, int extra) {
        if (call.openat2) {
            return open_how_call(directory, path.c_str(), flags | extra, call.mode, call.resolve);
        }
        return static_cast<long>(::openat(directory, path.c_str(), flags | extra, call.mode));
    };
    const auto opened = [&call](long fd) {
        if (fd < 0) {
            return failed(errno);
        }
        return NameOutcome{0, 0, UniqueFd(static_cast<int>(fd)), (call.flags & O_CLOEXEC) != 0};
    };
    const bool follow =
        (call.flags & (O_EXCL | O_NOFOLLOW)) == 0 && (call.resolve & RESOLVE_NO_SYMLINKS) == 0;
    int base = base_of(call.target);
    std::string path = call.target.path;
    UniqueFd link_directory;
    for (int links = 0;; ++links) {
        auto parent = parent_of(base, path, call.resolve, processes);
        if (!parent) {
            return failed(parent.error());
        }
        if (!*parent) {
            return opened(open_at(base, path, 0));
        }
        Parent& place = **parent;
        auto type = entry_type(place);
        if (!type) {
            return failed(type.error());
        }
        if (!*type) {
            if (rules.denies(place.absolute)) {
                return failed(EACCES);
            }
            // Made where it was judged: a link put there since would not be followed.
            return opened(open_at(place.directory.get(), place.name + place.trailing, O_NOFOLLOW));
        }
        if (*type != S_IFLNK || !follow || !place.trailing.empty()) {
            return opened(open_at(place.directory.get(), place.name + place.trailing, 0));
        }
        if ((call.resolve & (RESOLVE_BENEATH | RESOLVE_IN_ROOT)) != 0) {
            // A bounded lookup's links are the kernel's to follow; one that leads nowhere
            // would have this supervisor redo the bounds, so it is refused.
            const long fd = open_at(place.directory.get(), place.name, 0);
            return fd >= 0 || errno != ENOENT ? opened(fd) : failed(ELOOP);
        }
        if (links == kMaximumLinks) {
            return failed(ELOOP);
        }
        std::string contents(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(place.directory.get(), place.name.c_str(),
                                            contents.data(), contents.size());
        if (length < 0) {
            return failed(errno);
        }
        contents.resize(static_cast<std::size_t>(length));
        link_directory = std::move(place.directory);
        base = link_directory.get();
        path = std::move(contents);
    }
}

// mkdir, mknod and symlink: one new name.
NameOutcome make(const NameCall& call, const NameRules& rules, int processes) {
    const int base = base_of(call.target);
    auto parent = parent_of(base, call.target.path, 0, processes);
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

// A directory moved by a rename must not bring names that were never judged under a rule.
int judge_move(const Parent& from, const Parent& to, const NameRules& rules) {
    auto type = entry_type(from);
    if (type && *type == S_IFDIR && rules.refuses_tree(from.absolute, to.absolute)) {
        return EXDEV;
    }
    return 0;
}

NameOutcome link_or_rename(const NameCall& call, const NameRules& rules, int processes) {
    const bool rename = call.kind == NameCall::Kind::Rename;
    auto to = parent_of(base_of(call.target), call.target.path, 0, processes);
    if (!to) {
        return failed(to.error());
    }
    // A link's source is the kernel's to look up, with the call's own flags.
    auto from = rename ? parent_of(base_of(call.source), call.source.path, 0, processes)
                       : Answer<std::optional<Parent>>(std::optional<Parent>());
    if (!from) {
        return failed(from.error());
    }
    if (!*to || (rename && !*from)) {
        if (rename) {
            return from_result(::renameat2(base_of(call.source), call.source.path.c_str(),
                                           base_of(call.target), call.target.path.c_str(),
                                           static_cast<unsigned>(call.flags)));
        }
        return from_result(::linkat(base_of(call.source), call.source.path.c_str(),
                                    base_of(call.target), call.target.path.c_str(), call.flags));
    }
    const Parent& target = **to;
    if (const int refused = judge(target, rules); refused != 0) {
        return failed(refused);
    }
    const std::string target_name = target.name + target.trailing;
    if (!rename) {
        return from_result(::linkat(base_of(call.source), call.source.path.c_str(),
                                    target.directory.get(), target_name.c_str(), call.flags));
    }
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

// bind: a pathname Unix socket is a new name; any other address makes none.
NameOutcome bind_socket(const NameCall& call, const NameRules& rules, int processes) {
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
    auto parent = parent_of(base_of(call.target), path, 0, processes);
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

}  // namespace

NameOutcome carry_out(const NameCall& call, const NameRules& rules, int processes) {
    ::umask(call.umask);
    switch (call.kind) {
        case NameCall::Kind::Open:
            return open_file(call, rules, processes);
        case NameCall::Kind::Mkdir:
        case NameCall::Kind::Mknod:
        case NameCall::Kind::Symlink:
            return make(call, rules, processes);
        case NameCall::Kind::Link:
        case NameCall::Kind::Rename:
            return link_or_rename(call, rules, processes);
        case NameCall::Kind::Bind:
            return bind_socket(call, rules, processes);
    }
    return failed(ENOSYS);
}

}  // namespace halvern_sandbox_exec
