#pragma once

#include <expected>

#include "halvern_command/environment.hpp"
#include "halvern_policy_compose/error.hpp"

namespace halvern_policy_compose::environment {

using halvern_command::environment::EnvironmentInput;
using halvern_command::environment::EnvironmentSpec;

// The requested and the ceiling environment of a composed sandbox. The ceiling is applied to
// what the request produced, and may change or remove a variable but never add one.
class EffectiveEnvironment {
  public:
    EffectiveEnvironment(EnvironmentSpec requested, EnvironmentSpec ceiling)
        : requested_(std::move(requested)), ceiling_(std::move(ceiling)) {}

    const EnvironmentSpec& requested() const { return requested_; }
    const EnvironmentSpec& ceiling() const { return ceiling_; }

    // Fails, discarding the input, when the input's base is broader than the narrower of the two
    // bases. The result keeps the input's base.
    std::expected<EnvironmentInput, CompositionError> apply_to(EnvironmentInput&& input) const;

    // Whether `spec` is the requested environment (spelling of names and patterns ignored).
    bool requested_matches(const EnvironmentSpec& spec) const { return spec == requested_; }

  private:
    EnvironmentSpec requested_;
    EnvironmentSpec ceiling_;
};

}  // namespace halvern_policy_compose::environment
