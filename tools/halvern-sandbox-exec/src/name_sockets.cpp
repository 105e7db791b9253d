// Carrying out for the command a connect or a send that names a socket by its address.
#include "name_sockets.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "name_opens.hpp"

namespace halvern_sandbox_exec {

namespace {

using halvern_sys::UniqueFd;

constexpr std::size_t kPathAt = offsetof(sockaddr_un, sun_path);

// The path of a pathname Unix address (what comes before its first NUL), or nothing for an
// abstract or unnamed one or an address of another family.
std::optional<std::string> pathname(const std::string& address) {
    sa_family_t family = AF_UNSPEC;
    if (address.size() <= kPathAt || address[kPathAt] == '\0') {
        return std::nullopt;
    }
    std::memcpy(&family, address.data(), sizeof family);
    if (family != AF_UNIX) {
        return std::nullopt;
    }
    const std::size_t end = address.find('\0', kPathAt);
    return address.substr(kPathAt, (end == std::string::npos ? address.size() : end) - kPathAt);
}

int socket_option(int socket, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(socket, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

// A connect or a send whose address is settled: made by the supervisor, or by a thread of its own
// when it may wait, with the same descriptors.
struct Reach {
    UniqueFd socket;
    UniqueFd file;        // the socket file a pathname address led to, else none
    std::string address;  // as the kernel is given it
    std::string data;
    int flags = 0;
    bool send = false;
    int processes = -1;
};

NameOutcome perform(const Reach& reach, int extra_flags) {
    // The file's link is relative to this thread's /proc, which a relative address starts from.
    if (reach.file && ::fchdir(reach.processes) != 0) {
        return failed(errno);
    }
    const auto* address = reinterpret_cast<const sockaddr*>(reach.address.data());
    const auto length = static_cast<socklen_t>(reach.address.size());
    if (!reach.send) {
        return from_result(::connect(reach.socket.get(), address, length));
    }
    // A broken connection is told by EPIPE; the signal would be the supervisor's, not the
    // command's.
    return from_result(::sendto(reach.socket.get(), reach.data.data(), reach.data.size(),
                                reach.flags | extra_flags | MSG_NOSIGNAL, address, length));
}

// The socket file `path` leads to for the command, judged: a descriptor of it, or the answer.
NameOutcome socket_file(const NameCall& call, const std::string& path, const NameRules& rules,
                        const SocketReach& sockets, CommandView& view) {
    NameCall lookup;
    lookup.kind = NameCall::Kind::Open;
    lookup.flags = O_PATH | O_CLOEXEC;
    lookup.target.path = path;
    if (call.target.base) {
        auto base = duplicate(call.target.base.get());
        if (!base) {
            return failed(base.error());
        }
        lookup.target.base = std::move(*base);
    } else if (!path.starts_with('/')) {
        return failed(EBADF);
    }
    NameOutcome found = open_file(lookup, rules, view);
    if (found.error != 0 || !found.fd) {
        return found;
    }
    struct stat metadata {};
    if (::fstat(found.fd.get(), &metadata) != 0) {
        return failed(errno);
    }
    // Any other file refuses the connection itself, as the kernel answers.
    if (!S_ISSOCK(metadata.st_mode)) {
        return found;
    }
    auto name = name_of(found.fd.get(), view.processes);
    if (!name || !*name) {
        return failed(EACCES);
    }
    // A socket of someone else's is judged where and as its maker left it: one that the
    // command moved, or reaches through a directory it moved or whose mode or owner it changed,
    // is refused, as it could have been brought into an allowed place or opened up that way.
    // The modes are read before the changes are looked up, since a change is noted before it
    // is made: a mode read after a change always finds it noted.
    const bool own = bound_by_launch(found.fd.get());
    const SocketWay way = own ? SocketWay{metadata, {}} : way_to(**name, metadata);
    const bool root_only = !own && reachable_by_root_only(way);
    if (!own && rearranged_on(way)) {
        return failed(EACCES);
    }
    if (!sockets.allows(**name, root_only)) {
        return failed(EACCES);
    }
    // The way was read by the name, so it was the socket's only if the name still leads to it
    // now: an unlinked socket's name ends in " (deleted)", and its directories may be gone. A
    // name found again shows that it stood all along, as a socket with no name cannot get one
    // back and the directories around a name can be moved only by a rename, which waits for
    // this judgement.
    struct stat named {};
    if (!own && (::lstat((*name)->c_str(), &named) != 0 || named.st_dev != metadata.st_dev ||
                 named.st_ino != metadata.st_ino)) {
        return failed(EACCES);
    }
    return found;
}

// Whether the call may wait in the kernel: a blocking socket's connect (but a datagram
// socket's, which only sets its peer) or send.
bool may_wait(const Reach& reach, int type) {
    const int status = ::fcntl(reach.socket.get(), F_GETFL);
    if (status < 0 || (status & O_NONBLOCK) != 0) {
        return false;
    }
    if (reach.send) {
        return (reach.flags & MSG_DONTWAIT) == 0;
    }
    return type != SOCK_DGRAM;
}

}  // namespace

NameOutcome reach_socket(const NameCall& call, const NameRules& rules, const SocketReach& sockets,
                         CommandView& view) {
    auto copy = duplicate(call.socket.get());
    if (!copy) {
        return failed(copy.error());
    }
    auto reach = std::make_shared<Reach>();
    reach->socket = std::move(*copy);
    reach->address = call.text;
    reach->flags = call.flags;
    reach->send = call.kind == NameCall::Kind::Send;
    reach->processes = view.processes;
    const int type = socket_option(reach->socket.get(), SO_TYPE);
    if (reach->send) {
        if (static_cast<std::size_t>(call.length) > call.value.size() && type != SOCK_STREAM) {
            return failed(EMSGSIZE);  // a datagram goes whole or not at all
        }
        reach->data = call.value;
    }
    if (const auto path = pathname(call.text);
        path && socket_option(reach->socket.get(), SO_DOMAIN) == AF_UNIX) {
        NameOutcome found = socket_file(call, *path, rules, sockets, view);
        if (found.error != 0 || !found.fd) {
            return found;
        }
        reach->file = std::move(found.fd);
        const std::string link = own_descriptor_link(reach->file.get());
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        if (link.size() >= sizeof local.sun_path) {
            return failed(ENAMETOOLONG);
        }
        std::memcpy(local.sun_path, link.data(), link.size());
        reach->address.assign(reinterpret_cast<const char*>(&local), kPathAt + link.size() + 1);
    }
    if (!may_wait(*reach, type)) {
        // Sent without waiting even where another thread of the command clears the socket's
        // O_NONBLOCK meanwhile: a wait here would hold the supervisor's thread and its lock.
        return perform(*reach, reach->send ? MSG_DONTWAIT : 0);
    }
    if (reach->send && type != SOCK_STREAM) {
        // A datagram goes whole or not at all: tried here first, it waits only for room.
        NameOutcome now = perform(*reach, MSG_DONTWAIT);
        if (now.error != EAGAIN) {
            return now;
        }
    }
    // The caller's ids, by which the waiting thread looks for a signal it handles.
    if (view.process == 0) {
        view.wanted = Loan{kIdsNumber};
        return failed(EAGAIN);
    }
    NameOutcome waiting;
    waiting.wait_with = [reach] { return perform(*reach, 0); };
    return waiting;
}

}  // namespace halvern_sandbox_exec
