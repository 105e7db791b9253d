// Carrying out a name-creating call for the command.
#include "name_operations.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <expected>
#include <optional>

#include "halvern_sys/try.hpp"
#include "mounts.hpp"
#include "name_changes.hpp"
#include "name_opens.hpp"
#include "name_sockets.hpp"
#include "socket_files.hpp"

namespace halvern_sandbox_exec {

namespace {

using halvern_sys::UniqueFd;

// Whether a link (a symbolic one, or a second name of one) may be made at `place`: not on the
// way to a denial, since the host would follow it when it makes the denied names later, and
// put what it means to keep from the command wherever the link leads. EEXIST where a name is
// there already, as the call itself would meet.
int refuse_link_towards_denials(const JudgedPlace& place, const NameRules& rules) {
    if (!rules.leads_to_denials(place.parent().absolute)) {
        return 0;
    }
    struct stat entry {};
    return ::fstatat(place.directory(), place.parent().name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) ==
                   0
               ? EEXIST
               : EACCES;
}

// mkdir, mknod and symlink: one new name.
NameOutcome make(const NameCall& call, const NameRules& rules, CommandView& view) {
    const int base = base_of(call.target);
    auto parent = parent_of(base, call.target.path, 0, view);
    if (!parent) {
        return failed(parent.error());
    }
    // Nothing is made at ".", ".." or the root: the kernel answers EEXIST.
    int directory = base;
    std::string name = call.target.path;
    std::optional<JudgedPlace> place;
    if (*parent) {
        auto judged = judge(std::move(**parent), rules, EEXIST);
        if (!judged) {
            return failed(judged.error());
        }
        place = std::move(*judged);
        directory = place->directory();
        name = place->name();
        if (call.kind == NameCall::Kind::Symlink) {
            if (const int refused = refuse_link_towards_denials(*place, rules); refused != 0) {
                return failed(refused);
            }
        }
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

// A rename must take no name out from under a denial (the move is the host's too, so the name
// would be open to every later launch), nor bring one under a denial it was never judged by there
// (a directory made elsewhere moved to be a repository's `.git`). Decided from the two paths
// alone, whatever lies at them when looked at: the host or another launch can put a directory in
// the source's place between any look and the rename. Refused, a tool copies name by name, each
// name judged as it is made.
int judge_move(const Parent& from, const Parent& to, const NameRules& rules) {
    if (!rules.keeps_denials_below(from.absolute, to.absolute) ||
        !rules.keeps_denials_below(to.absolute, from.absolute)) {
        return EXDEV;
    }
    return 0;
}

// The object a link's source names, judged: the descriptor alone with AT_EMPTY_PATH, else what
// its path leads to, through a final link only with AT_SYMLINK_FOLLOW.
Answer<JudgedObject> link_source(const NameCall& call, const std::optional<Parent>& from,
                                 const NameRules& rules, CommandView& view) {
    const bool follow = (call.flags & AT_SYMLINK_FOLLOW) != 0;
    if (call.source.path.empty()) {
        if ((call.flags & AT_EMPTY_PATH) == 0) {
            return std::unexpected(ENOENT);
        }
        UniqueFd object = HALVERN_TRY(duplicate(base_of(call.source)));
        return judge(std::move(object), Use::Write, rules, view.processes);
    }
    if (from && from->descriptor >= 0 && !follow) {
        return std::unexpected(EXDEV);  // the /proc link itself, which lies on another filesystem
    }
    return locate_judged(call.source, follow, Use::Write, rules, view);
}

// Notes the object `name` in `directory` names, if any, as moved by the command.
void note_present(int directory, const std::string& name) {
    struct stat metadata {};
    if (keeping_rearranged() &&
        ::fstatat(directory, name.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) == 0) {
        note_rearranged(metadata);
    }
}

// A second name at `target` for the very object judged (an O_TMPFILE file given its name, say),
// through a descriptor this thread opened of it, so that no name is looked up again.
NameOutcome link_object(const JudgedObject& source, const JudgedPlace& target, int processes,
                        const NameRules& rules) {
    const UniqueFd own(
        ::openat(processes, own_descriptor_link(source.get()).c_str(), O_PATH | O_CLOEXEC));
    if (!own) {
        return failed(errno);
    }
    const bool towards_denials = rules.leads_to_denials(target.parent().absolute);
    if (towards_denials || keeping_rearranged()) {
        struct stat linked {};
        if (::fstat(own.get(), &linked) != 0) {
            return failed(errno);
        }
        // A second name of a symbolic link leads where the link does.
        if (towards_denials && S_ISLNK(linked.st_mode)) {
            return failed(refuse_link_towards_denials(target, rules));
        }
        note_rearranged(linked);
    }
    return from_result(
        ::linkat(own.get(), "", target.directory(), target.name().c_str(), AT_EMPTY_PATH));
}

NameOutcome link_or_rename(const NameCall& call, const NameRules& rules, CommandView& view) {
    const bool rename = call.kind == NameCall::Kind::Rename;
    auto to = parent_of(base_of(call.target), call.target.path, 0, view);
    if (!to) {
        return failed(to.error());
    }
    // A link's source given by its descriptor alone has no name to look up; one in the
    // target's directory is found there with no second lookup.
    const bool by_descriptor = !rename && call.source.path.empty();
    Answer<std::optional<Parent>> from = std::optional<Parent>();
    if (!by_descriptor && call.shared_base && *to) {
        from = place_beside(**to, call.target.path, call.source.path);
    }
    if (!by_descriptor && from && !*from) {
        from = parent_of(base_of(call.source), call.source.path, 0, view);
    }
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
    // A name replaced or moved away is changed as much as one written.
    auto judged_target = judge(std::move(**to), rules, EACCES);
    if (!judged_target) {
        return failed(judged_target.error());
    }
    const JudgedPlace& target = *judged_target;
    if (!rename) {
        auto source = link_source(call, *from, rules, view);
        if (!source) {
            return failed(source.error());
        }
        return link_object(*source, target, view.processes, rules);
    }
    auto judged_source = judge(std::move(**from), rules, EACCES);
    if (!judged_source) {
        return failed(judged_source.error());
    }
    const JudgedPlace& source = *judged_source;
    // Judged both ways, which covers an exchange, whose sides each take the other's place.
    if (const int refused = judge_move(source.parent(), target.parent(), rules); refused != 0) {
        return failed(refused);
    }
    // What is moved is noted before the move, and what stands at the new name after it too,
    // should the host have put another object at the old name meanwhile.
    note_present(source.directory(), source.name());
    if ((call.flags & RENAME_EXCHANGE) != 0) {
        note_present(target.directory(), target.name());
    }
    NameOutcome moved =
        from_result(::renameat2(source.directory(), source.name().c_str(), target.directory(),
                                target.name().c_str(), static_cast<unsigned>(call.flags)));
    if (moved.error == 0) {
        note_present(target.directory(), target.name());
    }
    return moved;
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
// directory, or from the root it shares with the supervisor (the filter refuses chroot): no
// command's call can change where the text leads meanwhile, as the supervisor makes renames,
// links and removals only while no bind is made, but one from outside the launch can. So the
// socket's file is looked for in the directory judged after the bind; made elsewhere, it is removed
// where the text leads now, and shut down, so that whatever name it was given reaches nothing.
std::optional<NameOutcome> bind_as_given(const NameCall& call, const JudgedPlace& place,
                                         const std::string& path) {
    const Parent& judged = place.parent();
    const int base = base_of(call.target);
    const std::string directory = directory_text(path);
    UniqueFd checked(
        static_cast<int>(open_how_call(base, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                                       RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS)));
    struct stat seen {};
    struct stat expected {};
    // Where the directory does not show its filesystem's device, the socket file cannot be told
    // from one of another subvolume afterwards: bound by its last name from the judged directory.
    const bool same = checked && judged.descriptor < 0 && ::fstat(checked.get(), &seen) == 0 &&
                      ::fstat(judged.directory.get(), &expected) == 0 &&
                      seen.st_dev == expected.st_dev && seen.st_ino == expected.st_ino &&
                      shows_filesystem_device(checked.get());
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
        note_launch_socket(call.socket.get(), checked.get(), name);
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
    // Nothing is bound at ".", ".." or the root: the kernel answers EADDRINUSE.
    int directory = base_of(call.target);
    std::string name = path;
    std::optional<JudgedPlace> place;
    if (*parent) {
        auto judged = judge(std::move(**parent), rules, EADDRINUSE);
        if (!judged) {
            return failed(judged.error());
        }
        place = std::move(*judged);
        if (auto bound = bind_as_given(call, *place, path)) {
            return std::move(*bound);
        }
        directory = place->directory();
        name = place->name();
    }
    if (name.size() >= sizeof local.sun_path) {
        return failed(ENAMETOOLONG);
    }
    std::memcpy(local.sun_path, name.data(), name.size());
    if (directory != AT_FDCWD && ::fchdir(directory) != 0) {
        return failed(errno);
    }
    if (::bind(call.socket.get(), reinterpret_cast<const sockaddr*>(&local),
               static_cast<socklen_t>(kPathAt + name.size() + 1)) != 0) {
        return failed(errno);
    }
    note_launch_socket(call.socket.get(), directory, name);
    return from_result(0);
}

NameOutcome carry_out_in(const NameCall& call, const NameRules& rules, const SocketReach& sockets,
                         CommandView& view) {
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
        case NameCall::Kind::Connect:
        case NameCall::Kind::Send:
            return reach_socket(call, rules, sockets, view);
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

NameOutcome carry_out(const NameCall& call, const NameRules& rules, const SocketReach& sockets,
                      const SupervisorView& where) {
    // Set only for a call that creates, and only when it changes: this thread's own.
    static thread_local std::optional<mode_t> set;
    if (call.umask && call.umask != set) {
        ::umask(*call.umask);
        set = call.umask;
    }
    CommandView view{where.processes, where.command_processes, call.process,
                     call.thread,     &call.borrowed,          std::nullopt};
    NameOutcome outcome = carry_out_in(call, rules, sockets, view);
    if (view.wanted) {
        outcome = failed(EAGAIN);
        outcome.wanted = view.wanted;
    }
    return outcome;
}

}  // namespace halvern_sandbox_exec
