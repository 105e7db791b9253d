#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "halvern_command/environment_base.hpp"
#include "halvern_command/environment_pattern.hpp"
#include "halvern_command/error.hpp"
#include "halvern_command/name_key.hpp"

namespace halvern_command::environment::model {

enum class EnvironmentFilterAction : std::uint8_t {
    Include = 0,
    Exclude = 1,
};

// Sets a variable to a value, or removes it.
class EnvironmentOverride {
  public:
    enum class Kind : std::uint8_t { Set, Remove };

    static EnvironmentOverride set(std::string value) {
        return EnvironmentOverride(Kind::Set, std::move(value));
    }
    static EnvironmentOverride remove() { return EnvironmentOverride(Kind::Remove, {}); }

    Kind kind() const { return kind_; }
    // The value of a Set override; empty for Remove.
    const std::string& value() const { return value_; }

    bool operator==(const EnvironmentOverride&) const = default;

  private:
    EnvironmentOverride(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}

    Kind kind_;
    std::string value_;
};

// For every stored name, its key and the spelling it is stored under.
using EnvironmentNameTable =
    std::unordered_map<EnvironmentNameKey, std::string, EnvironmentNameKeyHash>;

// Variables ordered by the unsigned bytes of their names, and the base they were drawn from.
struct EnvironmentInput {
    std::map<std::string, std::string> variables;
    EnvironmentBase base = EnvironmentBase::All;
};

// Which environment a command receives. The maps are public because configuration fills them;
// `add_override` and `add_filter` keep the invariants (one override per key, `override_names`
// exactly mirroring `overrides`, one filter per pattern).
class EnvironmentSpec {
  public:
    // The default is the core environment, as a launch without a profile command uses.
    EnvironmentSpec() = default;

    static EnvironmentSpec inherit_all() { return EnvironmentSpec(EnvironmentBase::All); }
    static EnvironmentSpec inherit_core() { return EnvironmentSpec(EnvironmentBase::Core); }
    static EnvironmentSpec empty() { return EnvironmentSpec(EnvironmentBase::None); }

    // A later override replaces an earlier one of the same name in any spelling, and its
    // spelling wins. Names and values are not checked here (validate_name is the caller's).
    void add_override(std::string name, EnvironmentOverride value);
    // A later filter replaces an earlier equal pattern, spelling included.
    void add_filter(EnvironmentPattern pattern, EnvironmentFilterAction action);

    // Base check, case-insensitive copy, exclusion, overrides, inclusion; the result keeps the
    // input's base. Fails only at the base check, before anything else is done.
    std::expected<EnvironmentInput, error::CommandError> apply_to(EnvironmentInput&& input) const;

    // Equal bases, equal filters in order (patterns by folded text), and overrides equal by key
    // and content: the spelling of names and patterns is ignored.
    bool operator==(const EnvironmentSpec& other) const;

    EnvironmentNameTable override_names;
    std::map<std::string, EnvironmentOverride> overrides;
    std::map<EnvironmentPattern, EnvironmentFilterAction> filters;
    EnvironmentBase base = EnvironmentBase::Core;

  private:
    explicit EnvironmentSpec(EnvironmentBase initial_base) : base(initial_base) {}
};

}  // namespace halvern_command::environment::model

namespace halvern_command::environment {

using model::CaseFoldedText;
using model::EnvironmentFilterAction;
using model::EnvironmentInput;
using model::EnvironmentNameKey;
using model::EnvironmentNameTable;
using model::EnvironmentOverride;
using model::EnvironmentPattern;
using model::EnvironmentSpec;

// Checks in order: empty, NUL, "=".
std::expected<void, error::CommandError> validate_name(std::string_view name);

// Forgets `name` in any spelling: removes its key from `names` and, when the key was there, the
// spelling it was stored under from `ordered`. No other entry is touched.
template <class Value>
void remove_environment_name(std::map<std::string, Value>& ordered, EnvironmentNameTable& names,
                             std::string_view name) {
    const auto found = names.find(EnvironmentNameKey(name));
    if (found == names.end()) {
        return;
    }
    ordered.erase(found->second);
    names.erase(found);
}

}  // namespace halvern_command::environment
