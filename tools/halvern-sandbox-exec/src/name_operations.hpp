#pragma once

// Name-creating calls carried out on the command's behalf.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "halvern_sys/unique_fd.hpp"
#include "name_rules.hpp"

namespace halvern_sandbox_exec {

// A path as the command passed it, with the directory a relative one starts from (the
// command's own descriptor or working directory; for openat2 always its descriptor, which
// may bound the lookup).
struct CommandPath {
    halvern_sys::UniqueFd base;
    std::string path;
};

// One call of the command that creates or moves a name, with everything taken from the
// command at once: the supervisor never reads its memory again.
struct NameCall {
    enum class Kind { Open, Mkdir, Mknod, Symlink, Link, Rename, Bind };
    Kind kind = Kind::Open;
    CommandPath target;  // the name made: opened, made, linked or renamed to, bound
    CommandPath source;  // the existing name of a link or rename
    int flags = 0;       // of the open, the link or the rename
    bool openat2 = false;
    std::uint64_t resolve = 0;  // openat2's lookup restrictions
    mode_t mode = 0;
    dev_t device = 0;
    std::string text;              // a symbolic link's contents; a bind's address
    halvern_sys::UniqueFd socket;  // the socket to bind
    mode_t umask = 022;            // the command's
};

// What the command's call returns: an error number, or a value, or a descriptor to install.
struct NameOutcome {
    int error = 0;
    long value = 0;
    halvern_sys::UniqueFd fd;
    bool close_on_exec = false;
};

// Carries `call` out in this thread, which is confined as the command is, after judging every
// name it would create by `rules` (EACCES) and every directory it would move (EXDEV).
// `processes` is a /proc in which this thread can name itself. Needs a filesystem context of
// this thread's own (its umask and working directory are set for the call).
NameOutcome carry_out(const NameCall& call, const NameRules& rules, int processes);

}  // namespace halvern_sandbox_exec
