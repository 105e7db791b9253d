#pragma once

// Looking a command's path up as the command itself would, from the supervisor's worker.
#include <fcntl.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_sys/unique_fd.hpp"

namespace halvern_sandbox_exec {

// Errors are error numbers here, as the command is answered with them.
template <class T>
using Answer = std::expected<T, int>;

// The open flags with which an open makes a file, and its mode counts: O_CREAT, and O_TMPFILE's
// own bit (the C library's O_TMPFILE holds O_DIRECTORY too, which alone makes nothing).
inline constexpr int kCreatingOpen = O_CREAT | (__O_TMPFILE & ~O_DIRECTORY);

// The kernel's own limit on links followed in one lookup.
inline constexpr int kMaximumLinks = 40;

// The number under which the command's working directory is borrowed.
inline constexpr int kWorkingDirectoryNumber = -100;

// The number under which a lookup asks for the command's ids in its own /proc.
inline constexpr int kIdsNumber = -300;

// The names of a process's namespace files (its /proc directory's `ns`), and the numbers under
// which a lookup asks for them, the first's and below: they are the process's own, taken for
// the command rather than followed as this thread's links.
inline constexpr std::array<std::string_view, 10> kNamespaceNames = {
    "cgroup", "ipc", "mnt", "net", "pid", "pid_for_children", "time", "time_for_children",
    "user",   "uts"};
inline constexpr int kFirstNamespaceNumber = -400;

// The name of the namespace file a loan's `number` asks for, or nothing.
inline std::optional<std::string_view> namespace_name(int number) {
    const int index = kFirstNamespaceNumber - number;
    if (index < 0 || index >= static_cast<int>(kNamespaceNames.size())) {
        return std::nullopt;
    }
    return kNamespaceNames[static_cast<std::size_t>(index)];
}

// What a lookup through the command's /proc asks the supervisor to lend: a descriptor (or, under
// the numbers above, the working directory or the ids) of the calling thread's process, or of
// another process or thread of the launch, named by its id in the command's own PID namespace.
struct Loan {
    int number = 0;
    pid_t process = 0;  // a process's or a thread's id; 0: the calling thread's own

