/*
 * Works out which capabilities a backend must declare before it may run a given command in a given
 * sandbox. BackendRequest::required_capabilities starts from two fixed entries and passes one set
 * through the helpers, which only ever insert, so their order does not affect the result. The
 * stream and timeout helpers map one value to one capability, while the filesystem, network and
 * environment helpers read the composed policy and may add several.
 */
#include "halvern_backend_api/request.hpp"

namespace halvern_backend_api::model {

namespace {

using C = BackendCapability;
using halvern_command::environment::EnvironmentBase;
using halvern_command::environment::EnvironmentSpec;
using halvern_policy_compose::FilesystemRequirements;
using halvern_policy_compose::NetworkRequirements;

// Pipe leaves the switch and shares the final return, so every path yields a capability. A new
// mode without its own case would be reported as StdioPipe.
C stdio_capability(StdioMode mode) {
    switch (mode) {
        case StdioMode::Inherit:
            return C::StdioInherit;
        case StdioMode::Null:
            return C::StdioNull;
        case StdioMode::Pipe:
            break;
    }
    return C::StdioPipe;
}

// Only the kind of timeout matters here; the length of a limit does not change the requirement.
// Disabled takes the final return.
C timeout_capability(const TimeoutPolicy& timeout) {
    switch (timeout.kind()) {
        case TimeoutPolicy::Kind::BackendDefault:
            return C::TimeoutBackendDefault;
        case TimeoutPolicy::Kind::Limit:
            return C::TimeoutLimit;
        case TimeoutPolicy::Kind::Disabled:
            break;
    }
    return C::TimeoutDisabled;
}

// Adds exactly one mode capability for a known mode, then the scope and rule details that the mode
// calls for.
void add_filesystem(const EffectiveSandbox& sandbox, BackendCapabilities& required) {
    const FilesystemRequirements fs = sandbox.filesystem().requirements();
    using halvern_policy_compose::FilesystemMode;
    switch (fs.mode) {
        case FilesystemMode::Restricted:
            required.insert(C::FilesystemRestricted);
            break;
        case FilesystemMode::Unrestricted:
            required.insert(C::FilesystemUnrestricted);
            break;
        case FilesystemMode::External:
            required.insert(C::FilesystemExternal);
            break;
    }
    // Composed workspace roots must be resolved even when nothing else about the filesystem is
    // enforced; an empty list still counts as composed.
    if (sandbox.requested_workspace_roots() || sandbox.ceiling_workspace_roots()) {
        // This must stay ahead of the early return below, or an unrestricted or external sandbox
        // with composed roots would lose both entries.
        required.insert(C::FilesystemScopes);
        required.insert(C::FilesystemWorkspaceScopes);
    }
    // Detail flags count only in restricted mode; for the other modes they are ignored even if
    // set.
    if (fs.mode != FilesystemMode::Restricted) {
        return;
    }
    // Each row ties one requirement flag to one capability. Rows are independent, and a scope
    // capability already added for workspace roots may be inserted again without effect because
    // the set holds it once.
    const std::pair<bool, C> flags[] = {
        {fs.deny_globs, C::FilesystemGlobScanDepth},
        {fs.protected_paths, C::FilesystemProtectedPaths},
        {fs.scopes, C::FilesystemScopes},
        {fs.absolute_scopes, C::FilesystemAbsoluteScopes},
        {fs.workspace_scopes, C::FilesystemWorkspaceScopes},
        {fs.root_scopes, C::FilesystemRootScopes},
        {fs.minimal_scopes, C::FilesystemMinimalScopes},
        {fs.tmpdir_scopes, C::FilesystemTmpdirScopes},
        {fs.conventional_temporary_scopes, C::FilesystemConventionalTemporaryScopes},
        {fs.globs, C::FilesystemGlobs},
        {fs.read_only_subpaths, C::FilesystemReadOnlySubpaths},
        {fs.selector_rules, C::FilesystemMissingPathBehavior},
    };
    for (const auto& [set, capability] : flags) {
        if (set) {
            required.insert(capability);
        }
    }
}

void add_network(const EffectiveSandbox& sandbox, BackendCapabilities& required) {
    const NetworkRequirements net = sandbox.network().requirements();
    switch (net.mode) {
        case NetworkRequirements::kDisabled:
            required.insert(C::NetworkDisabled);
            break;
        case NetworkRequirements::kEnabled:
            required.insert(C::NetworkEnabled);
            break;
        // Any mode other than disabled or enabled is treated as external.
        default:
            required.insert(C::NetworkExternal);
            break;
    }
    // Tested before the early return, so named-pipe rules are required even when the network is
    // disabled or external.
    if (net.windows_named_pipe_rules != 0) {
        required.insert(C::NetworkWindowsNamedPipeRules);
    }
    if (net.mode != NetworkRequirements::kEnabled) {
        return;
    }
    // These flags are small integers rather than booleans, hence the comparison with zero in the
    // loop.
    const std::pair<std::uint8_t, C> flags[] = {
        {net.resolved_targets, C::NetworkResolvedTargets},
        {net.domain_rules, C::NetworkDomainRules},
        {net.local_address_restrictions, C::NetworkLocalAddressRestrictions},
        {net.local_ipc_isolation, C::NetworkLocalIpcIsolation},
        {net.local_ipc_rules, C::NetworkLocalIpcRules},
        {net.local_ipc_deny_rules, C::NetworkLocalIpcDenyRules},
    };
    for (const auto& [set, capability] : flags) {
        if (set != 0) {
            required.insert(capability);
        }
    }
}

// Looks at both the requested and the ceiling environment, since either side can narrow the
// result.
void add_environment(const EffectiveSandbox& sandbox, BackendCapabilities& required) {
    const EnvironmentSpec& requested = sandbox.environment().requested();
    const EnvironmentSpec& ceiling = sandbox.environment().ceiling();
    const auto either_base = [&](EnvironmentBase base) {
        return requested.base == base || ceiling.base == base;
    };
    // The order runs from narrowest to broadest base and the first match wins. With All requested
    // under a Core ceiling, None does not match, Core does, and only EnvironmentCore is added.
    if (either_base(EnvironmentBase::None)) {
        required.insert(C::EnvironmentNone);
    } else if (either_base(EnvironmentBase::Core)) {
        required.insert(C::EnvironmentCore);
    } else {
        required.insert(C::EnvironmentAll);
    }
    // One side having filters is enough, whatever base was chosen above; overrides follow the same
    // rule.
    if (!requested.filters.empty() || !ceiling.filters.empty()) {
        required.insert(C::EnvironmentFilters);
    }
    if (!requested.overrides.empty() || !ceiling.overrides.empty()) {
        required.insert(C::EnvironmentOverrides);
    }
}

}  // namespace

BackendCapabilities BackendRequest::required_capabilities() const {
    BackendCapabilities required{C::CommandExecution, C::WorkingDirectory};
    // Streams that share a mode collapse into one entry: Null, Pipe, Pipe gives StdioNull and
    // StdioPipe.
    required.insert(stdio_capability(command_->stdin));
    required.insert(stdio_capability(command_->stdout));
    required.insert(stdio_capability(command_->stderr));
    required.insert(timeout_capability(command_->timeout));
    add_filesystem(*sandbox_, required);
    add_network(*sandbox_, required);
    add_environment(*sandbox_, required);
    // FilesystemExecutableMapping is not in this result, because executable roots belong to the
    // runtime context, which this method does not receive.
    return required;
}

}  // namespace halvern_backend_api::model
