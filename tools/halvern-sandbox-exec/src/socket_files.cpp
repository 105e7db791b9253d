// Telling which file a Unix socket was bound to, by a socket diagnostics query.
#include "socket_files.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "halvern_path/lexical.hpp"
#include "halvern_sys/unique_fd.hpp"
#include "mount_table.hpp"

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

namespace {

// Whether no user but root has `right` (the owner's bit of it given) on a file of `metadata`.
bool root_only(const struct stat& metadata, mode_t owner_right, mode_t others_rights) {
    return (metadata.st_mode & others_rights) == 0 &&
           (metadata.st_uid == 0 || (metadata.st_mode & owner_right) == 0);
}

}  // namespace

SocketWay way_to(const std::string& path, const struct stat& socket) {
    SocketWay way{socket, {}};
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        struct stat directory {};
        if (::stat(path.substr(0, slash).c_str(), &directory) == 0 && S_ISDIR(directory.st_mode)) {
            way.directories.push_back(directory);
        }
    }
    return way;
}

bool reachable_by_root_only(const SocketWay& way) {
    if (!S_ISSOCK(way.socket.st_mode)) {
        return false;
    }
    return root_only(way.socket, S_IWUSR, S_IWGRP | S_IWOTH) ||
           std::ranges::any_of(way.directories, [](const struct stat& directory) {
               return root_only(directory, S_IXUSR, S_IXGRP | S_IXOTH);
           });
}

bool reachable_by_root_only(const std::string& path) {
    struct stat metadata {};
    return ::lstat(path.c_str(), &metadata) == 0 && reachable_by_root_only(way_to(path, metadata));
}

namespace {

struct LaunchSocket {
    dev_t device;
    ino_t inode;
    // When the file was made, where the filesystem tells it: a mode or owner the command gives
    // its socket later changes its change time alone. Else when it last changed.
    bool born;
    statx_timestamp made;
};

// Noted by the supervisor's worker and read by it alone, but kept under a lock all the same.
pthread_mutex_t launch_sockets_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<LaunchSocket>* launch_sockets = new std::vector<LaunchSocket>;

std::optional<LaunchSocket> identity(int directory, const char* name, int flags) {
    struct statx metadata {};
    if (::statx(directory, name, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME | STATX_CTIME,
                &metadata) != 0) {
        return std::nullopt;
    }
    const bool born = (metadata.stx_mask & STATX_BTIME) != 0;
    return LaunchSocket{makedev(metadata.stx_dev_major, metadata.stx_dev_minor), metadata.stx_ino,
                        born, born ? metadata.stx_btime : metadata.stx_ctime};
}

bool same(const LaunchSocket& a, const LaunchSocket& b) {
    return a.device == b.device && a.inode == b.inode && a.born == b.born &&
           a.made.tv_sec == b.made.tv_sec && a.made.tv_nsec == b.made.tv_nsec;
}

}  // namespace

void note_launch_socket(int socket, int directory, const std::string& name) {
    auto file = bound_file(socket);
    if (!file || !names_file(directory, name, *file)) {
        return;  // moved or gone already: judged as any other socket
    }
    if (auto noted = identity(directory, name.c_str(), 0)) {
        pthread_mutex_lock(&launch_sockets_lock);
        launch_sockets->push_back(*noted);
        pthread_mutex_unlock(&launch_sockets_lock);
    }
}

bool bound_by_launch(int file) {
    const auto seen = identity(file, "", AT_EMPTY_PATH);
    if (!seen) {
        return false;
    }
    pthread_mutex_lock(&launch_sockets_lock);
    const bool found = std::ranges::any_of(
        *launch_sockets, [&seen](const LaunchSocket& noted) { return same(noted, *seen); });
    pthread_mutex_unlock(&launch_sockets_lock);
    return found;
}

