#pragma once

// The file a Unix socket is bound to, as the kernel's socket diagnostics tell it.
#include <cstdint>
#include <string>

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

// Whether `name` in `directory` (not followed if a link) is exactly `file`.
bool names_file(int directory, const std::string& name, SocketFile file);

// Whether `path` is a socket file that only root could connect to: neither its group nor others
// may write it, or neither may search a directory on its way.
bool reachable_by_root_only(const std::string& path);

}  // namespace halvern_sandbox_exec
