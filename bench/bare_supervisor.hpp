#pragma once

// The least a seccomp user-notification supervisor can cost on this kernel and machine: a child
// whose filter holds its `fchmod` calls for a listener, and one thread of the parent's that takes
// each held call and answers it. Every supervisor pays this hand-over from the command and back,
// whatever it judges, so the supervised figures are read against it.
#include <expected>
#include <string>

namespace halvern_bench {

// What the bare supervisor does with a held call before it answers it.
enum class BareWork {
    // Nothing: the call is answered as made, with no change made.
    None,
    // The least a supervisor of changes by descriptor does: it takes the command's descriptor,
    // reads the name it has, makes the change, checks that the call is still held, then answers.
    ChangeByDescriptor,
    // The least an open's answer costs: the file opened anew, installed in the command with the
    // answer in one step, and closed.
    DescriptorWithAnswer,
    // As the stand-in answers with a descriptor open for writing: installed first, then the call
    // answered with its number, so that the supervisor's copy can be closed in between. Each
    // install wakes the command to take the descriptor and then the supervisor again.
    DescriptorInstalledFirst,
};

// Seconds per supervised `fchmod` of `file`, `calls` of them timed in the child (which closes
// any descriptor a call is answered with).
std::expected<double, std::string> bare_supervisor_call(const std::string& file, BareWork work,
                                                        int calls);

}  // namespace halvern_bench
