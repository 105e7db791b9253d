// Carrying out for the command an open that reaches the supervisor.
#include "name_opens.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace halvern_sandbox_exec {

namespace {

using halvern_sys::UniqueFd;

NameOutcome opened(long fd, int flags) {
    if (fd < 0) {
        return failed(errno);
    }
    NameOutcome outcome;
    outcome.fd.reset(static_cast<int>(fd));
    outcome.close_on_exec = (flags & O_CLOEXEC) != 0;
    return outcome;
}

// Where a bounded lookup goes on from a final link in `path`: from the bound again, through the
// link's directory as the call wrote it, then the link's text. An absolute text leaves a
// RESOLVE_BENEATH bound, and starts from the root that a RESOLVE_IN_ROOT bound is.
Answer<std::string> bounded_link_path(const std::string& path, const std::string& text,
                                      std::uint64_t resolve) {
    if (text.starts_with('/')) {
        if ((resolve & RESOLVE_BENEATH) != 0) {
            return std::unexpected(EXDEV);
        }
        return text;
    }
    const std::size_t slash = path.rfind('/', path.find_last_not_of('/'));
    return slash == std::string::npos ? text : path.substr(0, slash + 1) + text;
}

// The major numbers of pseudo-terminals' own nodes (of /dev/pts): eight from this one.
constexpr unsigned kFirstPseudoTerminalMajor = 136;

bool is_pseudo_terminal(dev_t device) {
    constexpr unsigned kMajors = 8;
    return major(device) >= kFirstPseudoTerminalMajor &&
           major(device) < kFirstPseudoTerminalMajor + kMajors;
}

bool is_any_terminal(const struct stat& metadata) {
    return S_ISCHR(metadata.st_mode) && metadata.st_rdev == makedev(5, 0);
}

// The command's controlling terminal, where /dev/tty would lead it: the node of its own
// pseudo-terminal, or /dev/tty itself when this process has the same terminal.
Answer<UniqueFd> command_terminal(const NameCall& call, UniqueFd any_terminal, CommandView& view) {
    if (!call.terminal) {
        view.wanted = Loan{kTerminalNumber};
        return std::unexpected(EAGAIN);
    }
    const dev_t terminal = *call.terminal;
    if (terminal == 0) {
        return std::unexpected(ENXIO);
    }
    if (terminal == call.own_terminal) {
        return any_terminal;
    }
    if (!is_pseudo_terminal(terminal)) {
        return std::unexpected(ENXIO);
    }
    const unsigned index = (major(terminal) - kFirstPseudoTerminalMajor) * 256 + minor(terminal);
    const std::string node = "/dev/pts/" + std::to_string(index);
    UniqueFd fd(::open(node.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat metadata {};
    if (!fd || ::fstat(fd.get(), &metadata) != 0 || !S_ISCHR(metadata.st_mode) ||
        metadata.st_rdev != terminal) {
        return std::unexpected(ENXIO);
    }
    return fd;
}

bool writes(int flags) {
    return (flags & (O_ACCMODE | O_TRUNC)) != 0;
}

// Whether the open of a character device cannot wait in its driver: the memory devices (null,
// zero, full, random, urandom and the rest of their major number) and pseudo-terminals, the
// multiplexer and its terminals, whose opens never wait for a partner or a carrier. Any other
// device may (a serial line's open waits for its carrier, a driver may wait in its open).
bool never_waits(dev_t device) {
    constexpr unsigned kMemoryDevices = 1;
    const dev_t terminal_multiplexer = makedev(5, 2);
    return major(device) == kMemoryDevices || device == terminal_multiplexer ||
           is_pseudo_terminal(device);
}

// Whether an open of a FIFO or a device may wait (for a partner, a carrier): not when it asks
// not to, nor for a FIFO opened for both reading and writing, nor for a device whose open
// never waits. Only such an open takes one of the threads that waiting opens are made in.
bool may_wait(const struct stat& metadata, int flags) {
    if ((flags & O_NONBLOCK) != 0) {
        return false;
    }
    if (S_ISCHR(metadata.st_mode)) {
        return !never_waits(metadata.st_rdev);
    }
    return S_ISFIFO(metadata.st_mode) && (flags & O_ACCMODE) != O_RDWR;
}

// An open of `object` handed out of the supervisor's thread, to wait in a thread of its own.
NameOutcome waiting_open(JudgedObject object, int flags, CommandView& view) {
    // The caller's ids, by which its waiting open looks for a signal it handles.
    if (view.process == 0) {
        view.wanted = Loan{kIdsNumber};
        return failed(EAGAIN);
    }
    NameOutcome waiting;
    waiting.reopen = std::move(object);
    waiting.reopen_flags = flags;
    return waiting;
}

// An existing object the open reaches, of `metadata` (for /dev/tty, the command's own terminal),
// judged by its name as it is now, which must still be `found` where a lookup found it there:
// opened anew through its descriptor, or handed out of the supervisor's thread when the open may
// wait.
NameOutcome open_object(UniqueFd object, struct stat metadata, const std::string* found,
                        const NameCall& call, int flags, const NameRules& rules,
                        CommandView& view) {
    if ((flags & O_PATH) == 0 && is_any_terminal(metadata)) {
        auto terminal = command_terminal(call, std::move(object), view);
        if (!terminal) {
            return failed(terminal.error());
        }
        object = std::move(*terminal);
        found = nullptr;
        if (::fstat(object.get(), &metadata) != 0) {
            return failed(errno);
        }
    }
    // A read is the guard's to judge too, but the guard lets the supervisor's own opens pass.
    const Use use = writes(flags) ? Use::Write : Use::Read;
    auto judged = found != nullptr
                      ? judge_found(std::move(object), *found, use, rules, view.processes)
                      : judge(std::move(object), use, rules, view.processes);
    if (!judged) {
        return failed(judged.error());
    }
    if ((flags & O_PATH) == 0 && S_ISREG(metadata.st_mode)) {
        return reopen_file(std::move(*judged), flags, view);
    }
    if ((flags & O_PATH) != 0 || !may_wait(metadata, flags)) {
        return reopen(*judged, flags, view.processes);
    }
    return waiting_open(std::move(*judged), flags, view);
}

// An O_TMPFILE file made in the very directory found, and judged as a name made there: by the
// name the kernel gives it in that directory. One refused is gone with its only descriptor.
NameOutcome open_temporary(const UniqueFd& directory, int flags, const NameCall& call,
                           const NameRules& rules, int processes) {
    UniqueFd made(::openat(directory.get(), ".", flags | O_CLOEXEC | O_NOCTTY, call.mode));
    if (!made) {
        return failed(errno);
    }
    auto judged = judge(std::move(made), Use::Write, rules, processes);
    if (!judged) {
        return failed(judged.error());
    }
    return reopen(*judged, flags & ~O_TMPFILE, processes);
}

// What the kernel answers an open with `flags` of an existing object of `metadata`, reached
// with no link left to follow, when it cannot be opened so (0 when it can).
int refused_open(const struct stat& metadata, int flags, bool directory_only) {
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        return EEXIST;
    }
    if ((flags & O_CREAT) != 0 && S_ISDIR(metadata.st_mode)) {
        return EISDIR;
    }
    if (directory_only && !S_ISDIR(metadata.st_mode)) {
        return ENOTDIR;
    }
    if (S_ISLNK(metadata.st_mode) && (flags & O_PATH) == 0) {
        return ELOOP;
    }
    return 0;
}

// The object an open found path-only, of `metadata` (its type and device, which never change
// for it), at the name `found` where a lookup gave it one, opened as the call asks once judged.
NameOutcome open_found(UniqueFd object, const struct stat& metadata, const std::string* found,
                       bool trailing, const NameCall& call, int flags, const NameRules& rules,
                       CommandView& view) {
    if ((flags & __O_TMPFILE) == __O_TMPFILE) {
        if (!S_ISDIR(metadata.st_mode)) {
            return failed(ENOTDIR);
        }
        return open_temporary(object, flags, call, rules, view.processes);
    }
    if (const int refused = refused_open(metadata, flags, trailing || (flags & O_DIRECTORY) != 0);
        refused != 0) {
        return failed(refused);
    }
    return open_object(std::move(object), metadata, found, call, flags, rules, view);
}

NameOutcome open_found(UniqueFd object, const std::string* found, bool trailing,
                       const NameCall& call, int flags, const NameRules& rules, CommandView& view) {
    struct stat metadata {};
    if (::fstat(object.get(), &metadata) != 0) {
        return failed(errno);
    }
    return open_found(std::move(object), metadata, found, trailing, call, flags, rules, view);
}

// The command's descriptor that a /proc link named, opened anew as the call asks.
NameOutcome open_command_descriptor(int descriptor, bool trailing, const NameCall& call, int flags,
                                    const NameRules& rules, CommandView& view) {
    auto copy = duplicate(descriptor);
    if (!copy) {
        return failed(copy.error());
    }
    return open_found(std::move(*copy), nullptr, trailing, call, flags, rules, view);
}

// What the kernel answers when it refuses the open's flags, mode and lookup restrictions as
// such, before any name is looked up (so a descriptor that is none costs no lookup): EINVAL,
// or EAGAIN for a cached lookup (RESOLVE_CACHED) of an open that would create or truncate,
// which it never tries; else 0.
int invalid_open(const NameCall& call) {
    // A plain open drops the flags it does not know and masks its mode, so only O_TMPFILE's
    // rules and O_DIRECTORY with O_CREAT (refused by newer kernels) can make it invalid: every
    // other one, most of the opens that come here, is spared the probe.
    if (!call.openat2 && (call.flags & __O_TMPFILE) == 0 &&
        (call.flags & (O_DIRECTORY | O_CREAT)) != (O_DIRECTORY | O_CREAT)) {
        return 0;
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(call.flags | O_CLOEXEC));
    how.mode = call.mode;
    how.resolve = call.resolve;
    errno = 0;
    const long probe = call.openat2
                           ? ::syscall(SYS_openat2, -1, "", &how, sizeof how)
                           : static_cast<long>(::openat(-1, "", call.flags | O_CLOEXEC, call.mode));
    if (probe >= 0) {
        ::close(static_cast<int>(probe));
    }
    return probe < 0 && (errno == EINVAL || errno == EAGAIN) ? errno : 0;
}

// The open's flags as the kernel takes them: O_PATH keeps only the flags that shape its lookup.
int effective_flags(int flags) {
    if ((flags & __O_TMPFILE) != __O_TMPFILE && (flags & O_PATH) != 0) {
        return flags & (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return flags;
}

// Whether the kernel goes through a final link of the open: a trailing slash always does;
// O_NOFOLLOW and an exclusive create do not.
bool follows_final_link(int flags, bool trailing) {
    return trailing ||
           ((flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL));
}

}  // namespace

// Every open that reaches the supervisor: its object found path-only as the kernel would find
// it for the command, following final links here (a bounded lookup's from its bound again, with
// its own restrictions), then judged and opened anew through that very object. A missing name
// is made only as a new entry at the place judged; one that appears or changes meanwhile is
// looked at again, never opened unjudged.
NameOutcome open_file(const NameCall& call, const NameRules& rules, CommandView& view) {
    if (const int invalid = invalid_open(call); invalid != 0) {
        return failed(invalid);
    }
    const int flags = effective_flags(call.flags);
    const bool temporary = (flags & __O_TMPFILE) == __O_TMPFILE;
    const bool creates = !temporary && (flags & O_CREAT) != 0;
    const bool bounded = (call.resolve & (RESOLVE_BENEATH | RESOLVE_IN_ROOT)) != 0;
    int base = base_of(call.target);
    std::string path = call.target.path;
    UniqueFd link_directory;
    int links = 0;
    // Each round either ends the call or follows a link, or finds that the name changed under
    // it (made, replaced by a link, removed) and looks again; a command that keeps changing it
    // is told ELOOP in the end.
    for (int round = 0; round <= 2 * kMaximumLinks; ++round) {
        auto parent = parent_of(base, path, call.resolve, view);
        if (!parent) {
            return failed(parent.error());
        }
        if (!*parent) {
            // ".", ".." or the root: a directory, looked up whole.
            std::string told;
            auto directory = directory_of(base, path, call.resolve, view, &told);
            if (!directory) {
                return failed(directory.error());
            }
            NameOutcome outcome = open_found(std::move(*directory), told.empty() ? nullptr : &told,
                                             false, call, flags, rules, view);
            if (outcome.error == kNameChanged) {
                continue;
            }
            return outcome;
        }
        Parent& place = **parent;
        const bool trailing = !place.trailing.empty();
        if (creates && trailing) {
            return failed(EISDIR);
        }
        if (place.descriptor >= 0) {
            // A namespace has no name of its own: it is judged by the link's.
            if (place.namespace_file && rules.denies_object(place.absolute, !writes(flags))) {
                return failed(EACCES);
            }
            return open_command_descriptor(place.descriptor, trailing, call, flags, rules, view);
        }
        // An exclusive create meets any entry there, a link too, as EEXIST, and opens none: it
        // is the new entry alone at the place judged, with no look at the entry first.
        const bool exclusive = creates && (flags & O_EXCL) != 0;
        UniqueFd object;
        if (!exclusive) {
            object.reset(::openat(place.directory.get(), place.name.c_str(),
                                  O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!object) {
            if (!exclusive && (errno != ENOENT || !creates)) {
                return failed(errno);
            }
            auto judged = judge(std::move(place), rules, EEXIST);
            if (!judged) {
                if (judged.error() == EEXIST && !exclusive) {
                    continue;  // made meanwhile
                }
                return failed(judged.error());
            }
            // A new entry only, as the place was judged with none there.
            const int made = flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
            const long fd =
                call.openat2
                    ? open_how_call(judged->directory(), judged->name().c_str(), made, call.mode, 0)
                    : ::openat(judged->directory(), judged->name().c_str(), made, call.mode);
            if (fd < 0 && errno == EEXIST && !exclusive) {
                continue;
            }
            return opened(fd, flags);
        }
        struct stat metadata {};
        if (::fstat(object.get(), &metadata) != 0) {
            return failed(errno);
        }
        if (!S_ISLNK(metadata.st_mode) || !follows_final_link(flags, trailing)) {
            NameOutcome outcome = open_found(std::move(object), metadata, &place.absolute, trailing,
                                             call, flags, rules, view);
            if (outcome.error == kNameChanged) {
                continue;
            }
            return outcome;
        }
        if ((call.resolve & RESOLVE_NO_SYMLINKS) != 0 || ++links > kMaximumLinks) {
            return failed(ELOOP);
        }
        auto text = link_text(place, view);
        if (!text && text.error() == EINVAL) {
            continue;  // no longer a link
        }
        if (!text) {
            return failed(text.error());
        }
        if (text->empty()) {
            return failed(ENOENT);
        }
        if (bounded) {
            auto next = bounded_link_path(path, *text, call.resolve);
            if (!next) {
                return failed(next.error());
            }
            path = std::move(*next) + place.trailing;
        } else {
            link_directory = std::move(place.directory);
            base = link_directory.get();
            path = std::move(*text) + place.trailing;
        }
    }
    return failed(ELOOP);
}

NameOutcome reopen_file(JudgedObject object, int flags, CommandView& view) {
    const bool nonblocking = (flags & O_NONBLOCK) != 0;
    NameOutcome outcome = reopen(object, flags | O_NONBLOCK, view.processes);
    if (outcome.error == EWOULDBLOCK && !nonblocking) {
        return waiting_open(std::move(object), flags, view);
    }
    if (outcome.fd && !nonblocking) {
        const int status = ::fcntl(outcome.fd.get(), F_GETFL);
        if (status < 0 || ::fcntl(outcome.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
            return failed(errno);
        }
    }
    return outcome;
}

NameOutcome reopen(const JudgedObject& object, int flags, int processes) {
    const int reopened = (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC | O_NOCTTY;
    return opened(::openat(processes, own_descriptor_link(object.get()).c_str(), reopened), flags);
}

}  // namespace halvern_sandbox_exec
