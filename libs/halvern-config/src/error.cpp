#include "halvern_config/error.hpp"

#include <fmt/format.h>

#include "halvern_text/quote.hpp"
#include "halvern_text/utf8.hpp"

namespace halvern_config::error {

ConfigError ConfigError::invalid_toml(std::string message, std::optional<TomlLocation> location) {
    ConfigError e(Kind::InvalidToml);
    e.text_ = std::move(message);
    e.location_ = location;
    return e;
}

ConfigError ConfigError::read_configuration(std::string path, std::string reason) {
    ConfigError e(Kind::ReadConfiguration);
    e.name_ = std::move(path);
    e.text_ = std::move(reason);
    return e;
}

ConfigError ConfigError::invalid_profile_name(std::string name) {
    ConfigError e(Kind::InvalidProfileName);
    e.name_ = std::move(name);
    return e;
}

ConfigError ConfigError::unknown_profile(std::string name) {
    ConfigError e(Kind::UnknownProfile);
    e.name_ = std::move(name);
    return e;
}

ConfigError ConfigError::no_default_profile() {
    return ConfigError(Kind::NoDefaultProfile);
}

ConfigError ConfigError::resolution_invariant(std::string text) {
    ConfigError e(Kind::ResolutionInvariant);
    e.text_ = std::move(text);
    return e;
}

ConfigError ConfigError::inheritance_cycle(std::vector<std::string> names) {
    ConfigError e(Kind::InheritanceCycle);
    e.cycle_ = std::move(names);
    return e;
}

ConfigError ConfigError::missing_program(std::string profile) {
    ConfigError e(Kind::MissingProgram);
    e.name_ = std::move(profile);
    return e;
}

ConfigError ConfigError::invalid_policy(std::string profile, halvern_policy::PolicyError error) {
    ConfigError e(Kind::InvalidPolicy);
    e.name_ = std::move(profile);
    e.policy_ = std::move(error);
    return e;
}

ConfigError ConfigError::invalid_command(std::string profile,
                                         halvern_command::error::CommandError error) {
    ConfigError e(Kind::InvalidCommand);
    e.name_ = std::move(profile);
    e.command_ = std::move(error);
    return e;
}

ConfigError ConfigError::invalid_gateway(std::string profile,
                                         halvern_network_proxy::config::GatewayConfigError error) {
    ConfigError e(Kind::InvalidGateway);
    e.name_ = std::move(profile);
    e.gateway_ = std::move(error);
    return e;
}

ConfigError invalid_value(std::string profile, std::string field, std::string message) {
    ConfigError e(ConfigError::Kind::InvalidValue);
    e.name_ = std::move(profile);
    e.field_ = std::move(field);
    e.text_ = std::move(message);
    return e;
}

std::string ConfigError::message() const {
    using halvern_text::quote;
    switch (kind_) {
        case Kind::InvalidToml:
            return "invalid TOML: " + text_;
        case Kind::ReadConfiguration:
            return fmt::format("cannot read configuration {}: {}", halvern_text::lossy_utf8(name_),
                               text_);
        case Kind::InvalidProfileName:
            return "invalid profile name: " + quote(name_);
        case Kind::UnknownProfile:
            return "unknown profile: " + name_;
        case Kind::NoDefaultProfile:
            return "no default profile is configured";
        case Kind::ResolutionInvariant:
            return "configuration profile resolution invariant failed: " + text_;
        case Kind::InheritanceCycle:
            return fmt::format("profile inheritance cycle: {}", fmt::join(cycle_, " -> "));
        case Kind::InvalidValue:
            return fmt::format("profile {} has invalid {}: {}", quote(name_), field_, text_);
        case Kind::MissingProgram:
            return fmt::format("profile {} command has no program", quote(name_));
        case Kind::InvalidPolicy:
            return fmt::format("profile {} has an invalid policy: {}", quote(name_),
                               policy_->message());
        case Kind::InvalidCommand:
            return fmt::format("profile {} has an invalid command: {}", quote(name_),
                               command_->message());
        case Kind::InvalidGateway:
            return fmt::format("profile {} has an invalid network gateway: {}", quote(name_),
                               gateway_->message());
    }
    return {};
}

}  // namespace halvern_config::error
