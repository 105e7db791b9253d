#pragma once

#include <expected>
#include <optional>
#include <string>

#include "arguments.hpp"
#include "command_start.hpp"
#include "halvern_macos/process/protocol.hpp"
#include "halvern_platform/xpc_service.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_macos_helper {

// One launch's helper: serves the one application named on its command line over the job's
// service socket (descriptor 3), starts its command once, and reports on it. Single-threaded:
// one poll loop over the service socket, the connection, the application's and the command's
// pidfds and the command's deadline timer.
class Helper {
  public:
    // Checks descriptor 3 and opens the application's pidfd, whose start time must be the one
    // on the command line.
    static std::expected<Helper, std::string> prepare(Arguments arguments);

    // Serves until the application ends or its connection closes; the command is killed then.
    // The exit status of the helper.
    int run();

  private:
    explicit Helper(Arguments arguments) : arguments_(std::move(arguments)) {}

    enum class Phase { AwaitingHello, Greeted, Launched };
    enum class Connection { Open, Closed };

    void accept_clients();
    bool authentic(const halvern_platform::xpc::PeerCredentials& peer) const;
    Connection serve_requests();
    protocol::Response answer(halvern_platform::xpc::ReceivedMessage& message);
    protocol::Response launch(halvern_platform::xpc::Dictionary& message, protocol::Launch record);
    protocol::Response poll_command();
    void arm_deadline(const halvern_text::Duration& timeout);
    void on_deadline();
    void reap();
    void kill_command();

    Arguments arguments_;
    halvern_sys::UniqueFd listener_;
    halvern_sys::UniqueFd application_;
    std::optional<halvern_platform::xpc::ServiceConnection> client_;
    Phase phase_ = Phase::AwaitingHello;
    std::optional<StartedCommand> command_;  // until reaped
    std::uint32_t command_pid_ = 0;
    std::optional<protocol::Exited> exited_;
    halvern_sys::UniqueFd deadline_;
    bool deadline_killed_ = false;
    // Held for the command's whole life and never accepted on: the gateway serves it.
    halvern_sys::UniqueFd reservation_;
};

// A line on the helper's log (its standard error). Never given the record or the environment.
void log_line(std::string_view text);

}  // namespace halvern_macos_helper
