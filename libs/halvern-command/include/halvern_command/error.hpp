#pragma once

#include <cstdint>
#include <string>

#include "halvern_command/environment_base.hpp"

namespace halvern_command::error {

using environment::model::EnvironmentBase;

// The one error of the command and environment model. The kinds keep their order, since the
// table of names and messages is indexed by it; callers above wrap this error and hosts may
// match on the texts.
class CommandError {
  public:
    enum class Kind : std::uint8_t {
        EmptyProgram,
        ProgramContainsNul,
        ArgumentContainsNul,
        EmptyWorkingDirectory,
        WorkingDirectoryContainsNul,
        WorkingDirectoryParentTraversal,
        EmptyEnvironmentName,
        EnvironmentNameContainsEquals,
        EnvironmentNameContainsNul,
        EnvironmentValueContainsNul,
        EmptyEnvironmentPattern,
        EnvironmentPatternContainsNul,
        EnvironmentPatternContainsEquals,
        EnvironmentBaseTooPermissive,
    };

    // For every kind without fields. The two kinds with fields have their own factories, so a
    // value of those kinds always carries them.
    static CommandError of(Kind kind);
    static CommandError working_directory_parent_traversal(std::string path);
    static CommandError environment_base_too_permissive(EnvironmentBase required,
                                                        EnvironmentBase supplied);

    Kind kind() const { return kind_; }
    // The working directory of WorkingDirectoryParentTraversal; empty for other kinds.
    const std::string& path() const { return path_; }
    // The bases of EnvironmentBaseTooPermissive.
    EnvironmentBase required() const { return required_; }
    EnvironmentBase supplied() const { return supplied_; }

    // The display text.
    std::string message() const;
    // The variant name, with the named fields of the two kinds that have them.
    std::string debug_string() const;

    bool operator==(const CommandError&) const = default;

  private:
    explicit CommandError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string path_;
    EnvironmentBase required_ = EnvironmentBase::All;
    EnvironmentBase supplied_ = EnvironmentBase::All;
};

}  // namespace halvern_command::error
