/*
 * Builds the sandbox policy of a profile from its merged filesystem, network and local-IPC tables.
 * Each half starts from a policy chosen by its mode, takes the rules one after another in list
 * order, and is validated once complete. Raw enumerations are translated to those of the policy
 * model, and key combinations that the model's types cannot express are refused here with the name
 * of the offending key. The first failure ends the build; errors from the policy model are wrapped
 * as invalid-policy errors for the profile.
 */
#include "halvern_config/build.hpp"
#include "halvern_policy/context.hpp"
#include "halvern_policy/filesystem.hpp"
#include "halvern_policy/local_ipc.hpp"
#include "halvern_policy/network.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_config::build {

namespace {

using namespace halvern_policy;
using filesystem::FilesystemPolicy;
using filesystem::FilesystemRule;
using model::RawFilesystemTarget;
using network::NetworkPolicy;

// Shorthand for a builder's result: the built value or the configuration error that stopped it.
template <class T>
using Built = std::expected<T, ConfigError>;

// A policy-model error becomes InvalidPolicy for the profile being built.
auto as_invalid_policy(std::string_view profile) {
    // The parameter is generic so that one wrapper serves the different error types of patterns,
    // selectors, endpoints and policies. The lambda holds a view of the profile name, so it must
    // not outlive that text; here it is used within the same expression.
    return [profile](auto error) {
        return ConfigError::invalid_policy(std::string(profile), std::move(error));
    };
}

// Returns the unexpected wrapper rather than the error, so a builder of any result type can return
// it directly.
std::unexpected<ConfigError> invalid(std::string_view profile, std::string_view field,
                                     std::string message) {
    return std::unexpected(
        error::invalid_value(std::string(profile), std::string(field), std::move(message)));
}

// Divides the targets into those described by a pattern and those described by a selector;
// build_rule and build_selector both branch on it.
bool is_glob(RawFilesystemTarget target) {
    return target == RawFilesystemTarget::AbsoluteGlob ||
           target == RawFilesystemTarget::WorkspaceGlob;
}

// The return after the switch is reached just for a value outside the enumeration, and then picks
// the access that grants nothing.
AccessMode access_of(model::RawAccessMode access) {
    switch (access) {
        case model::RawAccessMode::Read:
            return AccessMode::Read;
        case model::RawAccessMode::Write:
            return AccessMode::Write;
        case model::RawAccessMode::Deny:
            return AccessMode::Deny;
    }
    return AccessMode::Deny;
}

// Serves domain rules and Unix-socket rules alike, since the raw model uses one access type for
// both. Anything other than Allow becomes Deny.
network::RuleAccess rule_access(model::RawDomainAccess access) {
    return access == model::RawDomainAccess::Allow ? network::RuleAccess::Allow
                                                   : network::RuleAccess::Deny;
}

// A rule names its target by pattern or by path, never both. For example, an AbsoluteGlob rule
// with a path is refused, and so is a Workspace rule with a pattern.
Built<FilesystemRule> build_rule(const model::RawFilesystemRule& raw, std::string_view profile) {
    std::optional<filesystem::FilesystemTarget> target;
    if (is_glob(raw.target)) {
        if (raw.path)
            return invalid(profile, "filesystem.rules.path", "not allowed for a glob target");
        if (!raw.pattern)
            return invalid(profile, "filesystem.rules.pattern", "value is required");
        std::optional<path::PathPattern> pattern;
        // The second argument tells the pattern whether it is absolute; it is false for a
        // WorkspaceGlob.
        pattern = HALVERN_TRY(path::PathPattern::create(
                                  *raw.pattern, raw.target == RawFilesystemTarget::AbsoluteGlob),
                              as_invalid_policy(profile));
        if (raw.missing_path) {
            return invalid(profile, "filesystem.rules.missing_path",
                           "not allowed for a glob target");
        }
        target.emplace(std::move(*pattern));
    } else {
        // Only the stray pattern is checked here; whether the path is needed or forbidden depends
        // on the target and is decided by build_selector.
        if (raw.pattern)
            return invalid(profile, "filesystem.rules.pattern", "not allowed for a scope target");
        target.emplace(
            HALVERN_TRY(build_selector(raw.target, raw.path, profile, "filesystem.rules.path")));
    }
    std::optional<FilesystemRule> rule;
    rule = HALVERN_TRY(FilesystemRule::from_target(std::move(*target), access_of(raw.access)),
                       as_invalid_policy(profile));
    // An unset key leaves the behaviour that from_target gave the rule.
    if (!is_glob(raw.target) && raw.missing_path) {
        rule->missing_path = *raw.missing_path == model::RawMissingPathBehavior::Skip
                                 ? filesystem::MissingPathBehavior::Skip
                                 : filesystem::MissingPathBehavior::Error;
    }
    // Each subpath is added to the rule made by the previous step, so a refusal by the policy
    // model stops at the first bad one. Errors name the whole list, not the position in it.
    for (const auto& subpath : raw.read_only_subpaths) {
        auto selector = HALVERN_TRY(build_selector(subpath.target, subpath.path, profile,
                                                   "filesystem.rules.read_only_subpaths"));
        rule = HALVERN_TRY(std::move(*rule).with_read_only_subpath(std::move(selector)),
                           as_invalid_policy(profile));
    }
    return std::move(*rule);
}

Built<FilesystemPolicy> build_filesystem(const std::optional<model::RawFilesystem>& section,
                                         std::string_view profile) {
    // Stands in for an absent table, so that a profile without one runs through the same steps and
    // ends with the restricted policy. It must live as long as the reference below, which may be
    // bound to it.
    const model::RawFilesystem empty;
    const model::RawFilesystem& raw = section ? *section : empty;
    FilesystemPolicy policy = FilesystemPolicy::restricted();
    // Unset and Restricted keep the restricted starting policy. The other modes start from a
    // default-constructed policy instead, so nothing that restricted() put in is carried over.
    if (raw.mode && *raw.mode != model::RawFilesystemMode::Restricted) {
        policy = FilesystemPolicy{};
        policy.mode = *raw.mode == model::RawFilesystemMode::Unrestricted
                          ? filesystem::FilesystemMode::Unrestricted
                          : filesystem::FilesystemMode::External;
    }
    // The policy is moved into with_rule and replaced by its result. On failure the function
    // returns at once, so the moved-from policy is not used again.
    for (const auto& raw_rule : raw.rules) {
        auto rule = HALVERN_TRY(build_rule(raw_rule, profile));
        policy =
            HALVERN_TRY(std::move(policy).with_rule(std::move(rule)), as_invalid_policy(profile));
    }
    for (const auto& path : raw.additional_protected_paths) {
        policy = HALVERN_TRY(std::move(policy).with_additional_protected_relative_path(path),
                             as_invalid_policy(profile));
    }
    // Unset and false have the same effect here: the comparison holds just for a flag that is
    // present and true.
    if (raw.security && raw.security->dangerously_allow_git_write == true) {
        policy = std::move(policy).dangerously_allow_git_write();
    }
    // Zero is caught first so that the error names the configuration key; other limits on the
    // depth are left to the policy model.
    if (raw.glob_scan_max_depth) {
        if (*raw.glob_scan_max_depth == 0) {
            return invalid(profile, "filesystem.glob_scan_max_depth", "must be greater than zero");
        }
        policy = HALVERN_TRY(std::move(policy).with_glob_scan_max_depth(*raw.glob_scan_max_depth),
                             as_invalid_policy(profile));
    }
    // Runs last because it judges the finished policy, with its mode, rules and depth together.
    HALVERN_TRY(policy.validate(), as_invalid_policy(profile));
    return policy;
}

// The modes a network policy starts from. A profile without a network mode that lists a
// local-IPC socket gets that socket and nothing more: its domain mode stays Disabled, since
// enabling domains would open the whole internet to a profile that asked for one socket.
void set_starting_modes(NetworkPolicy& policy, const std::optional<model::RawNetworkMode>& mode,
                        bool has_ipc_sockets) {
    using network::DomainMode;
    using network::NetworkMode;
    using network::UnixSocketMode;
    // With no mode and one listed socket this gives Enabled, domains Disabled and sockets
    // Restricted; with no socket all three are Disabled.
    if (!mode) {
        policy.mode = has_ipc_sockets ? NetworkMode::Enabled : NetworkMode::Disabled;
        policy.domain_mode = DomainMode::Disabled;
        policy.unix_socket_mode =
            has_ipc_sockets ? UnixSocketMode::Restricted : UnixSocketMode::Disabled;
        return;
    }
    // An explicit mode wins over the presence of sockets: they change the socket mode under
    // Enabled, but do not open anything under Disabled or External.
    switch (*mode) {
        case model::RawNetworkMode::Disabled:
            policy.mode = NetworkMode::Disabled;
            policy.domain_mode = DomainMode::Disabled;
            policy.unix_socket_mode = UnixSocketMode::Disabled;
            return;
        case model::RawNetworkMode::Enabled:
            policy.mode = NetworkMode::Enabled;
            policy.domain_mode = DomainMode::Enabled;
            policy.unix_socket_mode =
                has_ipc_sockets ? UnixSocketMode::Restricted : UnixSocketMode::Disabled;
            return;
        case model::RawNetworkMode::External:
            policy.mode = NetworkMode::External;
            policy.domain_mode = DomainMode::Disabled;
            policy.unix_socket_mode = UnixSocketMode::Disabled;
            return;
    }
}

// Works for any pair of enumerations that share these three names. The raw type is deduced from
// the argument, so a caller spells out just the result type. Any value other than the two tested
// becomes Disabled.
template <class Mode, class RawMode>
Mode three_state(RawMode raw) {
    if (raw == RawMode::Enabled)
        return Mode::Enabled;
    if (raw == RawMode::Restricted)
        return Mode::Restricted;
    return Mode::Disabled;
}

}  // namespace

