#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_config/build.hpp"
#include "halvern_config/config.hpp"

namespace halvern_config::resolve {

// One profile of a configuration, resolved for a target platform.
struct ResolvedProfile {
    std::vector<std::string> workspace_roots;   // flagged true, in byte order
    std::vector<std::string> executable_roots;  // in merge order
    halvern_policy::SandboxPolicy policy;
    std::optional<std::string> description;
    std::optional<halvern_command::request::CommandRequest> command;
    halvern_network_proxy::config::GatewayConfig gateway;
    std::uint64_t approval_timeout_ms = 10'000;
    model::PermissionMode approval_mode = model::PermissionMode::Disabled;
    model::ApprovalPersistence approval_persistence = model::ApprovalPersistence::Session;
};

// Resolves `name` of `profiles` for `platform`: the inheritance walk (parents first, each
// ancestor once), the merge of every profile followed by its overlay, then the builders. Every
// error names the requested profile.
std::expected<ResolvedProfile, ConfigError> resolve_with_platform(
    const std::map<std::string, model::RawProfile>& profiles, std::string_view name,
    model::PlatformId platform);

std::expected<ResolvedProfile, ConfigError> resolve_for_platform(const Config& config,
                                                                 std::string_view name,
                                                                 model::PlatformId platform);
std::expected<ResolvedProfile, ConfigError> resolve_default_for_platform(
    const Config& config, model::PlatformId platform);

}  // namespace halvern_config::resolve

namespace halvern_config {
using resolve::ResolvedProfile;
}
