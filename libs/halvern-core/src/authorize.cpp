/*
 * Decides whether a grant allows a planned launch and which sandbox the launch gets. A grant that
 * approves everything returns the sandbox already composed for the plan. A partial one rebuilds
 * the filesystem and network policies from the plan's narrowing inputs, keeping an allowing rule
 * only if its capability is found among the approved ones, and composes them again under the same
 * ceiling. Deny rules survive without approval, because losing one would widen access. Each
 * failing step ends the whole authorisation with a PreflightError.
 */
#include <algorithm>

#include "halvern_core/preflight/capability_text.hpp"
#include "halvern_core/preflight/plan.hpp"
#include "halvern_sys/try.hpp"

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

using FilesystemLookup = halvern_permissions::CapabilityLookup<FilesystemCapability>;
using NetworkLookup = halvern_permissions::CapabilityLookup<NetworkCapability>;

// The text must be the one the request used, so callers build it with capability_text or pass a
// rule's own pattern.
bool holds_endpoint(const NetworkLookup& list, const std::string& text) {
    return list.contains(NetworkCapability::unchecked(text));
}

// The wrap for HALVERN_TRY that reports a policy or composition error met while narrowing.
constexpr auto as_unsafe = [](const auto& error) {
    // Only the message survives the wrap; the type of the original error is lost.
    return PreflightError::unsafe_narrowing(error.message());
};

// Every child process and executable mapping must be approved exactly as requested: neither can
// be lowered into a narrower sandbox.
std::expected<void, PreflightError> check_unnarrowable(const PermissionSet& requested,
                                                       const PermissionSet& approved) {
    // The comparison is for equality, so an approval that lists more child processes than
    // requested is refused just like one that lists fewer.
    if (approved.child_processes() != requested.child_processes()) {
        return std::unexpected(PreflightError(PreflightError::Kind::PartialGrant));
    }
    const FilesystemLookup approved_filesystem(approved.filesystem());
    const FilesystemLookup requested_filesystem(requested.filesystem());
    for (const auto& capability : requested.filesystem()) {
        // Other operations are skipped here because narrow_filesystem can drop their rules one by
        // one.
        if (capability.operation() != FilesystemOperation::MapExecutable) {
            continue;
        }
        // The created value is discarded; the call only checks the path, so that a malformed one
        // is reported as InvalidRequest before approval is considered.
        HALVERN_TRY(FilesystemCapability::create(capability.operation(), capability.path()),
                    PreflightError::invalid_request);
        if (!approved_filesystem.contains(capability)) {
            return std::unexpected(PreflightError(PreflightError::Kind::PartialGrant));
        }
        // A mapping that was requested together with read access needs both approved. If the
        // request holds MapExecutable and Read for /opt/tool, approving only MapExecutable gives
        // PartialGrant; if Read was never requested, its absence does not matter.
        const auto read =
            FilesystemCapability::unchecked(FilesystemOperation::Read, capability.path());
        if (requested_filesystem.contains(read) && !approved_filesystem.contains(read)) {
            return std::unexpected(PreflightError(PreflightError::Kind::PartialGrant));
        }
    }
    return {};
}

// Compares parsed components instead of raw text, and matches only when .git is the sole
// component.
bool is_git(const std::string& path) {
    return halvern_policy::path::path_components(path).names == std::vector<std::string>{".git"};
}

// The rule kept for one approved path of a selector rule, with every resolved read-only subpath.
std::expected<FilesystemRule, PreflightError> narrowed_rule(const FilesystemRule& rule,
                                                            std::string path,
                                                            const PathResolutionContext& context) {
    std::string absolute =
        HALVERN_TRY(halvern_policy::validated_absolute(std::move(path)), as_unsafe);
    // The rule is built anew from its target and access, so the remaining settings must be carried
    // over by hand below. A field added to FilesystemRule needs the same treatment or it is lost
    // in narrowing.
    FilesystemRule kept = HALVERN_TRY(
        FilesystemRule::from_target(PathSelector::absolute(std::move(absolute)), rule.access),
        as_unsafe);
    kept.missing_path = rule.missing_path;
    // These subpaths are restrictions, so dropping one would make part of the target writable. One
    // selector may resolve to several paths, and each is added as its own absolute entry. For
    // example, a write rule on /w with a subpath resolving to /w/docs keeps /w/docs read-only.
    for (const auto& subpath : rule.read_only_subpaths) {
        for (std::string resolved : subpath.resolve(context)) {
            std::string checked =
                HALVERN_TRY(halvern_policy::validated_absolute(std::move(resolved)), as_unsafe);
            kept = HALVERN_TRY(
                std::move(kept).with_read_only_subpath(PathSelector::absolute(std::move(checked))),
                as_unsafe);
        }
    }
    return kept;
}

}  // namespace

