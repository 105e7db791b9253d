/*
 * Turns capabilities into text and does the set arithmetic behind the preflight check. One enum
 * value serves both as an index into the text table and as a bit position in the set's mask, so
 * the enum order, the table order and the mask have to agree. A request's required set is compared
 * with a backend's declared set through first_missing_from, and the capability it returns ends up
 * in an error that is worded by the lookups here.
 */
#include "halvern_backend_api/capability.hpp"

#include <array>
#include <bit>

namespace halvern_backend_api::model {

namespace {

// The two spellings of one capability: name goes into debug output, text into messages for people.
struct CapabilityText {
    std::string_view name;
    std::string_view text;
};

// Entries must stand in enum order, because lookups index by the enum's value and nothing compares
// the name with the enumerator. Too many entries fail to compile, but too few leave empty texts at
// the end, so a new capability needs its row added at the matching position.
constexpr std::array<CapabilityText, kBackendCapabilityCount> kTexts{{
    {"CommandExecution", "command execution"},
    {"WorkingDirectory", "working-directory resolution"},
    {"StdioInherit", "inherited standard streams"},
    {"StdioNull", "null standard streams"},
    {"StdioPipe", "piped standard streams"},
    {"TimeoutBackendDefault", "backend-default timeout"},
    {"TimeoutLimit", "explicit timeout limits"},
    {"TimeoutDisabled", "disabled automatic timeouts"},
    {"FilesystemRestricted", "restricted filesystem enforcement"},
    {"FilesystemUnrestricted", "unrestricted filesystem execution"},
    {"FilesystemExternal", "external filesystem enforcement"},
    {"FilesystemScopes", "filesystem scope resolution, including workspace roots"},
    {"FilesystemExecutableMapping", "validated executable runtime-root mapping"},
    {"FilesystemAbsoluteScopes", "absolute filesystem scope resolution"},
    {"FilesystemWorkspaceScopes", "workspace-root filesystem scope resolution"},
    {"FilesystemRootScopes", "system-root filesystem scope resolution"},
    {"FilesystemMinimalScopes", "platform-minimal filesystem scope resolution"},
    {"FilesystemTmpdirScopes", "temporary-directory filesystem scope resolution"},
    {"FilesystemConventionalTemporaryScopes", "conventional temporary filesystem scope resolution"},
    {"FilesystemGlobs", "filesystem deny-glob matching"},
    {"FilesystemGlobScanDepth", "filesystem glob scan-depth semantics, including unbounded scans"},
    {"FilesystemReadOnlySubpaths", "filesystem read-only subpaths"},
    {"FilesystemMissingPathBehavior", "filesystem missing-path behavior (error or skip)"},
    {"FilesystemProtectedPaths", "filesystem protected paths such as .git"},
    {"NetworkDisabled", "disabled network enforcement"},
    {"NetworkEnabled", "local network enforcement"},
    {"NetworkExternal", "external network enforcement"},
    {"NetworkDomainRules", "network domain rules"},
    {"NetworkLocalAddressRestrictions",
     "network non-public and special-purpose address restrictions"},
    {"NetworkResolvedTargets", "exact resolved network targets"},
    {"NetworkLocalIpcIsolation", "pathname local-IPC isolation"},
    {"NetworkLocalIpcRules", "per-path local-IPC allow rules"},
    {"NetworkLocalIpcDenyRules", "explicit local-IPC deny rules"},
    {"NetworkWindowsNamedPipeRules", "Windows named-pipe local-IPC rules"},
    {"EnvironmentAll", "all inherited environment variables"},
    {"EnvironmentCore", "backend-selected core environment variables"},
    {"EnvironmentNone", "an empty inherited environment"},
    {"EnvironmentFilters", "environment include and exclude filters"},
    {"EnvironmentOverrides", "environment set and remove overrides"},
}};

}  // namespace

// Builds the list on the first call and hands out the same vector afterwards; initialisation of a
// local static is thread-safe. It relies on the enumerators running from 0 without gaps up to the
// count.
const std::vector<BackendCapability>& all_backend_capabilities() {
    static const std::vector<BackendCapability> all = [] {
        std::vector<BackendCapability> values;
        for (std::size_t i = 0; i < kBackendCapabilityCount; ++i) {
            values.push_back(static_cast<BackendCapability>(i));
        }
        return values;
    }();
    return all;
}

// The index is not range-checked, so the value must be a declared enumerator.
std::string_view to_text(BackendCapability capability) {
    return kTexts[static_cast<std::size_t>(capability)].text;
}

std::string_view debug_name(BackendCapability capability) {
    return kTexts[static_cast<std::size_t>(capability)].name;
}

BackendCapabilities::BackendCapabilities(std::initializer_list<BackendCapability> members) {
    for (BackendCapability capability : members) {
        insert(capability);
    }
}

// Setting a bit that is already set changes nothing, so duplicates are harmless.
void BackendCapabilities::insert(BackendCapability capability) {
    bits_ |= bit(capability);
}

bool BackendCapabilities::supports(BackendCapability capability) const {
    return (bits_ & bit(capability)) != 0;
}

std::vector<BackendCapability> BackendCapabilities::members() const {
    std::vector<BackendCapability> out;
    // Each round takes the lowest set bit, then rest & (rest - 1) clears it, so members come out
    // in enum order. Mask 0b10110 yields the values 1, 2 and 4.
    for (std::uint64_t rest = bits_; rest != 0; rest &= rest - 1) {
        out.push_back(static_cast<BackendCapability>(std::countr_zero(rest)));
    }
    return out;
}

std::optional<BackendCapability> BackendCapabilities::first_missing_from(
    const BackendCapabilities& available) const {
    // Keeps the bits required here that the other set lacks; extra capabilities over there don't
    // matter. With 0b10110 required and 0b00010 available, 0b10100 is left and value 2 is
    // reported, so the same two sets always name the same capability.
    const std::uint64_t missing = bits_ & ~available.bits_;
    if (missing == 0) {
        return std::nullopt;
    }
    return static_cast<BackendCapability>(std::countr_zero(missing));
}

}  // namespace halvern_backend_api::model
