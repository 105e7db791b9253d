#include "runtime_inputs.hpp"

#include <fmt/format.h>

#include <halvern_path/lexical.hpp>
#include <halvern_text/quote.hpp>
#include <vector>

namespace halvern_python {

namespace {

using halvern_policy::PathResolutionContext;
using halvern_policy::PolicyError;

std::expected<std::vector<std::string>, std::string> resolve_workspace_roots(
    const std::vector<std::string>& roots, const std::string& current_directory) {
    std::vector<std::string> resolved;
    resolved.reserve(roots.size());
    for (const std::string& root : roots) {
        auto path = halvern_path::resolve_lexical_path(current_directory, root);
        if (!path) {
            return std::unexpected(fmt::format("invalid workspace root {}: {}",
                                               halvern_text::quote(root), path.error().message()));
        }
        resolved.push_back(std::move(*path));
    }
    return resolved;
}

std::expected<PathResolutionContext, PolicyError> path_context(
    const halvern_config::ResolvedProfile& profile, const RuntimePaths& paths,
    const std::vector<std::string>& workspace_roots) {
    auto context = PathResolutionContext().with_root("/");
    if (!context) {
        return context;
    }
    context = std::move(*context).with_minimal_path(paths.minimal_path.value_or("/usr"));
    if (!context) {
        return context;
    }
    auto current = halvern_policy::validated_absolute(paths.current_directory);
    if (!current) {
        return std::unexpected(std::move(current.error()));
    }
    context->current_directory = std::move(*current);
    auto temporary = halvern_policy::validated_absolute(paths.temporary_directory);
    if (!temporary) {
        return std::unexpected(std::move(temporary.error()));
    }
    context->tmpdir = std::move(*temporary);
    auto slash_tmp = halvern_policy::validated_absolute("/tmp");
    if (!slash_tmp) {
        return std::unexpected(std::move(slash_tmp.error()));
    }
    context->slash_tmp = std::move(*slash_tmp);
    for (const std::string& root : workspace_roots) {
        context = std::move(*context).with_workspace_root(root);
        if (!context) {
            return context;
        }
    }
    for (const std::string& root : profile.executable_roots) {
        context = std::move(*context).with_executable_root(root);
        if (!context) {
            return context;
        }
    }
    return context;
}

}  // namespace

std::expected<RuntimeInputs, std::string> runtime_inputs_with_ceiling(
    const halvern_config::ResolvedProfile& profile, const RuntimePaths& paths) {
    auto roots = resolve_workspace_roots(profile.workspace_roots, paths.current_directory);
    if (!roots) {
        return std::unexpected(std::move(roots.error()));
    }
    auto context = path_context(profile, paths, *roots);
    if (!context) {
        return std::unexpected(context.error().message());
    }
    halvern_command::environment::EnvironmentSpec environment =
        profile.command ? profile.command->environment
                        : halvern_command::environment::EnvironmentSpec();

    // The profile is both what is asked for and the limit.
    halvern_policy_compose::PolicyCeiling ceiling{profile.policy, std::nullopt, environment,
                                                  std::nullopt};
    if (!roots->empty()) {
        auto bounded =
            halvern_policy_compose::PolicyCeiling::with_workspace_roots(std::move(ceiling), *roots);
        if (!bounded) {
            return std::unexpected(bounded.error().message());
        }
        ceiling = std::move(*bounded);
    }
    halvern_policy_compose::CompositionRequest request{profile.policy, environment, ceiling};
    if (!roots->empty()) {
        auto bounded = halvern_policy_compose::CompositionRequest::with_workspace_roots(
            std::move(request), *roots);
        if (!bounded) {
            return std::unexpected(bounded.error().message());
        }
        request = std::move(*bounded);
    }
    auto effective = halvern_policy_compose::compose::compose(std::move(request));
    if (!effective) {
        return std::unexpected(effective.error().message());
    }
    return RuntimeInputs{std::move(*context), std::move(*effective), std::move(environment),
                         std::move(ceiling)};
}

}  // namespace halvern_python