    bool operator==(const Loan&) const = default;
};

// One of the command's descriptors (or a working directory), taken by the supervisor for a
// lookup through the command's /proc: its lookups follow no /proc link themselves, as it could
// follow the init's own, which the kernel keeps from the command.
struct BorrowedDescriptor {
    Loan loan;
    halvern_sys::UniqueFd fd;
};

// What a lookup needs to know to resolve the command's own /proc paths as the command would:
// `/proc/self`, `/proc/thread-self`, and the `fd/N`, `cwd` and `root` links of the calling
// thread and of the launch's other processes and threads.
struct CommandView {
    int processes = -1;           // a /proc in which this thread can name itself
    dev_t command_processes = 0;  // the device of the command's /proc, mounted at /proc
    pid_t process = 0;            // the command's ids in that /proc (0: not yet asked for)
    pid_t thread = 0;
    const std::vector<BorrowedDescriptor>* borrowed = nullptr;
    std::optional<Loan> wanted;  // set when a lookup needs a descriptor it was not given
};

// The directory a name lies in, and the name.
struct Parent {
    halvern_sys::UniqueFd directory;
    std::string name;      // the last part, without the slashes after it
    std::string trailing;  // those slashes, which the call sees as the command wrote them
    std::string absolute;  // the path the name has
    // The command's own descriptor that the name is, for `/proc/self/fd/N` (else -1), or a
    // namespace file of the command's, for `/proc/self/ns/NAME`.
    int descriptor = -1;
    // The descriptor is a namespace's, whose only name is the link's (`absolute`).
    bool namespace_file = false;
    // The directory is one of the command's /proc, whose entries are looked up by name.
    bool in_command_processes = false;
};

// The link to this thread's descriptor `fd` in its own /proc (relative to that /proc), through
// which a call reaches exactly the object the descriptor refers to.
std::string own_descriptor_link(int fd);

// Keeps this thread's own descriptor directory of `processes` open for the thread, so that the
// names it tells are read through it, sparing the lookup of the thread and its table (about half
// of what telling a name costs): for the threads that tell a name for nearly every call they
// answer. Called by the thread itself, which must never have its descriptors closed wholesale
// after (a number reused by another directory would be read as this one); where it cannot be
// opened, names are read the long road. Closed with the thread.
void keep_own_descriptor_directory(int processes);

// How a name longer than the kernel tells (PATH_MAX) may be found: a regular file's by the
// name its mapping has in this process's /proc, which opens nothing; a directory's, with
// `Walking`, by walking `..` with descriptors and finding each directory in its parent's
// listing. Those listings are opens, which a thread that answers the guard's events must not
// make (they would wait for itself).
enum class Telling { WithoutOpens, Walking };

// Keeps this process's mapping table (from `processes`) for telling the names of regular files
// longer than PATH_MAX, in every thread; called before any thread of the process confines
// itself alone.
void hold_mapping_table(int processes);

// Forgets the table of the process this one was forked from (whose descriptor is closed by
// then), which shows none of this process's mappings.
void forget_mapping_table();

// The name this thread's descriptor `fd` has, as its own /proc tells it (`processes`): nothing
// for an object that has none (a pipe, a socket, an anonymous file), an error when the name
// cannot be told (past PATH_MAX where `telling` cannot find it either, or a path the kernel
// cannot reach from the root, where the object moved out from under the mount it was reached
// through), which callers take as denied.
Answer<std::optional<std::string>> name_of(int fd, int processes,
                                           Telling telling = Telling::Walking);

// `openat2` with a plain open's flags and mode.
long open_how_call(int directory, const char* path, int flags, mode_t mode, std::uint64_t resolve);

// The directory `path` names from `base` (looked up as the kernel would, with `resolve`), an
// unbounded lookup through the command's /proc walked as `parent_of` walks it. With `named`, an
// unbounded lookup on whose way no link lay gives there the name the path's text tells from
// `base`'s, which the directory has unless it moved meanwhile (left empty otherwise).
Answer<halvern_sys::UniqueFd> directory_of(int base, const std::string& path, std::uint64_t resolve,
                                           CommandView& view, std::string* named = nullptr);

// The directory of the last part of `path` (looked up from `base` as the kernel would, with
// `resolve`), or nothing when the last part names no new entry ("/", ".", ".."). An
// unbounded lookup that passes through the command's /proc is walked part by part here, with
// the command's ids and descriptors in place of this thread's; one that needs a descriptor it
// was not given fails with EAGAIN and names it in `view.wanted`.
Answer<std::optional<Parent>> parent_of(int base, const std::string& path, std::uint64_t resolve,
                                        CommandView& view);

// The place of the last part of `path` in the very directory `beside` lies in, which
// `parent_of` found for `beside_path` from the base `path` starts from too: where the two
// paths' directory parts are the same text, the kernel's own two lookups could find no other
// directory but for a move between them, which one lookup for both leaves out. Nothing where
// they differ, `path` has no last part, or the directory is of the command's /proc, whose
// entries are the command's own and are looked up alone.
Answer<std::optional<Parent>> place_beside(const Parent& beside, const std::string& beside_path,
                                           const std::string& path);

// The entry's type, or nothing when there is none.
Answer<std::optional<mode_t>> entry_type(const Parent& parent);

// The text of the symbolic link `parent` names, with the command's ids for `/proc/self` and
// `/proc/thread-self`.
Answer<std::string> link_text(const Parent& parent, CommandView& view);

// The borrowed descriptor `loan` names, or -1 (with `view.wanted` set).
int borrowed(CommandView& view, Loan loan);

}  // namespace halvern_sandbox_exec
