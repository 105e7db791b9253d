#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace halvern_backend_api::model {

// The features a backend may declare it enforces. The number is also the sort order, and the
// first missing capability in that order is the one an error names.
enum class BackendCapability : std::uint8_t {
    CommandExecution,
    WorkingDirectory,
    StdioInherit,
    StdioNull,
    StdioPipe,
    TimeoutBackendDefault,
    TimeoutLimit,
    TimeoutDisabled,
    FilesystemRestricted,
    FilesystemUnrestricted,
    FilesystemExternal,
    FilesystemScopes,
    FilesystemExecutableMapping,
    FilesystemAbsoluteScopes,
    FilesystemWorkspaceScopes,
    FilesystemRootScopes,
    FilesystemMinimalScopes,
    FilesystemTmpdirScopes,
    FilesystemConventionalTemporaryScopes,
    FilesystemGlobs,
    FilesystemGlobScanDepth,
    FilesystemReadOnlySubpaths,
    FilesystemMissingPathBehavior,
    FilesystemProtectedPaths,
    NetworkDisabled,
    NetworkEnabled,
    NetworkExternal,
    NetworkDomainRules,
    NetworkLocalAddressRestrictions,
    NetworkResolvedTargets,
    NetworkLocalIpcIsolation,
    NetworkLocalIpcRules,
    NetworkLocalIpcDenyRules,
    NetworkWindowsNamedPipeRules,
    EnvironmentAll,
    EnvironmentCore,
    EnvironmentNone,
    EnvironmentFilters,
    EnvironmentOverrides,
};

inline constexpr std::size_t kBackendCapabilityCount = 39;

// Every capability in ascending order.
const std::vector<BackendCapability>& all_backend_capabilities();

// The text form used in every error message ("command execution", ...).
std::string_view to_text(BackendCapability capability);
// The variant name, for debugging ("CommandExecution", ...).
std::string_view debug_name(BackendCapability capability);

// An ordered set of capabilities.
class BackendCapabilities {
  public:
    BackendCapabilities() = default;
    BackendCapabilities(std::initializer_list<BackendCapability> members);

    void insert(BackendCapability capability);
    bool supports(BackendCapability capability) const;
    bool empty() const { return bits_ == 0; }
    // The members in ascending order.
    std::vector<BackendCapability> members() const;
    // The smallest member of this set that `available` lacks.
    std::optional<BackendCapability> first_missing_from(const BackendCapabilities& available) const;

    bool operator==(const BackendCapabilities&) const = default;

  private:
    static std::uint64_t bit(BackendCapability capability) {
        return std::uint64_t{1} << static_cast<unsigned>(capability);
    }

    std::uint64_t bits_ = 0;
};

}  // namespace halvern_backend_api::model
