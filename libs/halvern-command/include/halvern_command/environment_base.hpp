#pragma once

#include <cstdint>
#include <string_view>

namespace halvern_command::environment::model {

// How much of the caller's environment a command may inherit, ordered from broad to narrow so
// that "at least as narrow as" is a plain comparison of the values.
enum class EnvironmentBase : std::uint8_t {
    All = 0,
    Core = 1,
    None = 2,
};

// The variant name ("All", "Core", "None"): the form messages show.
std::string_view to_string(EnvironmentBase base);

// True when an input drawn with `supplied` stays within what `required` allows.
constexpr bool base_allows(EnvironmentBase required, EnvironmentBase supplied) {
    return static_cast<std::uint8_t>(supplied) >= static_cast<std::uint8_t>(required);
}

}  // namespace halvern_command::environment::model

namespace halvern_command::environment {
using model::EnvironmentBase;
}  // namespace halvern_command::environment
