#pragma once

// The launch session: the helper started and the command running under it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "halvern_command/request.hpp"
#include "halvern_macos/network/gateway_runtime.hpp"
#include "halvern_macos/process/command.hpp"
#include "halvern_macos/process/launchd/error.hpp"
#include "halvern_macos/process/launchd/resources.hpp"
#include "halvern_sys/io_error.hpp"
#include "halvern_sys/unique_fd.hpp"
#include "halvern_text/duration.hpp"

namespace halvern_macos::process::launchd {

using halvern_command::request::StdioMode;

// The prefix of a launch's storage directory name, and how many random letters and digits follow.
inline constexpr std::string_view storage_prefix = "halvern-macos-launch-";
inline constexpr std::size_t storage_suffix_length = 6;

// The application's end (only in pipe mode) and the helper's end of output stream `descriptor`
// (1 or 2); every descriptor close-on-exec.
struct OutputEnds {
    halvern_sys::UniqueFd application;
    halvern_sys::UniqueFd helper;
};
std::expected<OutputEnds, halvern_sys::IoError> output(StdioMode mode, int descriptor);

// How long past the command's time limit the host waits for the helper's report of its end,
// before it ends the launch itself.
inline constexpr halvern_text::Duration report_margin = halvern_text::Duration::from_secs(1);

// How the command ended, as the helper reported it.
struct Status {
    std::int32_t raw_status = 0;
    bool timed_out = false;
};

// The application's ends of the command's piped standard streams; empty for other modes.
struct Streams {
    halvern_sys::UniqueFd stdin;   // write end of the command's input
    halvern_sys::UniqueFd stdout;  // read end of its output
    halvern_sys::UniqueFd stderr;  // read end of its error output
};

// A launched command: the launch's resources, the application's stream ends and the command's
// process id. Releasing a session whose resources are not finished hands them to the recovery
// thread, which tears them down; the release itself never waits.
class Session {
  public:
    // Creates the storage, writes and bootstraps the helper's job, authenticates the helper that
    // answers, adopts its coalition and hands it the command with its streams. The launcher is
    // the program beside `helper`. The launch's storage directory is made in `storage_root`
    // (storage::prepare_root). On failure the gateway runtime is released.
    static std::expected<Session, LaunchError> launch(
        const std::string& helper, const ProcessCommand& command,
        std::optional<halvern_text::Duration> timeout, StdioMode stdin_mode, StdioMode stdout_mode,
        StdioMode stderr_mode, std::optional<network::GatewayRuntime> gateway,
        const std::string& storage_root);

    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    ~Session();

    std::optional<Resources> resources;
    std::optional<Status> status;
    Streams streams;
    std::uint32_t pid = 0;
    // When the helper's report of the command's end is due: its time limit from the Running
    // answer (the helper armed its own before that), plus report_margin. Never without a limit.
    halvern_text::Deadline report_deadline = halvern_text::Deadline::never();

  private:
    // Supervision's tests build sessions around a scripted helper of their own.
    friend struct SessionForTests;

    Session(Resources resources, Streams streams)
        : resources(std::move(resources)), streams(std::move(streams)) {}
};

}  // namespace halvern_macos::process::launchd
