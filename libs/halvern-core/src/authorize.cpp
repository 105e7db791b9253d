#include <algorithm>

#include "halvern_core/preflight/capability_text.hpp"
#include "halvern_core/preflight/plan.hpp"

namespace halvern::preflight {

namespace {

using halvern_permissions::FilesystemCapability;
using halvern_permissions::FilesystemOperation;
using halvern_permissions::NetworkCapability;
using halvern_permissions::PermissionSet;
using halvern_policy::AccessMode;
using halvern_policy::filesystem::FilesystemMode;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::network::DomainMode;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::NetworkPolicy;
using halvern_policy::network::RuleAccess;
using halvern_policy::network::UnixSocketMode;
using halvern_policy::path::PathSelector;

template <typename T>
bool holds(const std::vector<T>& list, const T& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool holds_endpoint(const std::vector<NetworkCapability>& list, const std::string& text) {
    return holds(list, NetworkCapability::unchecked(text));
}

std::unexpected<PreflightError> unsafe(const halvern_policy::PolicyError& error) {
    return std::unexpected(PreflightError::unsafe_narrowing(error.message()));
}

// Every child process and executable mapping must be approved exactly as requested: neither can
// be lowered into a narrower sandbox.
std::expected<void, PreflightError> check_unnarrowable(const PermissionSet& requested,
                                                       const PermissionSet& approved) {
    if (approved.child_processes() != requested.child_processes()) {
        return std::unexpected(PreflightError(PreflightError::Kind::PartialGrant));
    }
    for (const auto& capability : requested.filesystem()) {
        if (capability.operation() != FilesystemOperation::MapExecutable) {
            continue;
        }
        auto checked = FilesystemCapability::create(capability.operation(), capability.path());
        if (!checked) {
            return std::unexpected(PreflightError::invalid_request(checked.error()));
        }
        if (!holds(approved.filesystem(), capability)) {
            return std::unexpected(PreflightError(PreflightError::Kind::PartialGrant));
        }
        const auto read =
            FilesystemCapability::unchecked(FilesystemOperation::Read, capability.path());
        if (holds(requested.filesystem(), read) && !holds(approved.filesystem(), read)) {
            return std::unexpected(PreflightError(PreflightError::Kind::PartialGrant));
        }
    }
    return {};
}

bool is_git(const std::string& path) {
    return halvern_policy::path::path_components(path).names == std::vector<std::string>{".git"};
}

// The rule kept for one approved path of a selector rule, with every resolved read-only subpath.
std::expected<FilesystemRule, PreflightError> narrowed_rule(const FilesystemRule& rule,
                                                            std::string path,
                                                            const PathResolutionContext& context) {
    auto absolute = halvern_policy::validated_absolute(std::move(path));
    if (!absolute) {
        return unsafe(absolute.error());
    }
    auto kept =
        FilesystemRule::from_target(PathSelector::absolute(std::move(*absolute)), rule.access);
    if (!kept) {
        return unsafe(kept.error());
    }
    kept->missing_path = rule.missing_path;
    for (const auto& subpath : rule.read_only_subpaths) {
        for (std::string resolved : subpath.resolve(context)) {
            auto checked = halvern_policy::validated_absolute(std::move(resolved));
            if (!checked) {
                return unsafe(checked.error());
            }
            kept = std::move(*kept).with_read_only_subpath(
                PathSelector::absolute(std::move(*checked)));
            if (!kept) {
                return unsafe(kept.error());
            }
        }
    }
    return std::move(*kept);
}

}  // namespace

std::expected<FilesystemPolicy, PreflightError> narrow_filesystem(
    const FilesystemPolicy& base, const PathResolutionContext& context,
    const std::vector<FilesystemCapability>& approved) {
    std::vector<FilesystemRule> rules;
    for (const FilesystemRule& rule : base.rules) {
        if (rule.target.is_glob()) {
            // An allowing glob cannot be narrowed to what was approved, so only denies survive.
            if (rule.access == AccessMode::Deny) {
                rules.push_back(rule);
            }
            continue;
        }
        const FilesystemOperation operation = capability_text::operation_of(rule.access);
        for (const std::string& path : rule.target.selector().resolve(context)) {
            auto capability =
                FilesystemCapability::create(operation, capability_text::path_text(path));
            if (!capability) {
                return std::unexpected(PreflightError::invalid_request(capability.error()));
            }
            if (rule.access != AccessMode::Deny && !holds(approved, *capability)) {
                continue;
            }
            auto kept = narrowed_rule(rule, path, context);
            if (!kept) {
                return std::unexpected(kept.error());
            }
            rules.push_back(std::move(*kept));
        }
    }
    FilesystemPolicy policy = FilesystemPolicy::restricted(std::move(rules));
    if (base.glob_scan_max_depth != 0) {
        auto deeper = std::move(policy).with_glob_scan_max_depth(base.glob_scan_max_depth);
        if (!deeper) {
            return unsafe(deeper.error());
        }
        policy = std::move(*deeper);
    }
    if (std::none_of(base.protected_relative_paths.begin(), base.protected_relative_paths.end(),
                     is_git)) {
        policy = std::move(policy).dangerously_allow_git_write();
    }
    for (const std::string& path : base.protected_relative_paths) {
        if (is_git(path)) {
            continue;
        }
        auto extended = std::move(policy).with_additional_protected_relative_path(path);
        if (!extended) {
            return unsafe(extended.error());
        }
        policy = std::move(*extended);
    }
    return policy;
}

std::expected<NetworkPolicy, PreflightError> narrow_network(
    const NetworkPolicy& base, const std::vector<NetworkCapability>& approved) {
    NetworkPolicy policy;
    policy.mode = base.mode;
    if (base.mode != NetworkMode::Enabled) {
        return policy;
    }
    const bool all_domains =
        holds_endpoint(approved, std::string(capability_text::network_enabled));
    const bool all_sockets = holds_endpoint(approved, std::string(capability_text::unix_enabled));
    const bool local = holds_endpoint(approved, std::string(capability_text::network_local));
    policy.local_network_access = local && base.local_network_access;
    policy.domain_mode = base.domain_mode == DomainMode::Enabled && !all_domains
                             ? DomainMode::Restricted
                             : base.domain_mode;
    policy.unix_socket_mode = base.unix_socket_mode == UnixSocketMode::Enabled && !all_sockets
                                  ? UnixSocketMode::Restricted
                                  : base.unix_socket_mode;
    for (const auto& rule : base.domain_rules()) {
        if (all_domains || rule.access == RuleAccess::Deny ||
            holds_endpoint(approved, rule.pattern)) {
            auto extended = std::move(policy).with_domain(rule.pattern, rule.access);
            if (!extended) {
                return unsafe(extended.error());
            }
            policy = std::move(*extended);
        }
    }
    for (const auto& rule : base.unix_socket_rules()) {
        if (all_sockets || rule.access == RuleAccess::Deny ||
            holds_endpoint(approved, capability_text::unix_socket_text(rule.path))) {
            auto extended = std::move(policy).with_unix_socket(rule.path, rule.access);
            if (!extended) {
                return unsafe(extended.error());
            }
            policy = std::move(*extended);
        }
    }
    for (const auto& rule : base.local_ipc_rules()) {
        if (rule.access == RuleAccess::Deny ||
            holds_endpoint(approved, capability_text::local_ipc_text(rule.endpoint))) {
            auto extended = std::move(policy).with_local_ipc(rule.endpoint, rule.access);
            if (!extended) {
                return unsafe(extended.error());
            }
            policy = std::move(*extended);
        }
    }
    return policy;
}

std::expected<AuthorizedPlan, PreflightError> PreflightPlan::authorize(
    PermissionGrant&& grant, const halvern_permissions::UnixClock& clock) const {
    if (!grant.matches(request)) {
        return std::unexpected(PreflightError(PreflightError::Kind::GrantMismatch));
    }
    if (grant.expires_at() && clock.now_seconds() >= *grant.expires_at()) {
        return std::unexpected(PreflightError(PreflightError::Kind::GrantExpired));
    }
    const PermissionSet& requested = request.capabilities();
    const PermissionSet& approved = grant.approved();
    if (auto checked = check_unnarrowable(requested, approved); !checked) {
        return std::unexpected(checked.error());
    }
    if (approved.filesystem() == requested.filesystem() &&
        approved.network() == requested.network()) {
        return AuthorizedPlan{effective, std::move(grant)};
    }
    if (!narrowing) {
        return std::unexpected(PreflightError(PreflightError::Kind::PartialGrant));
    }
    const FilesystemPolicy& base = narrowing->policy.filesystem;
    FilesystemPolicy filesystem;
    filesystem.mode = base.mode;
    if (base.mode == FilesystemMode::Unrestricted) {
        const std::string marker(capability_text::unrestricted_filesystem);
        if (!holds(approved.filesystem(),
                   FilesystemCapability::unchecked(FilesystemOperation::Read, marker)) ||
            !holds(approved.filesystem(),
                   FilesystemCapability::unchecked(FilesystemOperation::Write, marker))) {
            return std::unexpected(PreflightError::unsafe_narrowing(
                "unrestricted filesystem access requires an explicit full grant"));
        }
    } else if (base.mode == FilesystemMode::Restricted) {
        auto narrowed = narrow_filesystem(base, narrowing->path_context, approved.filesystem());
        if (!narrowed) {
            return std::unexpected(narrowed.error());
        }
        filesystem = std::move(*narrowed);
    }
    auto network = narrow_network(narrowing->policy.network, approved.network());
    if (!network) {
        return std::unexpected(network.error());
    }
    const SandboxPolicy narrowed{std::move(filesystem), std::move(*network)};
    halvern_policy_compose::CompositionRequest composition{narrowed, narrowing->environment,
                                                           narrowing->ceiling};
    if (narrowing->workspace_roots) {
        auto with_roots = halvern_policy_compose::CompositionRequest::with_workspace_roots(
            std::move(composition), *narrowing->workspace_roots);
        if (!with_roots) {
            return std::unexpected(PreflightError::unsafe_narrowing(with_roots.error().message()));
        }
        composition = std::move(*with_roots);
    }
    auto sandbox = halvern_policy_compose::compose::compose(std::move(composition));
    if (!sandbox) {
        return std::unexpected(PreflightError::unsafe_narrowing(sandbox.error().message()));
    }
    return AuthorizedPlan{std::move(*sandbox), std::move(grant)};
}

}  // namespace halvern::preflight
