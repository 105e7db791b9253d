#pragma once

// Starting a child that borrows the caller's memory until it executes a program: no copy of the
// caller's address space is made, which is what a start from a large process costs most.
#include <sys/types.h>

#include <expected>

#include "halvern_sys/io_error.hpp"

namespace halvern_sys {

// What the child runs, with the `context` given to `start_vfork_child`. It must end in a
// successful execve or in _exit and never return.
//
// Until then it runs in the caller's memory while the caller waits, on a stack of its own: it may
// only make plain system calls (through their C library wrappers, which write nothing but
// errno) on data prepared before the start, and write the caller's memory only through
// `context`. No allocation, no lock, no stdio. It starts with every signal blocked and with the
// caller's dispositions, so a handler of the caller's can never run in it; before execve it must
// reset both (halvern_platform::reset_signals_for_exec).
using VforkEntry = void (*)(void* context);

// Starts `entry(context)` in a new child process (clone3 with CLONE_VM and CLONE_VFORK, SIGCHLD
// at its end) and returns its pid once it has executed its program or ended. With `cgroup_fd` a
// cgroup v2 directory, the child starts in that cgroup (CLONE_INTO_CGROUP) and never runs
// anywhere else. The caller's signal mask is blocked fully for the start and then restored;
// errno may have changed. An error is the start's own: the child never ran.
std::expected<pid_t, IoError> start_vfork_child(VforkEntry entry, void* context,
                                                int cgroup_fd = -1);

// fork(), but with the child made directly in the cgroup v2 directory `cgroup_fd`
// (CLONE_INTO_CGROUP): moving a running process costs the kernel a wait for every CPU, often
// many milliseconds, and making it there costs nothing of the kind. 0 in the child, its pid in
// the caller. For a single-threaded caller only: the C library does not know of this fork, so
// it runs no fork handlers, and in the child its record of the thread id stays the caller's
// (the C library's raise and gettid ask the kernel, and no lock can be held by another thread).
std::expected<pid_t, IoError> fork_into_cgroup(int cgroup_fd);

}  // namespace halvern_sys
