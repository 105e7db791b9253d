// Telling which file a Unix socket was bound to, by a socket diagnostics query.
#include "socket_files.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "halvern_sys/unique_fd.hpp"

namespace halvern_sandbox_exec {

namespace {

// A device number as the kernel holds it, and socket diagnostics give it: the major number
// above 20 bits of minor number.
std::uint32_t kernel_device(dev_t device) {
    constexpr unsigned kMinorBits = 20;
    return (static_cast<std::uint32_t>(major(device)) << kMinorBits) |
           static_cast<std::uint32_t>(minor(device));
}

}  // namespace

Answer<SocketFile> bound_file(int socket) {
    struct stat metadata {};
    if (::fstat(socket, &metadata) != 0) {
        return std::unexpected(errno);
    }
    halvern_sys::UniqueFd diagnostics(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diagnostics) {
        return std::unexpected(errno);
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0U;
    query.request.udiag_ino = static_cast<std::uint32_t>(metadata.st_ino);
    query.request.udiag_show = UDIAG_SHOW_VFS;
    query.request.udiag_cookie[0] = ~0U;  // no cookie: the inode alone names the socket
    query.request.udiag_cookie[1] = ~0U;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diagnostics.get(), &query, sizeof query, 0,
                 reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof query)) {
        return std::unexpected(errno);
    }
    alignas(nlmsghdr) std::array<char, 1024> reply{};
    const ssize_t got = ::recv(diagnostics.get(), reply.data(), reply.size(), 0);
    if (got < 0) {
        return std::unexpected(errno);
    }
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
    if (!NLMSG_OK(header, static_cast<std::uint32_t>(got))) {
        return std::unexpected(EPROTO);
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        return std::unexpected(error->error < 0 ? -error->error : EPROTO);
    }
    const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof *message) ||
        message->udiag_ino != query.request.udiag_ino) {
        return std::unexpected(EPROTO);
    }
    auto remaining = static_cast<unsigned>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
    for (const auto* attribute = reinterpret_cast<const rtattr*>(message + 1);
         RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
        unix_diag_vfs file{};
        if (attribute->rta_type == UNIX_DIAG_VFS && RTA_PAYLOAD(attribute) >= sizeof file) {
            std::memcpy(&file, RTA_DATA(attribute), sizeof file);
            return SocketFile{true, file.udiag_vfs_dev, file.udiag_vfs_ino};
        }
    }
    return SocketFile{};
}

bool reachable_by_root_only(const std::string& path) {
    struct stat metadata {};
    if (::lstat(path.c_str(), &metadata) != 0 || !S_ISSOCK(metadata.st_mode)) {
        return false;
    }
    if ((metadata.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return true;
    }
    // Each directory a lookup of the path passes through, where links on the way lead.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        struct stat directory {};
        if (::stat(path.substr(0, slash).c_str(), &directory) == 0 && S_ISDIR(directory.st_mode) &&
            (directory.st_mode & (S_IXGRP | S_IXOTH)) == 0) {
            return true;
        }
    }
    return false;
}

bool names_file(int directory, const std::string& name, SocketFile file) {
    struct stat metadata {};
    return file.bound && ::fstatat(directory, name.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISSOCK(metadata.st_mode) &&
           static_cast<std::uint32_t>(metadata.st_ino) == file.inode &&
           kernel_device(metadata.st_dev) == file.device;
}

}  // namespace halvern_sandbox_exec
