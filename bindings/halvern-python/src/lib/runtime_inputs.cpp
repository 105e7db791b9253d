/*
 * Composes a resolved profile with the runtime paths of one call into the inputs a runtime needs.
 * The workspace roots are resolved first, against the current directory, and the same resolved
 * list then goes into the path context, the ceiling and the request, so that the three agree on
 * it. Each step returns an expected value, and the first failure ends the work with its message.
 * No state is kept between calls.
 */
#include "runtime_inputs.hpp"

#include <fmt/format.h>

#include <halvern_path/lexical.hpp>
#include <halvern_sys/try.hpp>
#include <halvern_text/quote.hpp>
#include <vector>

#include "message_of.hpp"

namespace halvern_python {

namespace {

using halvern_policy::PathResolutionContext;
using halvern_policy::PolicyError;

// Gives one path for each root, in the same order and with duplicates kept. The first root that
// fails ends the loop, and its quoted text goes into the message so that the user can find it in
// the profile.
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

// Each `with_` step consumes the context and gives back either the extended one or an error. The
// result is therefore checked before the next step dereferences it.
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
    // These fields are assigned directly instead of through a `with_` step, so the validation is
    // called here. The current directory arrives unchecked and may be ".".
    context->current_directory =
        HALVERN_TRY(halvern_policy::validated_absolute(paths.current_directory));
    context->tmpdir = HALVERN_TRY(halvern_policy::validated_absolute(paths.temporary_directory));
    context->slash_tmp = HALVERN_TRY(halvern_policy::validated_absolute("/tmp"));
    // These are the roots already resolved by the caller, not the raw ones in `profile`.
    for (const std::string& root : workspace_roots) {
        context = std::move(*context).with_workspace_root(root);
        if (!context) {
            return context;
        }
    }
    // Executable roots are passed on as the profile holds them; unlike workspace roots they are
    // not resolved against the current directory.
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
    const auto roots =
        HALVERN_TRY(resolve_workspace_roots(profile.workspace_roots, paths.current_directory));
    auto context = HALVERN_TRY(path_context(profile, paths, roots), message_of);
    // A profile without a command gets a default-constructed environment, which then serves as
    // both the request and the limit.
    halvern_command::environment::EnvironmentSpec environment =
        profile.command ? profile.command->environment
                        : halvern_command::environment::EnvironmentSpec();

    // The profile is both what is asked for and the limit.
    halvern_policy_compose::PolicyCeiling ceiling{profile.policy, std::nullopt, environment,
                                                  std::nullopt};
    // The ceiling takes its roots before the request is built from it below; in the other order
    // the request would be given a ceiling without them.
    if (!roots.empty()) {
        ceiling = HALVERN_TRY(
            halvern_policy_compose::PolicyCeiling::with_workspace_roots(std::move(ceiling), roots),
            message_of);
    }
    // `environment` and `ceiling` are passed without a move because both are still needed for the
    // result.
    halvern_policy_compose::CompositionRequest request{profile.policy, environment, ceiling};
    if (!roots.empty()) {
        request = HALVERN_TRY(halvern_policy_compose::CompositionRequest::with_workspace_roots(
                                  std::move(request), roots),
                              message_of);
    }
    auto effective =
        HALVERN_TRY(halvern_policy_compose::compose::compose(std::move(request)), message_of);
    return RuntimeInputs{std::move(context), std::move(effective), std::move(environment),
                         std::move(ceiling)};
}

}  // namespace halvern_python
