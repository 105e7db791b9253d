#pragma once

// Name-creating calls carried out on the command's behalf.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "halvern_sys/unique_fd.hpp"
#include "judged_object.hpp"
#include "name_lookup.hpp"
#include "name_rules.hpp"
#include "socket_files.hpp"

namespace halvern_sandbox_exec {

// The number under which a call asks for the command's controlling terminal.
inline constexpr int kTerminalNumber = -200;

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
    enum class Kind {
        // Calls that make or move a name.
        Open,
        Mkdir,
        Mknod,
        Symlink,
        Link,
        Rename,
        Bind,
        // Calls that reach a socket by its address.
        Connect,
        Send,
        // Calls that change an existing name or its inode.
        Remove,
        Truncate,
        Chmod,
        Chown,
        Times,
        SetAttribute,
        RemoveAttribute,
    };
    Kind kind = Kind::Open;
    CommandPath target;  // the name made, opened, linked or renamed to, bound, or changed
    CommandPath source;  // the existing name of a link or rename
    // Both paths start from the one directory, taken once from the command: the target's base is
    // a copy of the source's.
    bool shared_base = false;
    int flags = 0;  // of the open, the link, the rename or the send; the AT_ flags of a change
    // The change names its object by the descriptor in `target.base` alone.
    bool by_descriptor = false;
    bool openat2 = false;
    std::uint64_t resolve = 0;  // openat2's lookup restrictions
    mode_t mode = 0;
    dev_t device = 0;
    std::string text;              // a symbolic link's contents; a bind's or a send's address
    halvern_sys::UniqueFd socket;  // the socket to bind, connect or send on
    std::optional<mode_t> umask;   // the command's, for a call that creates
    off_t length = 0;              // a truncation's
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    std::array<timespec, 2> times{timespec{0, UTIME_NOW}, timespec{0, UTIME_NOW}};
    std::string value;  // an extended attribute's, whose name is `text`; the bytes sent
    int xattr_flags = 0;
    pid_t process = 0;  // the calling thread's ids in the command's own /proc
    pid_t thread = 0;
    // What a lookup through the command's /proc asked for, added as the supervisor lends it.
    std::vector<BorrowedDescriptor> borrowed;
    std::optional<dev_t> terminal;  // the command's controlling terminal (0: none)
    dev_t own_terminal = 0;         // this process's
};

// What the command's call returns: an error number, or a value, or a descriptor to install.
struct NameOutcome {
    int error = 0;
    long value = 0;
    halvern_sys::UniqueFd fd;
    bool close_on_exec = false;
    // The call needs this descriptor of the command's first (or its terminal or a working
    // directory, of the calling thread's process or another), and is to be carried out again
    // once it is lent.
    std::optional<Loan> wanted;
    // An open that may wait (of a FIFO or a terminal, or of a file whose lease is being broken):
    // the object judged, to be opened anew by `reopen` with `reopen_flags` outside the supervisor's
    // thread, so that its wait holds no other call.
    std::optional<JudgedObject> reopen;
    int reopen_flags = 0;
    // A truncation whose open waits so: the length the file reopened is cut to, and the call is
    // answered with that rather than with the descriptor.
    std::optional<off_t> truncate_to;
    // Any other call that may wait (a blocking socket's connect or send), carried out outside
    // the supervisor's thread by a thread of its own, again each time a signal of that thread's
    // interrupts it, as the kernel makes a call again once a handler has run.
    std::function<NameOutcome()> wait_with;
};

// Where a relative path of `path` starts from (AT_FDCWD for an absolute one).
inline int base_of(const CommandPath& path) {
    return path.base ? path.base.get() : AT_FDCWD;
}

// The outcome of a call refused with `error`.
inline NameOutcome failed(int error) {
    NameOutcome outcome;
    outcome.error = error;
    return outcome;
}

// The outcome of a system call's `result`, its errno when it failed.
inline NameOutcome from_result(long result) {
    NameOutcome outcome = failed(result < 0 ? errno : 0);
    outcome.value = result < 0 ? 0 : result;
    return outcome;
}

// Where the supervisor stands: a /proc in which it can name itself, and the device of the
// command's own /proc.
struct SupervisorView {
    int processes = -1;
    dev_t command_processes = 0;
};

// Carries `call` out in this thread, which is confined as the command is, after judging every
// name it would create by `rules` (EACCES) and every directory it would move (EXDEV). Needs a
// filesystem context of this thread's own (its umask and working directory are set for the
// call).
// A connect or a send with an address reaches a Unix socket only where `sockets` allow it.
NameOutcome carry_out(const NameCall& call, const NameRules& rules, const SocketReach& sockets,
                      const SupervisorView& where);

// Opens `object` anew with an open's `flags` (the creating ones dropped), by this thread's own
// /proc: the very object that was judged, with no name looked up again.
NameOutcome reopen(const JudgedObject& object, int flags, int processes);

// The open of a regular file that the supervisor makes, as `reopen` (`object` a regular file) but
// never waiting: a lease on the file that the open breaks would hold it for the lease-break time
// (tens of seconds), and every other call of the launch with it. Tried with O_NONBLOCK, which
// the descriptor then loses again unless `flags` ask for it; one that would wait for the break
// is handed out of the supervisor's thread (`reopen` set) when `flags` let it wait, and needs the
// caller's ids for that (asked for in `view`).
NameOutcome reopen_file(JudgedObject object, int flags, CommandView& view);

}  // namespace halvern_sandbox_exec
