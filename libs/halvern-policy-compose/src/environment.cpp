/*
 * Applies a sandbox's two environment specs to one input: the requested spec first, then the
 * ceiling over its result. The input is refused up front if its base is broader than the narrower
 * of the two specs' bases. Names that appear only once the ceiling has run are dropped, so the
 * ceiling can remove or change variables but cannot add any.
 */
#include "halvern_policy_compose/environment.hpp"

#include <algorithm>
#include <unordered_set>

#include "halvern_sys/try.hpp"

namespace halvern_policy_compose::environment {

namespace {

using halvern_command::environment::EnvironmentBase;
using halvern_command::environment::EnvironmentNameKey;
using halvern_command::environment::model::base_allows;
using halvern_command::environment::model::EnvironmentNameKeyHash;
using halvern_command::error::CommandError;

// Relies on the enumerators of EnvironmentBase being ordered from broad to narrow, so the greater
// value is the stricter one. Reordering them would reverse this choice.
EnvironmentBase narrower(EnvironmentBase a, EnvironmentBase b) {
    return std::max(a, b);
}

// The inner applications cannot fail once the effective base check has passed; should one
// still fail, it is reported in this module's terms rather than lost.
CompositionError from_command_error(CommandError error) {
    if (error.kind() == CommandError::Kind::EnvironmentBaseTooPermissive) {
        return CompositionError::environment_base_too_permissive(error.required(),
                                                                 error.supplied());
    }
    return CompositionError::environment_application(std::move(error));
}

}  // namespace

std::expected<EnvironmentInput, CompositionError> EffectiveEnvironment::apply_to(
    EnvironmentInput&& input) const {
    const EnvironmentBase effective = narrower(requested_.base, ceiling_.base);
    if (!base_allows(effective, input.base)) {
        // Copied before the move below, because the error needs the base after input has been
        // given up.
        const EnvironmentBase supplied = input.base;
        // Takes the rvalue over on this path too, so the caller's input is consumed on refusal as
        // it is on success.
        EnvironmentInput discarded = std::move(input);
        return std::unexpected(
            CompositionError::environment_base_too_permissive(effective, supplied));
    }

    EnvironmentInput requested =
        HALVERN_TRY(requested_.apply_to(std::move(input)), from_command_error);
    // Names are recorded before requested is moved into the ceiling's step, after which its
    // variables can no longer be read.
    std::unordered_set<EnvironmentNameKey, EnvironmentNameKeyHash> granted;
    for (const auto& entry : requested.variables) {
        granted.insert(EnvironmentNameKey(entry.first));
    }

    EnvironmentInput bounded =
        HALVERN_TRY(ceiling_.apply_to(std::move(requested)), from_command_error);
    // If the requested step leaves PATH and the ceiling returns PATH and HOME, HOME is erased and
    // PATH keeps the value the ceiling returned. Both sides of the lookup go through
    // EnvironmentNameKey, so they compare names by the same rule.
    std::erase_if(bounded.variables, [&](const auto& entry) {
        return !granted.contains(EnvironmentNameKey(entry.first));
    });
    return bounded;
}

}  // namespace halvern_policy_compose::environment
