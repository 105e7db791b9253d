#pragma once

// Building the seccomp program of a confined process.
#include <linux/filter.h>

#include <vector>

namespace halvern_sandbox_exec {

// The system-call filter of a confined process, as a classic BPF program for seccomp. It is an
// allow-list: the calls ordinary programs make (shells, compilers, interpreters, package
// managers) pass, a call the list does not name fails with ENOSYS, as a call the kernel lacks
// would (so the C library's fallbacks work, and a call added to the kernel later is never
// allowed unseen), and the refused ones fail with EPERM:
// - privileged administration (mounts, modules, clocks, swap, reboot, the kernel log), which
//   only capabilities allow, and new or joined namespaces, which need none for a user namespace;
// - io_uring, whose operations would pass by this filter;
// - the kernel keyrings, which are not per launch and check only the user id;
// - the ioctls that push input into a terminal (TIOCSTI, TIOCLINUX);
// - the btrfs ioctls that make or remove subvolumes and snapshots, names no lookup judges;
// - socket families other than IPv4, IPv6, routing netlink and (with `unix_sockets`) Unix, and
//   Unix socket pairs other than connected ones (stream, sequenced packets) without them;
// - clone with a namespace flag; clone3, whose flags lie out of the filter's sight, is ENOSYS.
// Other architectures' and the x32 calls are refused whole, since their numbers differ.
// With `trap_names`, every call that creates, moves or changes a name or its inode (an open
// only when it creates, writes or truncates; the changes made through a descriptor alone too)
// waits for the supervisor of created names, which answers it, and the Landlock calls are
// missing (ENOSYS): the supervisor cannot honour a domain the command makes for itself.
// With `trap_connects`, every connect, bind and sendto with an address waits for the supervisor
// too, which finds the socket a Unix address names and judges it before connecting to it, and
// so does every rename, link and change of mode, owner or extended attributes, so that it knows
// which sockets and directories the command moved or opened up; the Landlock calls are missing
// as with `trap_names`.
std::vector<sock_filter> system_call_filter(bool unix_sockets, bool trap_names = false,
                                            bool trap_connects = false);

}  // namespace halvern_sandbox_exec
