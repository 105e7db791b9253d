#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "halvern_command/command.hpp"
#include "halvern_command/environment.hpp"
#include "halvern_command/error.hpp"
#include "halvern_text/duration.hpp"

namespace halvern_command::request {

// The time limit of a launch: the backend's default, an explicit limit, or none.
class TimeoutPolicy {
  public:
    enum class Kind : std::uint8_t { BackendDefault, Limit, Disabled };

    static TimeoutPolicy backend_default() { return TimeoutPolicy(Kind::BackendDefault, {}); }
    static TimeoutPolicy limit(halvern_text::Duration duration) {
        return TimeoutPolicy(Kind::Limit, duration);
    }
    static TimeoutPolicy disabled() { return TimeoutPolicy(Kind::Disabled, {}); }

    Kind kind() const { return kind_; }
    // The limit of a Limit policy; zero for the other kinds.
    halvern_text::Duration duration() const { return duration_; }

    bool operator==(const TimeoutPolicy&) const = default;

  private:
    TimeoutPolicy(Kind kind, halvern_text::Duration duration) : kind_(kind), duration_(duration) {}

    Kind kind_;
    halvern_text::Duration duration_;
};

enum class StdioMode : std::uint8_t {
    Inherit = 0,
    Null = 1,
    Pipe = 2,
};

// Everything one launch runs besides the sandbox policy. The builders of requests set the
// timeout and the stream modes directly; the working directory and the environment have checked
// setters (the command's own checks live in CommandSpec).
struct CommandRequest {
    // No working directory, the backend's default timeout, the core environment, standard input
    // from the null device and both outputs piped.
    explicit CommandRequest(command::CommandSpec spec) : command(std::move(spec)) {}

    // Empty, then NUL, then a ".." component. A relative path is kept as given; the backend
    // resolves it against the runtime's current directory.
    static std::expected<CommandRequest, error::CommandError> with_working_directory(
        CommandRequest&& request, std::string path);
    static CommandRequest with_environment(CommandRequest&& request,
                                           environment::EnvironmentSpec environment);

    command::CommandSpec command;
    std::optional<std::string> working_directory;
    TimeoutPolicy timeout = TimeoutPolicy::backend_default();
    environment::EnvironmentSpec environment = environment::EnvironmentSpec::inherit_core();
    StdioMode stdin = StdioMode::Null;
    StdioMode stdout = StdioMode::Pipe;
    StdioMode stderr = StdioMode::Pipe;
};

}  // namespace halvern_command::request
