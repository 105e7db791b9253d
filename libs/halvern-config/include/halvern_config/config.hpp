#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_config/error.hpp"
#include "halvern_config/model.hpp"

namespace halvern_config::resolve {

struct ResolvedProfile;  // resolve.hpp

// A configuration document that has passed every load-time check. Immutable: it can be shared
// and resolved from several threads.
class Config {
  public:
    // Reads the document and runs the load-time checks in their fixed order; the first failure
    // is returned and nothing partial is kept.
    static std::expected<Config, ConfigError> from_toml(std::string_view text);

    const std::optional<std::string>& default_profile() const { return default_profile_; }
    // Keyed by name, in ascending byte order.
    const std::map<std::string, model::RawProfile>& profiles() const { return profiles_; }
    std::vector<std::string> profile_names() const;

    // Resolution (resolve.hpp): the named profile, or the default profile, for a platform.
    std::expected<ResolvedProfile, ConfigError> resolve_for_platform(
        std::string_view name, model::PlatformId platform) const;
    std::expected<ResolvedProfile, ConfigError> resolve_default_for_platform(
        model::PlatformId platform) const;
    static std::expected<ResolvedProfile, ConfigError> resolve_with_platform(
        const std::map<std::string, model::RawProfile>& profiles, std::string_view name,
        model::PlatformId platform);

  private:
    Config() = default;

    std::optional<std::string> default_profile_;
    std::map<std::string, model::RawProfile> profiles_;
};

// The profile name rule: not empty, an ASCII letter or digit first, then only ASCII letters,
// digits, "_" and "-".
std::expected<void, ConfigError> validate_profile_name(std::string_view name);

std::expected<void, ConfigError> validate_policy_duplicates(
    std::string_view profile, const std::optional<model::RawFilesystem>& filesystem,
    const std::optional<model::RawNetwork>& network, bool windows);
std::expected<void, ConfigError> validate_runtime(std::string_view profile,
                                                  const std::optional<model::RawRuntime>& runtime,
                                                  std::optional<model::PlatformId> platform);
std::expected<void, ConfigError> validate_workspace_roots(
    std::string_view profile, const std::map<std::string, bool>& workspace_roots, bool windows);

}  // namespace halvern_config::resolve

namespace halvern_config {
using resolve::Config;
}
