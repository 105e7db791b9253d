#pragma once

// The file a Unix socket is bound to, as the kernel's socket diagnostics tell it.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "name_lookup.hpp"

namespace halvern_sandbox_exec {

// The file a socket is bound to by its device and inode number, as socket diagnostics give
// them (32 bits each); `bound` is false for a socket bound to no path.
struct SocketFile {
    bool bound = false;
    std::uint32_t device = 0;
    std::uint32_t inode = 0;
};

// The file `socket` (a Unix socket of this thread's network namespace) is bound to, or an error
// when the diagnostics cannot tell.
Answer<SocketFile> bound_file(int socket);

// Whether `name` in `directory` (not followed if a link) is exactly `file`. Where the name's
// object shows another device than its filesystem's (btrfs, an overlay of several filesystems),
// the filesystem's is taken from the mount it was found on: the inode numbers then tell the file
// within that filesystem only, not within the subvolume or layer that shows it.
bool names_file(int directory, const std::string& name, SocketFile file);

// Whether the object of `descriptor` shows the device of its filesystem, the one socket
// diagnostics give: not in a btrfs subvolume, whose inode numbers are its own, nor where the
// mount table cannot be read.
bool shows_filesystem_device(int descriptor);

// Whether `path` is a socket file that only root could connect to: no user but root may write
// it (neither its group nor others, nor an owner other than root), or none may search a
// directory on its way.
bool reachable_by_root_only(const std::string& path);

// A socket file and the directories a lookup of its name passes through, as they were when read:
// what the judgement of a connect to it looks at.
struct SocketWay {
    struct stat socket {};
    std::vector<struct stat> directories;
};

// The way to the socket file of `socket` (its metadata) whose name is `path`, where links no
// longer lie on the way. A directory that cannot be looked at is left out.
SocketWay way_to(const std::string& path, const struct stat& socket);

// Whether only root could connect to the socket of `way`, as `reachable_by_root_only` tells.
bool reachable_by_root_only(const SocketWay& way);

// Notes the socket file that `socket` was just bound to, named `name` in `directory`, as the
// launch's own: a socket the command made is its to reach, whoever else could.
void note_launch_socket(int socket, int directory, const std::string& name);

// Whether the socket file `file` (a descriptor of it) is one the launch bound: the same inode,
// made at the same moment, as a number the kernel gives again later is another file's.
bool bound_by_launch(int file);

// Whether the supervisor keeps the notes below: only where it judges connects, which alone read
// them. Set once, before any call is judged.
void keep_rearranged(bool keep);
bool keeping_rearranged();

// Notes that the command is moving the object of `metadata`, or changing its owner, mode or
// ACL, when it is a directory or a socket: a socket that is not the launch's own and that lies in
// or below such a directory, or is such a socket, is no longer where or as its maker left it.
void note_rearranged(const struct stat& metadata);

// Whether the command moved or changed (`note_rearranged`) the socket file of `way` or a
// directory on it; true as well once more objects were noted than are kept.
bool rearranged_on(const SocketWay& way);

// Which Unix sockets a launch may connect and send to, judged by the name each socket file
// has when it is reached.
struct SocketReach {
    bool all = false;                // every socket that a user other than root could reach too
    std::vector<std::string> paths;  // and those at or below these, wherever links on them lead

    bool allows(const std::string& name, bool root_only) const;
};

}  // namespace halvern_sandbox_exec
