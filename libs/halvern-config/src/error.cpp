/*
 * Builds configuration errors and turns them into text. A factory fixes the kind and moves its
 * arguments into the members that kind needs; the rest stay at their defaults. Nothing is
 * formatted until message() passes kTexts, the kind and the stored members to the renderer. The
 * members are shared between kinds, so what name_ or text_ holds can only be told from the kind. A
 * new kind therefore needs a factory, a row in kTexts and, if it uses a new placeholder, a
 * matching field in message().
 */
#include "halvern_config/error.hpp"

#include <fmt/format.h>

#include "halvern_sys/kind_text.hpp"
#include "halvern_text/utf8.hpp"

namespace halvern_config::error {

namespace {

using Kind = ConfigError::Kind;

// `name` is the profile, or the profile name that was refused; `path` the configuration file
// shown lossily; `text` the reader's text, the reason or the value's message, by kind; `cause`
// the message of the policy, command or gateway error underneath.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::InvalidToml, "InvalidToml", "invalid TOML: {text}"},
    {Kind::ReadConfiguration, "ReadConfiguration", "cannot read configuration {path}: {text}"},
    {Kind::InvalidProfileName, "InvalidProfileName", "invalid profile name: {name:?}"},
    {Kind::UnknownProfile, "UnknownProfile", "unknown profile: {name}"},
    {Kind::NoDefaultProfile, "NoDefaultProfile", "no default profile is configured"},
    {Kind::ResolutionInvariant, "ResolutionInvariant",
     "configuration profile resolution invariant failed: {text}"},
    {Kind::InheritanceCycle, "InheritanceCycle", "profile inheritance cycle: {cycle}"},
    {Kind::InvalidValue, "InvalidValue", "profile {name:?} has invalid {field}: {text}"},
    {Kind::MissingProgram, "MissingProgram", "profile {name:?} command has no program"},
    {Kind::InvalidPolicy, "InvalidPolicy", "profile {name:?} has an invalid policy: {cause}"},
    {Kind::InvalidCommand, "InvalidCommand", "profile {name:?} has an invalid command: {cause}"},
    {Kind::InvalidGateway, "InvalidGateway",
     "profile {name:?} has an invalid network gateway: {cause}"},
});
// Checked while compiling, so a table that well_formed rejects stops the build. The six names
// listed here are the same six that message() supplies as fields; keep the two lists in step.
static_assert(halvern_sys::well_formed(kTexts,
                                       {"text", "path", "name", "field", "cycle", "cause"}));

}  // namespace

// The location is kept beside the text and is not part of message(), so a caller that wants to
// show the position has to add it.
ConfigError ConfigError::invalid_toml(std::string message, std::optional<TomlLocation> location) {
    ConfigError e(Kind::InvalidToml);
    e.text_ = std::move(message);
    e.location_ = location;
    return e;
}

// The path goes into name_, which for the other kinds holds a profile name. message() offers that
// member both as `path` and as `name`, and this kind's template picks `path`.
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

// The names are printed in the order given and are neither sorted nor closed here: a, b, a becomes
// "a -> b -> a", so the caller must repeat the first name if the loop is to be visible.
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

// The underlying error is kept whole, and message() asks it for its text later. This factory and
// the two below each set a different one of policy_, command_ and gateway_, so at most one of them
// is present in an error built here.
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

// A free function rather than a static member, unlike the factories above, yet it fills the same
// members directly.
ConfigError invalid_value(std::string profile, std::string field, std::string message) {
    ConfigError e(ConfigError::Kind::InvalidValue);
    e.name_ = std::move(profile);
    e.field_ = std::move(field);
    e.text_ = std::move(message);
    return e;
}

// Every field is prepared whatever the kind, and the template of the kind selects the ones it
// mentions. Members that the kind does not use simply give empty text.
std::string ConfigError::message() const {
    using halvern_sys::field;
    // Stays empty when no underlying error is stored, which is the case for the kinds whose
    // templates have no `cause`.
    std::string cause;
    if (policy_) {
        cause = policy_->message();
    } else if (command_) {
        cause = command_->message();
    } else if (gateway_) {
        cause = gateway_->message();
    }
    return halvern_sys::render(
        kTexts, kind_, field("text", text_), field("path", halvern_text::lossy_utf8(name_)),
        field("name", name_), field("field", field_),
        field("cycle", fmt::format("{}", fmt::join(cycle_, " -> "))), field("cause", cause));
}

}  // namespace halvern_config::error