// Used for a rule's own target and for its read-only subpaths; the field argument is the key that
// errors name, as the two are written in different places.
Built<PathSelector> build_selector(RawFilesystemTarget target,
                                   const std::optional<std::string>& path, std::string_view profile,
                                   std::string_view field) {
    const bool takes_path =
        target == RawFilesystemTarget::Absolute || target == RawFilesystemTarget::Workspace;
    // Comes before the path checks, so a glob target is reported as unsupported rather than as
    // having a wrong path. Rules send their globs elsewhere, but a read-only subpath can still
    // name one.
    if (is_glob(target)) {
        return invalid(
            profile, field,
            std::string("unsupported selector ") + std::string(model::diagnostic_name(target)));
    }
    // After these two checks the path is set exactly when the target uses it, which the
    // dereferences in the switch rely on.
    if (takes_path && !path)
        return invalid(profile, field, "path is required");
    if (!takes_path && path)
        return invalid(profile, field, "path is not allowed for this target");
    std::optional<PathSelector> selector;
    switch (target) {
        case RawFilesystemTarget::Absolute: {
            std::string checked;
            // The text must pass the absolute-path check before a selector is made from it; a
            // failure is reported as an invalid policy, not under the field name.
            checked = HALVERN_TRY(validated_absolute(*path), as_invalid_policy(profile));
            return PathSelector::absolute(std::move(checked));
        }
        case RawFilesystemTarget::Workspace:
            selector = HALVERN_TRY(PathSelector::workspace(*path), as_invalid_policy(profile));
            return std::move(*selector);
        case RawFilesystemTarget::WorkspaceRoot:
            return PathSelector::workspace_root();
        case RawFilesystemTarget::Root:
            return PathSelector::root();
        case RawFilesystemTarget::Minimal:
            return PathSelector::minimal();
        case RawFilesystemTarget::Tmpdir:
            return PathSelector::tmpdir();
        // SlashTmp is what remains here, since both glob targets were refused above.
        default:
            return PathSelector::slash_tmp();
    }
}

