/*
 * Translates a sandbox policy and its runtime context into a permission request made of capability
 * texts that a grant can approve in full or in part. from_policy runs the filesystem and network
 * collectors over one SetBuilder, which holds back the first error until finish(), and then joins
 * the set with the caller's identity. from_policy_with_ceiling builds on that and adds what is
 * needed to narrow the plan later, while with_process_program rebuilds the request around one more
 * capability. The capability_text helpers fix the spelling that requests and grants must share.
 */
#include <halvern_json/sha256.hpp>

#include "halvern_core/preflight/capability_text.hpp"
#include "halvern_core/preflight/plan.hpp"
#include "halvern_permissions/canonical.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_text/quote.hpp"
#include "halvern_text/utf8.hpp"

namespace halvern::preflight {

namespace capability_text {

// Gives a rule whose selector resolves to no path a text of its own. The kinds that carry a path
// include it, so two selectors with different paths stay apart; the others are named by kind
// alone, as in PathSelector { kind: Tmpdir }.
std::string selector_debug_form(const halvern_policy::path::PathSelector& selector) {
    using halvern_policy::path::PathSelectorKind;
    std::string kind;
    switch (selector.kind()) {
        case PathSelectorKind::Absolute:
            kind = "Absolute(" + halvern_text::quote(selector.path()) + ")";
            break;
        case PathSelectorKind::WorkspaceRoot:
            kind = "WorkspaceRoot(" + halvern_text::quote(selector.path()) + ")";
            break;
        case PathSelectorKind::Root:
            kind = "Root";
            break;
        case PathSelectorKind::Minimal:
            kind = "Minimal";
            break;
        case PathSelectorKind::Tmpdir:
            kind = "Tmpdir";
            break;
        case PathSelectorKind::SlashTmp:
            kind = "SlashTmp";
            break;
    }
    return "PathSelector { kind: " + kind + " }";
}

std::string path_text(std::string_view path) {
    return halvern_text::lossy_utf8(path);
}

std::string unix_socket_text(std::string_view path) {
    return "unix:" + path_text(path);
}

// A socket endpoint gets the same text as an ordinary socket rule for that path, so both ask for
// one capability: /run/ipc.sock becomes unix:/run/ipc.sock either way.
std::string local_ipc_text(const halvern_policy::local_ipc::LocalIpcEndpoint& endpoint) {
    if (endpoint.is_windows_named_pipe()) {
        return "pipe:" + endpoint.pipe_text();
    }
    return unix_socket_text(endpoint.socket_path());
}

}  // namespace capability_text

namespace {

using halvern_permissions::FilesystemCapability;
using halvern_permissions::FilesystemOperation;
using halvern_permissions::NetworkCapability;
using halvern_permissions::PermissionError;
using halvern_permissions::PermissionSet;
using halvern_policy::filesystem::FilesystemMode;
using halvern_policy::network::DomainMode;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::RuleAccess;
using halvern_policy::network::UnixSocketMode;

// Collects capabilities in a fixed order; the first invalid text stops the collection. The set
// takes them all at the end, sorted once.
class SetBuilder {
  public:
    // Once error_ is set, further calls do nothing, so the collectors can add entries without
    // checking each result.
    void filesystem(FilesystemOperation operation, std::string path) {
        if (error_) {
            return;
        }
        auto capability = FilesystemCapability::create(operation, std::move(path));
        if (!capability) {
            error_ = capability.error();
            return;
        }
        filesystem_.push_back(std::move(*capability));
    }

    // A path of the runtime's context (a workspace root, the temporary directory, the minimal
    // path) may hold bytes that are not UTF-8. Its lossy text shows each such sequence as U+FFFD,
    // so two such paths would ask for one capability, and a grant approved for one would open
    // the other: the request names only paths that are their own text.
    void path(FilesystemOperation operation, std::string_view path) {
        // This check is needed although filesystem() makes it too: without it, a later path with
        // invalid bytes would replace the first error.
        if (error_) {
            return;
        }
        if (!halvern_text::is_valid_utf8(path)) {
            error_ = PermissionError::invalid_capability("filesystem path must be valid UTF-8");
            return;
        }
        filesystem(operation, capability_text::path_text(path));
    }

