/*
 * Turns the merged command table of a profile into a CommandRequest, or into no request when the
 * profile has no such table. The program and arguments form the command specification, the request
 * is built around it, and the working directory, environment, stdio and time-out are then laid
 * over that request when their keys are present. The first failure ends the build. Errors of the
 * command library are wrapped as invalid-command errors naming the profile, while the time-out
 * checks produce configuration errors themselves.
 */
#include "halvern_command/command.hpp"
#include "halvern_command/environment.hpp"
#include "halvern_config/build.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_config::build {

namespace {

using namespace halvern_command;
using halvern_command::error::CommandError;
using model::RawTimeoutMode;

// An unset key and an explicit Core both reach the last return, since an empty optional compares
// unequal to each value tested.
environment::EnvironmentSpec base_of(const std::optional<model::RawEnvironmentBase>& inherit) {
    if (inherit == model::RawEnvironmentBase::All)
        return environment::EnvironmentSpec::inherit_all();
    if (inherit == model::RawEnvironmentBase::None)
        return environment::EnvironmentSpec::empty();
    return environment::EnvironmentSpec::inherit_core();
}

// Fails with the bare CommandError, without the profile name; build_command adds that when it
// wraps the error.
std::expected<environment::EnvironmentSpec, CommandError> build_environment(
    const model::RawEnvironment& raw) {
    environment::EnvironmentSpec spec = base_of(raw.inherit);
    // Creating the pattern can fail, so a bad filter stops the build before any override is looked
    // at.
    for (const auto& [text, action] : raw.filters) {
        auto pattern = HALVERN_TRY(environment::EnvironmentPattern::create(text));
        spec.add_filter(std::move(pattern), action == model::RawEnvironmentFilterAction::Include
                                                ? environment::EnvironmentFilterAction::Include
                                                : environment::EnvironmentFilterAction::Exclude);
    }
    // The name is checked before its value, so an entry with both faults reports the name.
    for (const auto& [name, value] : raw.set) {
        HALVERN_TRY(environment::validate_name(name));
        if (command::contains_nul(value)) {
            return std::unexpected(
                CommandError::of(CommandError::Kind::EnvironmentValueContainsNul));
        }
        spec.add_override(name, environment::EnvironmentOverride::set(value));
    }
    // Removals are added after the set values, so a name listed in both receives its remove
    // override last.
    for (const auto& name : raw.remove) {
        HALVERN_TRY(environment::validate_name(name));
        spec.add_override(name, environment::EnvironmentOverride::remove());
    }
    return spec;
}

// The fallback is chosen per stream by the caller, because an unset key means something different
// for input than for output.
request::StdioMode stdio_mode(const std::optional<model::RawStdioMode>& mode,
                              request::StdioMode fallback) {
    if (!mode)
        return fallback;
    switch (*mode) {
        case model::RawStdioMode::Inherit:
            return request::StdioMode::Inherit;
        case model::RawStdioMode::Null:
            return request::StdioMode::Null;
        case model::RawStdioMode::Pipe:
            return request::StdioMode::Pipe;
    }
    return fallback;
}

// Mode and milliseconds must agree: limit needs a number, and the other modes refuse one. For
// example, mode limit with 5000 gives a limit of 5000 ms, while mode disabled with 5000 is an
// error.
std::expected<request::TimeoutPolicy, ConfigError> build_timeout(const model::RawTimeout& raw,
                                                                 std::string_view profile) {
    if (!raw.mode) {
        return std::unexpected(error::invalid_value(std::string(profile), "command.timeout.mode",
                                                    "value is required"));
    }
    if (*raw.mode == RawTimeoutMode::Limit) {
        if (!raw.milliseconds) {
            return std::unexpected(error::invalid_value(std::string(profile),
                                                        "command.timeout.milliseconds",
                                                        "value is required for limit"));
        }
        return request::TimeoutPolicy::limit(
            halvern_text::Duration::from_millis(*raw.milliseconds));
    }
    if (raw.milliseconds) {
        return std::unexpected(error::invalid_value(std::string(profile),
                                                    "command.timeout.milliseconds",
                                                    "only valid with mode = \"limit\""));
    }
    return *raw.mode == RawTimeoutMode::Disabled ? request::TimeoutPolicy::disabled()
                                                 : request::TimeoutPolicy::backend_default();
}

}  // namespace

std::expected<std::optional<CommandRequest>, ConfigError> build_command(
    const std::optional<model::RawCommand>& command, std::string_view profile) {
    // A missing table is a success with an empty optional, unlike a present table without a
    // program, which is an error.
    if (!command)
        return std::optional<CommandRequest>{};
    const model::RawCommand& raw = *command;
    auto as_invalid_command = [&](CommandError e) {
        return ConfigError::invalid_command(std::string(profile), std::move(e));
    };
    if (!raw.program)
        return std::unexpected(ConfigError::missing_program(std::string(profile)));

    auto spec = HALVERN_TRY(command::CommandSpec::create(*raw.program), as_invalid_command);
    // An empty list still goes through with_args; just an unset key leaves the specification as
    // create made it.
    if (raw.args) {
        spec = HALVERN_TRY(command::CommandSpec::with_args(std::move(spec), *raw.args),
                           as_invalid_command);
    }
    CommandRequest request(std::move(spec));
    if (raw.working_directory) {
        request = HALVERN_TRY(
            CommandRequest::with_working_directory(std::move(request), *raw.working_directory),
            as_invalid_command);
    }
    if (raw.environment) {
        auto environment = HALVERN_TRY(build_environment(*raw.environment), as_invalid_command);
        request = CommandRequest::with_environment(std::move(request), std::move(environment));
    }
    // Without a stdio table the request keeps the modes it was constructed with. With one, all
    // three streams are assigned, so setting just stdout also puts stdin at Null and stderr at
    // Pipe.
    if (raw.stdio) {
        request.stdin = stdio_mode(raw.stdio->stdin_mode, request::StdioMode::Null);
        request.stdout = stdio_mode(raw.stdio->stdout_mode, request::StdioMode::Pipe);
        request.stderr = stdio_mode(raw.stdio->stderr_mode, request::StdioMode::Pipe);
    }
    // No wrapper is passed here because build_timeout already returns a ConfigError.
    if (raw.timeout) {
        request.timeout = HALVERN_TRY(build_timeout(*raw.timeout, profile));
    }
    return std::optional<CommandRequest>(std::move(request));
}

}  // namespace halvern_config::build
