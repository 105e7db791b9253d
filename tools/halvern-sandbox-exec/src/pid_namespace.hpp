#pragma once

// The mechanics of running a command in a PID namespace of its own.
#include <signal.h>

#include <expected>
#include <functional>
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
// threads in the relay, then `start_init`, after which the init and the relay go their own ways;
// the command starts only once the relay has confirmed that it is ready for it, and, when its
// filter has a listener, once the init supervises it.
class PidNamespace {
  public:
    // Closes every descriptor beyond the standard three but `kept` (none when -1) and blocks
    // every signal, so none is lost while the init starts, and makes the channels between the
    // relay and the init.
    static std::expected<PidNamespace, ExecError> prepare(int kept = -1);

    // Makes the namespace and starts its init: true in the init, false in the relay. No thread
    // can be made in this process afterwards.
    std::expected<bool, ExecError> start_init();

    // In the init: waits for the relay's word that it is ready for the command; false when the
    // relay ended first.
    bool relay_confirmed();

    // What starting the command takes besides: `filter`, when given, run in the command's
    // process before anything of the command's runs, installs its system-call filter and gives
    // its listener (or none); `supervise`, when given, takes that listener over in the init, and
    // the command runs only once it has.
    struct CommandStart {
        std::function<std::expected<halvern_sys::UniqueFd, ExecError>()> filter;
        std::function<std::expected<void, ExecError>(halvern_sys::UniqueFd)> supervise;
    };

    // In the init: starts the command with the caller's signal dispositions and mask, passes
    // signals on to it and ends when it ends.
    [[noreturn]] void run_command(const std::vector<std::string>& command,
                                  const CommandStart& start = {});

    // In the init: reports `error` and ends without running anything.
    [[noreturn]] static void refuse(const ExecError& error);

    // In the relay: the init, as this process's PID namespace names it.
    pid_t init_process() const;

    // In the relay: tells the init that the command may start.
    void confirm();

    // In the relay: passes signals on to the init until it ends, then ends as the command did.
    [[noreturn]] void relay();

    // From any thread of the relay or the init that cannot go on without leaving the command
    // unjudged or stuck: kills the init, and with it every process of the namespace (in the
    // init, every other process, then itself), waits until they are gone, reports `error` and
    // ends with the refused status. Before the init has started, the relay only ends (and an
    // init just forked dies with it).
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
