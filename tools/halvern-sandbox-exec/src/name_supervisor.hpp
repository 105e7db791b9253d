#pragma once

// The supervisor of the names a command creates.
#include <expected>
#include <memory>

#include "confinement_plan.hpp"
#include "error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_sandbox_exec {

// The supervisor of created names: a thread of the launch's init, which the command's filter
// does not cover. It takes each call the filter holds back from the listener, copies its paths
// and arguments out of the command once, reaches the command's descriptors and working
// directory through the namespace's /proc, judges the names and carries the call out, all in
// the one thread that the kernel woke. Every call taken is answered, with the call's own result
// or an open's descriptor; none is let through to the kernel after the check.
//
// The thread is confined as the command is, in the very Landlock domain the command inherits
// (so it does nothing the command could not do itself, and may read the command's memory and
// take its descriptors, as a domain may of its own processes), with no capability, and it lives
// in the init, whose end ends every process of the namespace: no call outlives its judge.
class NameSupervisor {
  public:
    // Starts the thread, which waits for its listener: in the init, once it is confined (the
    // init has no filter, which the thread must not have).
    static std::expected<NameSupervisor, ExecError> start(const ConfinementPlan& plan);

    // Hands the thread the filter's `listener`, whose calls it serves from then on.
    std::expected<void, ExecError> serve(halvern_sys::UniqueFd listener);

    NameSupervisor(NameSupervisor&&) noexcept;
    NameSupervisor& operator=(NameSupervisor&&) noexcept;
    ~NameSupervisor();

  private:
    struct Thread;
    explicit NameSupervisor(std::unique_ptr<Thread> thread);
    std::unique_ptr<Thread> thread_;
};

}  // namespace halvern_sandbox_exec