    void network(std::string endpoint) {
        if (error_) {
            return;
        }
        auto capability = NetworkCapability::create(std::move(endpoint));
        if (!capability) {
            error_ = capability.error();
            return;
        }
        network_.push_back(std::move(*capability));
    }

    // Callable only on an rvalue because it moves the collected entries out and leaves the builder
    // spent. After an error no partial set is returned.
    std::expected<PermissionSet, PermissionError> finish() && {
        if (error_) {
            return std::unexpected(std::move(*error_));
        }
        return PermissionSet()
            .with_filesystem_entries(std::move(filesystem_))
            .with_network_entries(std::move(network_));
    }

  private:
    // The same path collected from two rules sits here twice until finish() hands the entries
    // over.
    std::vector<FilesystemCapability> filesystem_;
    std::vector<NetworkCapability> network_;
    std::optional<PermissionError> error_;
};

// Requests one capability per resolved path, not per rule. A write rule on the workspace selector
// src with the roots /w1 and /w2 gives Write /w1/src and Write /w2/src, which a grant can approve
// separately.
void collect_filesystem(SetBuilder& builder, const SandboxPolicy& policy,
                        const PathResolutionContext& context) {
    using capability_text::operation_of;
    for (const auto& rule : policy.filesystem.rules) {
        const FilesystemOperation operation = operation_of(rule.access);
        if (rule.target.is_glob()) {
            // The pattern is not expanded; the prefix keeps its text apart from a plain path.
            builder.filesystem(operation, "glob:" + rule.target.glob().text());
        } else {
            const auto paths = rule.target.selector().resolve(context);
            if (paths.empty()) {
                // Without this entry a rule that matches nothing in this context would vanish from
                // the request. The loop below then has nothing to add.
                builder.filesystem(operation, "selector:" + capability_text::selector_debug_form(
                                                                rule.target.selector()));
            }
            for (const std::string& path : paths) {
                builder.path(operation, path);
            }
        }
        // Requested as Read even when the parent rule asks for Write. A subpath that resolves to
        // nothing adds no entry, unlike the rule's own target.
        for (const auto& subpath : rule.read_only_subpaths) {
            for (const std::string& path : subpath.resolve(context)) {
                builder.path(FilesystemOperation::Read, path);
            }
        }
    }
    // Reading and writing are approved separately, so the marker is requested once for each.
    if (policy.filesystem.mode == FilesystemMode::Unrestricted) {
        const std::string marker(capability_text::unrestricted_filesystem);
        builder.filesystem(FilesystemOperation::Read, marker);
        builder.filesystem(FilesystemOperation::Write, marker);
    }
    // These roots come from the context, not from a policy rule, and have their own operation:
    // approving Write on a path does not approve mapping code from it.
    for (const std::string& root : context.executable_roots().paths()) {
        builder.path(FilesystemOperation::MapExecutable, root);
    }
}

// Only Allow rules are requested. A Deny rule opens nothing, so there is nothing in it to approve.
void collect_network(SetBuilder& builder, const SandboxPolicy& policy) {
    const auto& network = policy.network;
    for (const auto& rule : network.domain_rules()) {
        if (rule.access == RuleAccess::Allow) {
            builder.network(rule.pattern);
        }
    }
    for (const auto& rule : network.unix_socket_rules()) {
        if (rule.access == RuleAccess::Allow) {
            builder.network(capability_text::unix_socket_text(rule.path));
        }
    }
    for (const auto& rule : network.local_ipc_rules()) {
        if (rule.access == RuleAccess::Allow) {
            builder.network(capability_text::local_ipc_text(rule.endpoint));
        }
    }
    // The marker asks for domains beyond the listed ones. With a restricted domain mode the allow
    // rules above are the whole request for domains.
    if (network.mode == NetworkMode::Enabled && network.domain_mode == DomainMode::Enabled) {
        builder.network(std::string(capability_text::network_enabled));
    }
    // Tested apart from the domains: an enabled network with restricted domains and open sockets
    // asks for this marker and not for the one above.
    if (network.mode == NetworkMode::Enabled &&
        network.unix_socket_mode == UnixSocketMode::Enabled) {
        builder.network(std::string(capability_text::unix_enabled));
    }
    if (network.local_network_access) {
        builder.network(std::string(capability_text::network_local));
    }
}

std::expected<PermissionRequest, PreflightError> build_request(
    std::string tool_id, std::string tool_version, std::string manifest_digest,
    std::string config_digest, PlatformId platform, std::string architecture,
    PermissionSet capabilities) {
    return HALVERN_TRY(
        PermissionRequest::create(std::move(tool_id), std::move(tool_version),
                                  std::move(manifest_digest), std::move(config_digest), platform,
                                  std::move(architecture), std::move(capabilities)),
        PreflightError::invalid_request);
}

}  // namespace

// Consumes effective and identity. A bad capability is reported before a bad identity, because the
// request is built only after the collection succeeded; among capabilities, filesystem errors come
// before network errors.
std::expected<PreflightPlan, PreflightError> PreflightPlan::from_policy(
    const SandboxPolicy& policy, const PathResolutionContext& context, EffectiveSandbox&& effective,
    PreflightIdentity&& identity) {
    SetBuilder builder;
    collect_filesystem(builder, policy, context);
    collect_network(builder, policy);
    PermissionSet capabilities =
        HALVERN_TRY(std::move(builder).finish(), PreflightError::invalid_request);
    PermissionRequest request = HALVERN_TRY(build_request(
        std::move(identity.tool_id), std::move(identity.tool_version),
        std::move(identity.manifest_digest), std::move(identity.config_digest), identity.platform,
        std::move(identity.architecture), std::move(capabilities)));
    return PreflightPlan{std::move(request), std::move(effective), std::nullopt};
}

std::expected<PreflightPlan, PreflightError> PreflightPlan::from_policy_with_ceiling(
    const SandboxPolicy& policy, const PathResolutionContext& context,
    const EffectiveSandbox& effective, const EnvironmentSpec& environment,
    const PolicyCeiling& ceiling, PreflightIdentity&& identity) {
    // from_policy consumes its sandbox, so it gets a copy; the caller's original is still read
    // below for its workspace roots.
    EffectiveSandbox sandbox = effective;
    PreflightPlan plan =
        HALVERN_TRY(from_policy(policy, context, std::move(sandbox), std::move(identity)));
    plan.narrowing = NarrowingInputs{policy, context, environment, ceiling,
                                     effective.requested_workspace_roots()};
    return plan;
}

std::expected<PreflightPlan, PreflightError> PreflightPlan::with_process_program(
    PreflightPlan&& plan, std::string program) {
    auto capability =
        HALVERN_TRY(halvern_permissions::ProcessCapability::create(std::move(program)),
                    PreflightError::invalid_request);
    // old refers to the request that is replaced below. Its values are copied into the new request
    // first, and the assignment happens only once that request has been accepted.
    const PermissionRequest& old = plan.request;
    PermissionSet capabilities = old.capabilities();
    capabilities = std::move(capabilities).with_child_process(std::move(capability));
    plan.request = HALVERN_TRY(
        build_request(old.tool_id(), old.tool_version(), old.manifest_digest(), old.config_digest(),
                      old.platform(), old.architecture(), std::move(capabilities)));
    return std::move(plan);
}

std::string sha256_digest(std::string_view bytes) {
    return halvern_permissions::digest_hex(halvern_json::sha256(bytes));
}

}  // namespace halvern::preflight
