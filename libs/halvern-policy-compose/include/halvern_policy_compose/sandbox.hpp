#pragma once

#include <expected>
#include <optional>

#include "halvern_policy/context.hpp"
#include "halvern_policy_compose/context.hpp"
#include "halvern_policy_compose/environment.hpp"
#include "halvern_policy_compose/error.hpp"
#include "halvern_policy_compose/filesystem.hpp"
#include "halvern_policy_compose/network.hpp"
#include "halvern_policy_compose/roots.hpp"

namespace halvern_policy_compose::model::types {

struct CompositionRequest;

// The composed form of a requested policy under a ceiling: both normalised sides of every
// boundary, answering every question with the meet of the two. Immutable once composed, so it
// may be read from several threads; a copy is deep but keeps the identity, so a path context
// made for either copy is accepted by both.
class EffectiveSandbox {
  public:
    const filesystem::EffectiveFilesystemPolicy& filesystem() const { return filesystem_; }
    const network::EffectiveNetworkPolicy& network() const { return network_; }
    const std::optional<WorkspaceRoots>& requested_workspace_roots() const {
        return requested_workspace_roots_;
    }
    const std::optional<WorkspaceRoots>& ceiling_workspace_roots() const {
        return ceiling_workspace_roots_;
    }
    const environment::EffectiveEnvironment& environment() const { return environment_; }

    // The runtime paths re-checked and bound to this sandbox. Workspace roots come from the
    // composed request when it named any (even none), else from the runtime; those outside the
    // ceiling's roots are dropped without error.
    std::expected<context::EffectivePathContext, CompositionError> path_context(
        const halvern_policy::PathResolutionContext& runtime) const;

  private:
    friend std::expected<EffectiveSandbox, CompositionError> compose_sandbox(
        CompositionRequest&& request);

    EffectiveSandbox(filesystem::EffectiveFilesystemPolicy filesystem,
                     network::EffectiveNetworkPolicy network,
                     std::optional<WorkspaceRoots> requested_workspace_roots,
                     std::optional<WorkspaceRoots> ceiling_workspace_roots,
                     environment::EffectiveEnvironment environment)
        : filesystem_(std::move(filesystem)),
          network_(std::move(network)),
          requested_workspace_roots_(std::move(requested_workspace_roots)),
          ceiling_workspace_roots_(std::move(ceiling_workspace_roots)),
          environment_(std::move(environment)) {}

    filesystem::EffectiveFilesystemPolicy filesystem_;
    network::EffectiveNetworkPolicy network_;
    std::optional<WorkspaceRoots> requested_workspace_roots_;
    std::optional<WorkspaceRoots> ceiling_workspace_roots_;
    environment::EffectiveEnvironment environment_;
};

}  // namespace halvern_policy_compose::model::types

namespace halvern_policy_compose {
using context::ContextIdentity;
using context::EffectivePathContext;
using environment::EffectiveEnvironment;
using filesystem::AccessDecision;
using filesystem::EffectiveFilesystemPolicy;
using filesystem::FilesystemLowering;
using filesystem::FilesystemMode;
using filesystem::FilesystemRequirements;
using model::types::EffectiveSandbox;
using network::EffectiveNetworkPolicy;
using network::NetworkDecision;
using network::NetworkRequirements;
}  // namespace halvern_policy_compose
