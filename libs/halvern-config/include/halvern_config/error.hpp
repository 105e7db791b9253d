#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "halvern_command/error.hpp"
#include "halvern_network_proxy/config.hpp"
#include "halvern_policy/error.hpp"

namespace halvern_config::error {

// Where the TOML reader's error span starts: line and column from 1 (the column in
// characters), the byte offset and the span's byte length.
struct TomlLocation {
    std::size_t line = 1;
    std::size_t column = 1;
    std::size_t offset = 0;
    std::size_t length = 0;
    bool operator==(const TomlLocation&) const = default;
};

// The one error of the configuration subsystem. Only its display text leaves the subsystem.
class ConfigError {
  public:
    enum class Kind {
        InvalidToml,
        ReadConfiguration,
        InvalidProfileName,
        UnknownProfile,
        NoDefaultProfile,
        ResolutionInvariant,
        InheritanceCycle,
        InvalidValue,
        MissingProgram,
        InvalidPolicy,
        InvalidCommand,
        InvalidGateway,
    };

    static ConfigError invalid_toml(std::string message, std::optional<TomlLocation> location);
    static ConfigError read_configuration(std::string path, std::string reason);
    static ConfigError invalid_profile_name(std::string name);
    static ConfigError unknown_profile(std::string name);
    static ConfigError no_default_profile();
    static ConfigError resolution_invariant(std::string text);
    static ConfigError inheritance_cycle(std::vector<std::string> names);
    static ConfigError missing_program(std::string profile);
    static ConfigError invalid_policy(std::string profile, halvern_policy::PolicyError error);
    static ConfigError invalid_command(std::string profile,
                                       halvern_command::error::CommandError error);
    static ConfigError invalid_gateway(std::string profile,
                                       halvern_network_proxy::config::GatewayConfigError error);

    Kind kind() const { return kind_; }
    // InvalidToml: the reader's rendered text; InvalidValue: the message; ReadConfiguration: the
    // reason; ResolutionInvariant: its text.
    const std::string& text() const { return text_; }
    const std::optional<TomlLocation>& location() const { return location_; }
    // The profile of InvalidValue, MissingProgram and the three wrappers; the name of
    // InvalidProfileName and UnknownProfile; the path of ReadConfiguration.
    const std::string& name() const { return name_; }
    const std::string& field() const { return field_; }  // InvalidValue
    const std::vector<std::string>& cycle() const { return cycle_; }
    const std::optional<halvern_policy::PolicyError>& policy_error() const { return policy_; }
    const std::optional<halvern_command::error::CommandError>& command_error() const {
        return command_;
    }
    const std::optional<halvern_network_proxy::config::GatewayConfigError>& gateway_error() const {
        return gateway_;
    }

    std::string message() const;

    bool operator==(const ConfigError&) const = default;

  private:
    friend ConfigError invalid_value(std::string profile, std::string field, std::string message);
    explicit ConfigError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string text_;
    std::optional<TomlLocation> location_;
    std::string name_;
    std::string field_;
    std::vector<std::string> cycle_;
    std::optional<halvern_policy::PolicyError> policy_;
    std::optional<halvern_command::error::CommandError> command_;
    std::optional<halvern_network_proxy::config::GatewayConfigError> gateway_;
};

// ConfigError::InvalidValue: "profile {:?} has invalid {}: {}". Every check of the subsystem
// reports a bad value through this one function.
ConfigError invalid_value(std::string profile, std::string field, std::string message);

}  // namespace halvern_config::error

namespace halvern_config {
using error::ConfigError;
}
