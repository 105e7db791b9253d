#pragma once

// The mechanics of running a command in a PID namespace of its own.
#include <signal.h>

#include <expected>
#include <string>
#include <vector>

#include "error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_sandbox_exec {

// A PID namespace of the command's own, where no process outside the launch can be named,
// signalled, traced, re-limited or read through /proc.
//
// This process stays outside as the relay: it starts a minimal init as PID 1 of the namespace,
// passes every signal it is sent on to it, and ends with the command's own wait status (a death
// by signal is raised again on itself, without a core dump). The init starts the command,
// passes signals on to it, reaps the orphans of the namespace, and ends when the command ends,
// which ends every process left in the namespace. The init dies with the relay.
//
// The order is the caller's: `prepare`, then (while threads can still be made) whatever needs
// threads, then `start_init`, after which the init and the relay go their own ways. When the
// init hands a notification listener over, the command starts only once the relay confirms that
// it supervises it.
class PidNamespace {
  public:
    // Closes every descriptor beyond the standard three but `kept` (none when -1) and blocks
    // every signal, so none is lost while the init starts, and makes the channels between the
    // relay and the init.
    static std::expected<PidNamespace, ExecError> prepare(int kept = -1);

    // Makes the namespace and starts its init: true in the init, false in the relay. No thread
    // can be made in this process afterwards.
    std::expected<bool, ExecError> start_init();

    // In the init: hands `listener` to the relay and waits for its word that the supervisor
    // runs; false when it does not.
    bool hand_over(halvern_sys::UniqueFd listener);

    // In the init: starts the command with the caller's signal dispositions and mask, passes
    // signals on to it and ends when it ends.
    [[noreturn]] void run_command(const std::vector<std::string>& command);

    // In the init: reports `error` and ends without running anything.
    [[noreturn]] static void refuse(const ExecError& error);

    // In the relay: the listener the init hands over, or none when it has none or ended first.
    halvern_sys::UniqueFd take_listener();

    // In the relay: tells the init whether the supervisor runs.
    void confirm(bool supervising);

    // In the relay: passes signals on to the init until it ends, then ends as the command did.
    [[noreturn]] void relay();

    // From any thread of the relay that cannot go on without leaving the command unjudged or
    // stuck: kills the init, and with it every process of the namespace, waits until they are
    // gone, reports `error` and ends with the refused status. Before the init has started, the
    // relay only ends (and an init just forked dies with it).
    [[noreturn]] static void end_launch(const ExecError& error);

  private:
    PidNamespace() = default;

    sigset_t original_mask_{};
    halvern_sys::UniqueFd status_read_;
    halvern_sys::UniqueFd status_write_;
    halvern_sys::UniqueFd relay_end_;  // of the supervision channel
    halvern_sys::UniqueFd init_end_;
    pid_t init_ = -1;
};

}  // namespace halvern_sandbox_exec
