// Carrying out for the command the calls that change an existing name or its inode.
#include "name_changes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "halvern_sys/try.hpp"
#include "socket_files.hpp"

namespace halvern_sandbox_exec {

namespace {

using halvern_sys::UniqueFd;

}  // namespace

Answer<UniqueFd> locate(const CommandPath& target, bool follow, CommandView& view,
                        std::string& found) {
    found.clear();
    int base = base_of(target);
    std::string path = target.path;
    UniqueFd link_directory;
    for (int links = 0;; ++links) {
        auto parent = HALVERN_TRY(parent_of(base, path, 0, view));
        if (!parent) {
            // "/", "." or "..": no last name for a link to be.
            return directory_of(base, path, 0, view, &found);
        }
        if (parent->descriptor >= 0) {
            return duplicate(parent->descriptor);
        }
        const std::string name = parent->name + parent->trailing;
        // The entry itself, a link as a link: one to follow is followed here, not by the kernel.
        UniqueFd object(::openat(parent->directory.get(), name.c_str(),
                                 O_PATH | O_CLOEXEC | (parent->trailing.empty() ? O_NOFOLLOW : 0)));
        if (!object) {
            return std::unexpected(errno);
        }
        struct stat metadata {};
        if (!follow || !parent->trailing.empty() || ::fstat(object.get(), &metadata) != 0 ||
            !S_ISLNK(metadata.st_mode)) {
            if (parent->trailing.empty()) {
                found =
                    parent->absolute;  // with a slash after it, a link is the kernel's to follow
            }
            return object;
        }
        if (links == kMaximumLinks) {
            return std::unexpected(ELOOP);
        }
        path = HALVERN_TRY(link_text(*parent, view));
        link_directory = std::move(parent->directory);
        base = link_directory.get();
    }
}

Answer<JudgedObject> locate_judged(const CommandPath& target, bool follow, Use use,
                                   const NameRules& rules, CommandView& view) {
    std::string found;
    for (int round = 0; round <= 2 * kMaximumLinks; ++round) {
        UniqueFd object = HALVERN_TRY(locate(target, follow, view, found));
        auto judged = found.empty()
                          ? judge(std::move(object), use, rules, view.processes)
                          : judge_found(std::move(object), found, use, rules, view.processes);
        if (judged || judged.error() != kNameChanged) {
            return judged;
        }
    }
    return std::unexpected(ELOOP);  // a name that keeps changing
}

namespace {

// The object of a call, by its descriptor alone or by its path, judged for a change.
Answer<JudgedObject> object_of(const NameCall& call, const NameRules& rules, CommandView& view) {
    if (call.by_descriptor) {
        UniqueFd object = HALVERN_TRY(duplicate(call.target.base.get()));
        return judge(std::move(object), Use::Write, rules, view.processes);
    }
    return locate_judged(call.target, (call.flags & AT_SYMLINK_NOFOLLOW) == 0, Use::Write, rules,
                         view);
}

NameOutcome remove(const NameCall& call, const NameRules& rules, CommandView& view) {
    auto parent = parent_of(base_of(call.target), call.target.path, 0, view);
    if (!parent) {
        return failed(parent.error());
    }
    if (!*parent) {
        return from_result(::unlinkat(base_of(call.target), call.target.path.c_str(), call.flags));
    }
    if (rules.denies((*parent)->absolute)) {
        return failed(EACCES);
    }
    const std::string name = (*parent)->name + (*parent)->trailing;
    return from_result(::unlinkat((*parent)->directory.get(), name.c_str(), call.flags));
}

// A regular file's new length, set through a descriptor opened for writing from the object:
// where that open would wait for a lease's break, as the command's truncate waits for it, the
// open and the truncation are left to a thread of their own.
NameOutcome truncate(JudgedObject object, const NameCall& call, CommandView& view) {
    struct stat metadata {};
    if (::fstat(object.get(), &metadata) != 0) {
        return failed(errno);
    }
    if (S_ISDIR(metadata.st_mode)) {
        return failed(EISDIR);
    }
    if (!S_ISREG(metadata.st_mode)) {
        return failed(EINVAL);
    }
    NameOutcome file = reopen_file(std::move(object), O_WRONLY, view);
    if (file.reopen) {
        file.truncate_to = call.length;
        return file;
    }
    if (!file.fd) {
        return file;
    }
    return from_result(::ftruncate(file.fd.get(), call.length));
}

// The calls that change an extended attribute of what a path names from a directory, newer than
// the system's headers.
constexpr long kSetAttributeAt = 463;
constexpr long kRemoveAttributeAt = 466;

struct AttributeValue {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};

// An extended attribute of an object that is neither a file nor a directory, changed through
// this thread's own link to the descriptor, as a change of mode is: nothing is opened, so a
// FIFO, socket or device sees no open. The kernel allows such objects access ACLs alone (set by
// their owner, as `cp -a` and `tar --acls` do); every other name it refuses itself.
NameOutcome change_attribute_by_link(int fd, const NameCall& call, int processes) {
    const std::string link = own_descriptor_link(fd);
    if (call.kind == NameCall::Kind::RemoveAttribute) {
        return from_result(
            ::syscall(kRemoveAttributeAt, processes, link.c_str(), 0, call.text.c_str()));
    }
    AttributeValue value{reinterpret_cast<std::uintptr_t>(call.value.data()),
                         static_cast<std::uint32_t>(call.value.size()),
                         static_cast<std::uint32_t>(call.xattr_flags)};
    const long set = ::syscall(kSetAttributeAt, processes, link.c_str(), 0, call.text.c_str(),
                               &value, sizeof value);
    // A kernel without these calls leaves no way to reach the object without opening it.
    return set != 0 && errno == ENOSYS ? failed(EPERM) : from_result(set);
}

// An extended attribute set or removed through a descriptor of the object opened for reading,
// which is all the attribute calls need, or for any other object through its link.
NameOutcome change_attribute(const JudgedObject& object, const NameCall& call, int processes) {
    int fd = object.get();
    UniqueFd opened;
    if (!call.by_descriptor) {
        struct stat metadata {};
        if (::fstat(fd, &metadata) != 0) {
            return failed(errno);
        }
        if (!S_ISREG(metadata.st_mode) && !S_ISDIR(metadata.st_mode)) {
            return change_attribute_by_link(fd, call, processes);
        }
        opened.reset(::openat(processes, own_descriptor_link(fd).c_str(),
                              O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!opened) {
            return failed(errno);
        }
        fd = opened.get();
    }
    if (call.kind == NameCall::Kind::RemoveAttribute) {
        return from_result(::fremovexattr(fd, call.text.c_str()));
    }
    return from_result(
        ::fsetxattr(fd, call.text.c_str(), call.value.data(), call.value.size(), call.xattr_flags));
}

}  // namespace

NameOutcome change(const NameCall& call, const NameRules& rules, CommandView& view) {
    if (call.kind == NameCall::Kind::Remove) {
        return remove(call, rules, view);
    }
    auto object = object_of(call, rules, view);
    if (!object) {
        return failed(object.error());
    }
    const int fd = object->get();
    if (keeping_rearranged() && call.kind != NameCall::Kind::Truncate &&
        call.kind != NameCall::Kind::Times) {
        // Noted before the change is made: a connect judged meanwhile on another thread must
        // not find the change made but not yet noted.
        struct stat metadata {};
        if (::fstat(fd, &metadata) != 0) {
            return failed(errno);
        }
        note_rearranged(metadata);
    }
    switch (call.kind) {
        case NameCall::Kind::Truncate:
            return truncate(std::move(*object), call, view);
        case NameCall::Kind::Chmod:
            if (call.by_descriptor) {
                return from_result(::fchmod(fd, call.mode));
            }
            return from_result(
                ::fchmodat(view.processes, own_descriptor_link(fd).c_str(), call.mode, 0));
        case NameCall::Kind::Chown:
            if (call.by_descriptor && (call.flags & AT_EMPTY_PATH) == 0) {
                return from_result(::fchown(fd, call.owner, call.group));
            }
            return from_result(::fchownat(fd, "", call.owner, call.group, AT_EMPTY_PATH));
        case NameCall::Kind::Times:
            if (call.by_descriptor && (call.flags & AT_EMPTY_PATH) == 0) {
                return from_result(::futimens(fd, call.times.data()));
            }
            return from_result(::utimensat(fd, "", call.times.data(), AT_EMPTY_PATH));
        case NameCall::Kind::SetAttribute:
        case NameCall::Kind::RemoveAttribute:
            return change_attribute(*object, call, view.processes);
        default:
            return failed(ENOSYS);
    }
}

}  // namespace halvern_sandbox_exec