namespace {

// The directories and sockets the command moved or changed, by identity. An inode number that
// the filesystem gives again to a new object makes that one count too, which only refuses more.
// Past the bound every socket counts, rather than any being forgotten.
constexpr std::size_t kMostRearranged = std::size_t{1} << 20;
pthread_mutex_t rearranged_lock = PTHREAD_MUTEX_INITIALIZER;
auto* rearranged = new std::set<std::pair<dev_t, ino_t>>;
bool rearranged_past_bound = false;
bool rearranged_kept = false;

bool was_rearranged(const struct stat& metadata) {
    return rearranged->contains({metadata.st_dev, metadata.st_ino});
}

}  // namespace

void keep_rearranged(bool keep) {
    rearranged_kept = keep;
}

bool keeping_rearranged() {
    return rearranged_kept;
}

void note_rearranged(const struct stat& metadata) {
    if (!rearranged_kept || (!S_ISDIR(metadata.st_mode) && !S_ISSOCK(metadata.st_mode))) {
        return;
    }
    pthread_mutex_lock(&rearranged_lock);
    if (rearranged->size() < kMostRearranged) {
        rearranged->insert({metadata.st_dev, metadata.st_ino});
    } else {
        rearranged_past_bound = true;
    }
    pthread_mutex_unlock(&rearranged_lock);
}

bool rearranged_on(const SocketWay& way) {
    pthread_mutex_lock(&rearranged_lock);
    const bool found = rearranged_past_bound || was_rearranged(way.socket) ||
                       std::ranges::any_of(way.directories, was_rearranged);
    pthread_mutex_unlock(&rearranged_lock);
    return found;
}

bool SocketReach::allows(const std::string& name, bool root_only) const {
    const bool named = std::ranges::any_of(
        paths, [&name](const std::string& path) { return halvern_path::is_within(name, path); });
    return named || (all && !root_only);
}

namespace {

// The device of the filesystem mounted as mount `id` of this thread's mount namespace, as the
// kernel holds it (the mount table's MAJOR:MINOR). None when the table has no such mount. Read
// afresh each time: a mount's id may be given again to another mount once it is gone.
std::optional<std::uint32_t> superblock_device(std::uint64_t id) {
    const auto mounts = read_mounts();
    if (!mounts) {
        return std::nullopt;
    }
    const auto mount = std::ranges::find(*mounts, id, &MountEntry::id);
    if (mount == mounts->end()) {
        return std::nullopt;
    }
    const std::string_view device = mount->device;
    const std::size_t colon = device.find(':');
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(device.data(), device.data() + colon, major_number).ptr !=
            device.data() + colon ||
        std::from_chars(device.data() + colon + 1, device.data() + device.size(), minor_number)
                .ptr != device.data() + device.size()) {
        return std::nullopt;
    }
    return kernel_device(makedev(major_number, minor_number));
}

}  // namespace

bool shows_filesystem_device(int descriptor) {
    struct statx metadata {};
    if (::statx(descriptor, "", AT_EMPTY_PATH, STATX_MNT_ID, &metadata) != 0 ||
        (metadata.stx_mask & STATX_MNT_ID) == 0) {
        return false;
    }
    return superblock_device(metadata.stx_mnt_id) ==
           kernel_device(makedev(metadata.stx_dev_major, metadata.stx_dev_minor));
}

bool names_file(int directory, const std::string& name, SocketFile file) {
    struct statx metadata {};
    if (!file.bound ||
        ::statx(directory, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_MNT_ID,
                &metadata) != 0 ||
        !S_ISSOCK(metadata.stx_mode) ||
        static_cast<std::uint32_t>(metadata.stx_ino) != file.inode) {
        return false;
    }
    if (kernel_device(makedev(metadata.stx_dev_major, metadata.stx_dev_minor)) == file.device) {
        return true;
    }
    // The diagnostics give the device of the file's filesystem, which some filesystems do not
    // show their files with: btrfs gives each subvolume a device of its own, and an overlay whose
    // layers lie on several filesystems one for each layer. The mount the name was found on
    // tells the filesystem's own.
    return (metadata.stx_mask & STATX_MNT_ID) != 0 &&
           superblock_device(metadata.stx_mnt_id) == file.device;
}

}  // namespace halvern_sandbox_exec