// Selectors are resolved to concrete paths, because approval is given per path. A read rule that
// resolves to /a and /b, with only /a approved, becomes a single rule for /a.
std::expected<FilesystemPolicy, PreflightError> narrow_filesystem(
    const FilesystemPolicy& base, const PathResolutionContext& context,
    const std::vector<FilesystemCapability>& approved_list) {
    const FilesystemLookup approved(approved_list);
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
            // This runs before the deny check, so a path that cannot form a capability fails the
            // narrowing even when its rule is a deny.
            const FilesystemCapability capability = HALVERN_TRY(
                FilesystemCapability::create(operation, capability_text::path_text(path)),
                PreflightError::invalid_request);
            if (rule.access != AccessMode::Deny && !approved.contains(capability)) {
                continue;
            }
            // Passes the resolved path itself, not the lossy UTF-8 text used for the lookup, so
            // the rule keeps the original bytes.
            rules.push_back(HALVERN_TRY(narrowed_rule(rule, path, context)));
        }
    }
    FilesystemPolicy policy = FilesystemPolicy::restricted(std::move(rules));
    // Zero stands for no configured depth and is not passed on.
    if (base.glob_scan_max_depth != 0) {
        policy = HALVERN_TRY(std::move(policy).with_glob_scan_max_depth(base.glob_scan_max_depth),
                             as_unsafe);
    }
    // A fresh restricted policy already protects .git, so its absence from the base must be
    // carried over explicitly. With a base of only "keys", git writes are allowed and "keys" is
    // added; with ".git" and "keys", the loop below skips .git and adds only "keys".
    if (std::none_of(base.protected_relative_paths.begin(), base.protected_relative_paths.end(),
                     is_git)) {
        policy = std::move(policy).dangerously_allow_git_write();
    }
    for (const std::string& path : base.protected_relative_paths) {
        if (is_git(path)) {
            continue;
        }
        policy =
            HALVERN_TRY(std::move(policy).with_additional_protected_relative_path(path), as_unsafe);
    }
    return policy;
}

// Starts from an empty policy and adds what was approved, so a base rule that matches no condition
// below is left out.
std::expected<NetworkPolicy, PreflightError> narrow_network(
    const NetworkPolicy& base, const std::vector<NetworkCapability>& approved_list) {
    NetworkPolicy policy;
    policy.mode = base.mode;
    // Outside Enabled mode only the mode is carried over, and no rules or local settings are
    // copied.
    if (base.mode != NetworkMode::Enabled) {
        return policy;
    }
    const NetworkLookup approved(approved_list);
    const bool all_domains =
        holds_endpoint(approved, std::string(capability_text::network_enabled));
    const bool all_sockets = holds_endpoint(approved, std::string(capability_text::unix_enabled));
    const bool local = holds_endpoint(approved, std::string(capability_text::network_local));
    // Needs both the approval and the base setting, so a grant cannot switch on local access that
    // the policy lacked.
    policy.local_network_access = local && base.local_network_access;
    // An open mode without its blanket approval falls to Restricted, so that only listed rules
    // count. With domains Enabled in the base and just a.test approved, the result is Restricted
    // with the a.test rule and every deny. Modes other than Enabled pass through unchanged, and
    // sockets follow the same scheme.
    policy.domain_mode = base.domain_mode == DomainMode::Enabled && !all_domains
                             ? DomainMode::Restricted
                             : base.domain_mode;
    policy.unix_socket_mode = base.unix_socket_mode == UnixSocketMode::Enabled && !all_sockets
                                  ? UnixSocketMode::Restricted
                                  : base.unix_socket_mode;
    for (const auto& rule : base.domain_rules()) {
        // The lookup uses the rule's pattern as text, not the hosts that the pattern covers.
        if (all_domains || rule.access == RuleAccess::Deny ||
            holds_endpoint(approved, rule.pattern)) {
            policy =
                HALVERN_TRY(std::move(policy).with_domain(rule.pattern, rule.access), as_unsafe);
        }
    }
    for (const auto& rule : base.unix_socket_rules()) {
        if (all_sockets || rule.access == RuleAccess::Deny ||
            holds_endpoint(approved, capability_text::unix_socket_text(rule.path))) {
            policy =
                HALVERN_TRY(std::move(policy).with_unix_socket(rule.path, rule.access), as_unsafe);
        }
    }
    // The blanket socket approval does not count here: each allowing local IPC rule needs its own
    // endpoint among the approved capabilities.
    for (const auto& rule : base.local_ipc_rules()) {
        if (rule.access == RuleAccess::Deny ||
            holds_endpoint(approved, capability_text::local_ipc_text(rule.endpoint))) {
            policy = HALVERN_TRY(std::move(policy).with_local_ipc(rule.endpoint, rule.access),
                                 as_unsafe);
        }
    }
    return policy;
}

