/*
 * Rebuilds a runtime path context so that it suits one composed sandbox. Paths are copied over
 * group by group through checking steps, and workspace roots are first replaced by the requested
 * ones, if present, and then cut down to the ceiling. The finished context is stamped with the
 * filesystem policy's identity, which later queries compare.
 */
#include "halvern_policy_compose/sandbox.hpp"

#include <algorithm>

#include "halvern_path/lexical.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_policy_compose::model::types {

namespace {

using halvern_policy::PathResolutionContext;
using halvern_policy::PolicyError;
using Builder =
    std::expected<PathResolutionContext, PolicyError> (PathResolutionContext::*)(std::string) &&;

// Runs one builder of the context over every path, in order; the first error ends it.
std::expected<void, PolicyError> add_each(PathResolutionContext& context,
                                          const std::vector<std::string>& paths, Builder builder) {
    for (const std::string& path : paths) {
        // The builder is rvalue-qualified, so it is called on the moved context and its result is
        // assigned back. After an error the context should not be used again; path_context()
        // returns at once.
        context = HALVERN_TRY((std::move(context).*builder)(path));
    }
    return {};
}

// An absent path is valid and stays absent; only a path that is present has to pass the absolute
// check.
std::expected<std::optional<std::string>, PolicyError> checked_optional(
    const std::optional<std::string>& path) {
    if (!path) {
        return std::nullopt;
    }
    return halvern_policy::validated_absolute(*path);
}

}  // namespace

std::expected<context::EffectivePathContext, CompositionError> EffectiveSandbox::path_context(
    const PathResolutionContext& runtime) const {
    const auto invalid = [](PolicyError error) {
        return std::unexpected(CompositionError::invalid_path_context(std::move(error)));
    };
    // Starts empty instead of copying runtime, so a path gets in only through one of the steps
    // below.
    PathResolutionContext bound;
    if (auto added = add_each(bound, runtime.roots().paths(), &PathResolutionContext::with_root);
        !added) {
        return invalid(std::move(added.error()));
    }

    // A requested list replaces the runtime's roots even when it is empty; the runtime's are used
    // only when no list was requested.
    std::vector<std::string> workspace_roots = requested_workspace_roots_
                                                   ? *requested_workspace_roots_
                                                   : runtime.workspace_roots().paths();
    // Runtime roots were not compared with the ceiling at composition, so those outside it are
    // dropped here without an error. With a ceiling of "/w", the roots "/w/a" and "/x" become just
    // "/w/a"; an empty ceiling list drops them all.
    if (ceiling_workspace_roots_) {
        std::erase_if(workspace_roots, [&](const std::string& candidate) {
            return std::none_of(ceiling_workspace_roots_->begin(), ceiling_workspace_roots_->end(),
                                [&](const std::string& bound_root) {
                                    return halvern_path::is_within(candidate, bound_root);
                                });
        });
    }
    // Holds pointers into workspace_roots and runtime, so it must be built after the filtering
    // above and used while both are alive.
    const std::pair<const std::vector<std::string>*, Builder> lists[] = {
        {&workspace_roots, &PathResolutionContext::with_workspace_root},
        {&runtime.minimal_paths().paths(), &PathResolutionContext::with_minimal_path},
        {&runtime.executable_roots().paths(), &PathResolutionContext::with_executable_root},
    };
    for (const auto& [paths, builder] : lists) {
        if (auto added = add_each(bound, *paths, builder); !added) {
            return invalid(std::move(added.error()));
        }
    }

    const std::pair<const std::optional<std::string>*, std::optional<std::string>*> singles[] = {
        {&runtime.tmpdir, &bound.tmpdir},
        {&runtime.slash_tmp, &bound.slash_tmp},
        {&runtime.current_directory, &bound.current_directory},
    };
    // Each target points into bound, so it has to be filled before bound is moved into the result.
    for (const auto& [source, target] : singles) {
        auto checked = checked_optional(*source);
        if (!checked) {
            return invalid(std::move(checked.error()));
        }
        *target = std::move(*checked);
    }
    // Ties the context to this sandbox: a filesystem policy with another identity answers it with
    // PathContextMismatch.
    return context::EffectivePathContext(std::move(bound), filesystem_.identity());
}

}  // namespace halvern_policy_compose::model::types
