#pragma once

// One launch's helper and its deadline timer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "arguments.hpp"
#include "command_start.hpp"
#include "halvern_macos/process/protocol/records.hpp"
#include "halvern_platform/xpc_service.hpp"
#include "halvern_sys/unique_fd.hpp"
#include "halvern_text/duration.hpp"
#include "log.hpp"
#include "teardown.hpp"

namespace halvern_macos_helper {

// Makes a non-blocking, close-on-exec timer descriptor that becomes readable once `timeout` has
// passed; an error number when it cannot.
using DeadlineTimer = std::expected<halvern_sys::UniqueFd, int> (*)(const halvern_text::Duration&);
std::expected<halvern_sys::UniqueFd, int> arm_deadline_timer(const halvern_text::Duration& timeout);

// One launch's helper: serves the one application named on its command line over the job's
// service socket (descriptor 3), starts its command once, and reports on it. Single-threaded:
// one poll loop over the service socket, the connection, the application's and the command's
// pidfds and the command's deadline timer.
class Helper {
  public:
    // Checks descriptor 3, captures what the launch's teardown needs (refused unless this process
    // runs in the job's cgroup), opens the application's pidfd, whose start time must be the one
    // on the command line, and starts the launch's watcher. Once the job's cgroup is captured a
    // refusal ends the launch, so that a helper whose host died before the watcher watched
    // leaves nothing; such a refusal is logged before the launch ends, and its error is empty.
    // `deadline_timer` arms a command's time limit.
    static std::expected<Helper, std::string> prepare(
        Arguments arguments, DeadlineTimer deadline_timer = arm_deadline_timer);

    // Serves until the application ends or its connection closes; the command's process group is
    // killed then. The rest of the launch goes with the watcher, which sees the helper end (and
    // with the module's own teardown, when that comes first). The exit status of the helper.
    int run();

  private:
    Helper(Arguments arguments, DeadlineTimer deadline_timer)
        : arguments_(std::move(arguments)), deadline_timer_(deadline_timer) {}

    enum class Phase { AwaitingHello, Greeted, Launched };
    enum class Connection { Open, Closed };

    // The steps of prepare after the job's cgroup is captured.
    std::expected<void, std::string> watch_application(
        LaunchTeardown& teardown, std::expected<halvern_sys::UniqueFd, int> pidfd);
    void accept_clients();
    int poll_timeout_ms();
    bool authentic(const halvern_platform::xpc::PeerCredentials& peer) const;
    Connection serve_requests();
    protocol::Response answer(halvern_platform::xpc::ReceivedMessage& message);
    protocol::Response launch(halvern_platform::xpc::Dictionary& message, protocol::Launch record);
    protocol::Response poll_command();
    void on_deadline();
    void reap();
    void kill_command();

    Arguments arguments_;
    DeadlineTimer deadline_timer_;
    halvern_sys::UniqueFd listener_;
    halvern_sys::UniqueFd application_;
    // Held open for the helper's whole life: the watcher ends the launch when it closes.
    halvern_sys::UniqueFd life_line_;
    std::optional<halvern_platform::xpc::ServiceConnection> client_;
    // While accepting fails for a reason that a retry at once would only repeat (no descriptor
    // left, say), the listener stays out of the poll until then.
    std::optional<std::chrono::steady_clock::time_point> accept_resumes_;
    bool accept_failing_ = false;  // the failure was logged; cleared by the next accept
    std::uint64_t refused_ = 0;    // connections closed unanswered
    Phase phase_ = Phase::AwaitingHello;
    std::optional<StartedCommand> command_;  // until reaped
    std::uint32_t command_pid_ = 0;
    std::optional<protocol::Exited> exited_;
    halvern_sys::UniqueFd deadline_;  // armed before the command starts
    bool deadline_killed_ = false;
    // The command's end of the socket to the watcher, which keeps what the stand-in's guard of
    // reads must keep open; given to the command and then closed.
    halvern_sys::UniqueFd guard_keeper_;
    // Held for the command's whole life and never accepted on: the gateway serves it.
    halvern_sys::UniqueFd reservation_;
};

// The helper's whole life for its command line (the words of main's argv): the exit status.
int serve(std::span<const std::string_view> words, DeadlineTimer deadline_timer);

}  // namespace halvern_macos_helper
