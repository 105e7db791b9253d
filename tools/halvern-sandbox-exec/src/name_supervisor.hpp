#pragma once

// The supervisor of the names a command creates.
#include <expected>
#include <memory>

#include "confinement_plan.hpp"
#include "error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_sandbox_exec {

// The supervisor of created names, in this process (the relay), which the command's filter does
// not cover: it takes each call the filter holds back from the listener, copies its paths and
// arguments out of the command once, reaches the command's descriptors and working directory
// (through a /proc where the command's ids are those the listener gives), and has a thread
// confined as the command is judge the names and carry the call out. Every call taken is
// answered, with the call's own result or an open's descriptor; none is let through to the
// kernel after the check.
class NameSupervisor {
  public:
    // Makes its threads, which wait: a process cannot make threads once it has a new PID
    // namespace for its children, and the confined thread needs the namespace's /proc mounted.
    static std::expected<NameSupervisor, ExecError> prepare(const ConfinementPlan& plan, int abi);

    // Confines the worker thread and starts serving `listener`; `processes` is that /proc.
    // Returns once the thread is confined, or why it cannot be.
    std::expected<void, ExecError> start(halvern_sys::UniqueFd listener,
                                         halvern_sys::UniqueFd processes);

    NameSupervisor(NameSupervisor&&) noexcept;
    NameSupervisor& operator=(NameSupervisor&&) noexcept;
    ~NameSupervisor();

  private:
    struct Threads;
    explicit NameSupervisor(std::unique_ptr<Threads> threads);
    std::unique_ptr<Threads> threads_;
};

}  // namespace halvern_sandbox_exec