Built<NetworkPolicy> build_network(const std::optional<model::RawNetwork>& section,
                                   const std::optional<model::RawLocalIpc>& local_ipc,
                                   std::string_view profile) {
    const model::RawNetwork empty;
    const model::RawNetwork& raw = section ? *section : empty;
    // Named pipes do not count: a profile that lists just pipes and sets no mode starts with
    // networking Disabled.
    const bool has_ipc_sockets = local_ipc && !local_ipc->unix_sockets.empty();
    NetworkPolicy policy;
    // The starting modes must be set before the explicit keys are read, or they would overwrite
    // them. For example, mode Enabled with domain_mode Restricted starts with domains Enabled and
    // ends Restricted.
    set_starting_modes(policy, raw.mode, has_ipc_sockets);
    if (raw.domain_mode)
        policy.domain_mode = three_state<network::DomainMode>(*raw.domain_mode);
    if (raw.unix_socket_mode) {
        policy.unix_socket_mode = three_state<network::UnixSocketMode>(*raw.unix_socket_mode);
    }
    // Unset keeps the policy's own default instead of being read as Deny.
    if (raw.local_network_access) {
        policy.local_network_access =
            *raw.local_network_access == model::RawLocalNetworkAccess::Allow;
    }
    for (const auto& rule : raw.domains) {
        policy = HALVERN_TRY(std::move(policy).with_domain(rule.pattern, rule_access(rule.access)),
                             as_invalid_policy(profile));
    }
    for (const auto& rule : raw.unix_sockets) {
        policy =
            HALVERN_TRY(std::move(policy).with_unix_socket(rule.path, rule_access(rule.access)),
                        as_invalid_policy(profile));
    }
    // Listed endpoints carry no access key, so each is added with Allow. This happens whatever the
    // modes are; validate below judges the combination.
    if (local_ipc) {
        for (const auto& path : local_ipc->unix_sockets) {
            std::optional<local_ipc::LocalIpcEndpoint> endpoint;
            endpoint = HALVERN_TRY(local_ipc::LocalIpcEndpoint::unix_socket(path),
                                   as_invalid_policy(profile));
            policy = HALVERN_TRY(
                std::move(policy).with_local_ipc(std::move(*endpoint), network::RuleAccess::Allow),
                as_invalid_policy(profile));
        }
        for (const auto& name : local_ipc->named_pipes) {
            std::optional<local_ipc::LocalIpcEndpoint> endpoint;
            endpoint = HALVERN_TRY(local_ipc::LocalIpcEndpoint::windows_named_pipe(name),
                                   as_invalid_policy(profile));
            policy = HALVERN_TRY(
                std::move(policy).with_local_ipc(std::move(*endpoint), network::RuleAccess::Allow),
                as_invalid_policy(profile));
        }
    }
    // Checked after the endpoints are in, so that modes and rules are judged together.
    HALVERN_TRY(policy.validate(), as_invalid_policy(profile));
    return policy;
}

Built<SandboxPolicy> build_policy(const std::optional<model::RawFilesystem>& filesystem,
                                  const std::optional<model::RawNetwork>& network,
                                  const std::optional<model::RawLocalIpc>& local_ipc,
                                  std::string_view profile) {
    // The filesystem half is built first, so a profile with errors in both halves reports the
    // filesystem one.
    auto fs = HALVERN_TRY(build_filesystem(filesystem, profile));
    auto net = HALVERN_TRY(build_network(network, local_ipc, profile));
    // Each half was validated as it was built, and a sandbox policy's check is just the two.
    return SandboxPolicy{std::move(fs), std::move(net)};
}

}  // namespace halvern_config::build
