#pragma once

// Whether a signal that the command handles waits for one of its threads held in a waiting open.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace halvern_sandbox_exec {

// What a thread's /proc status tells of its signals, bit N-1 for signal N.
struct SignalMasks {
    std::uint64_t own_pending = 0;     // sent to the thread itself
    std::uint64_t shared_pending = 0;  // sent to its process
    std::uint64_t blocked = 0;
    std::uint64_t caught = 0;  // with a handler of the process's own
    int threads = 0;           // how many threads its process has
};

// The masks of a status text, or nothing when one of them is missing.
std::optional<SignalMasks> signal_masks(std::string_view status);

// Whether the kernel runs a handler in `thread` once its held call returns: for a signal sent to
// it that it does not block, or for one sent to its process that it does not block, when it is
// the process's main thread (`main_thread`) or every other thread of the process blocks the
// signal (`others`, their blocked masks). The kernel offers a signal sent to a process to the
// main thread first, and takes it there whenever that thread does not block it and has no signal
// pending yet; only then may it give the signal to another thread that does not block it. A
// signal the process ignores, or leaves to its default action, is no reason to end the call:
// without supervision it would not end it either.
bool handler_waits(const SignalMasks& thread, bool main_thread,
                   std::span<const std::uint64_t> others);

// The same for the command's thread `thread` of process `process` (their ids in the command's
// own /proc, mounted at /proc), read now; false when its status cannot be read.
bool handler_waits_for(pid_t process, pid_t thread);

}  // namespace halvern_sandbox_exec