std::expected<AuthorizedPlan, PreflightError> PreflightPlan::authorize(
    PermissionGrant&& grant, const halvern_permissions::UnixClock& clock) const {
    // Matching comes before expiry, so a grant made for another request reports GrantMismatch even
    // if it has also expired.
    if (!grant.matches(request)) {
        return std::unexpected(PreflightError(PreflightError::Kind::GrantMismatch));
    }
    // The expiry second itself is already too late: with an expiry of 100, a clock at 99 passes
    // and one at 100 fails. A grant without an expiry skips this check.
    if (grant.expires_at() && clock.now_seconds() >= *grant.expires_at()) {
        return std::unexpected(PreflightError(PreflightError::Kind::GrantExpired));
    }
    const PermissionSet& requested = request.capabilities();
    const PermissionSet& approved = grant.approved();
    HALVERN_TRY(check_unnarrowable(requested, approved));
    // Child processes were already found equal above, so equal filesystem and network lists mean
    // full approval. The plan is const, so its sandbox is copied and the plan can be authorised
    // again.
    if (approved.filesystem() == requested.filesystem() &&
        approved.network() == requested.network()) {
        return AuthorizedPlan{effective, std::move(grant)};
    }
    // A plan made without narrowing inputs has nothing to compose again, so anything short of full
    // approval ends here.
    if (!narrowing) {
        return std::unexpected(PreflightError(PreflightError::Kind::PartialGrant));
    }
    const FilesystemPolicy& base = narrowing->policy.filesystem;
    // Modes other than Restricted keep just the mode, with the remaining fields at their defaults.
    FilesystemPolicy filesystem;
    filesystem.mode = base.mode;
    // Unrestricted access has no list of paths to cut down, so both the read and the write marker
    // must be approved. When they are, only the network part is narrowed.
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
        filesystem =
            HALVERN_TRY(narrow_filesystem(base, narrowing->path_context, approved.filesystem()));
    }
    NetworkPolicy network =
        HALVERN_TRY(narrow_network(narrowing->policy.network, approved.network()));
    const SandboxPolicy narrowed{std::move(filesystem), std::move(network)};
    halvern_policy_compose::CompositionRequest composition{narrowed, narrowing->environment,
                                                           narrowing->ceiling};
    // Workspace roots are part of the composition only if the original plan had them.
    if (narrowing->workspace_roots) {
        composition = HALVERN_TRY(halvern_policy_compose::CompositionRequest::with_workspace_roots(
                                      std::move(composition), *narrowing->workspace_roots),
                                  as_unsafe);
    }
    // A failure here is returned as UnsafeNarrowing; there is no fallback to the plan's wider
    // sandbox.
    auto sandbox =
        HALVERN_TRY(halvern_policy_compose::compose::compose(std::move(composition)), as_unsafe);
    // The grant is moved only now, since the approved set read throughout the steps above comes
    // from it.
    return AuthorizedPlan{std::move(sandbox), std::move(grant)};
}

}  // namespace halvern::preflight
