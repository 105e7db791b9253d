#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_command/error.hpp"

namespace halvern_command::command {

// True when some byte is 0.
bool contains_nul(std::string_view bytes);

// Empty, then NUL: a program that is only a NUL byte reports the NUL.
std::expected<void, error::CommandError> validate_program(std::string_view program);
std::expected<void, error::CommandError> validate_argument(std::string_view argument);

// The program (a name or a path, not resolved here) and its arguments, as operating-system byte
// strings. The checks hold for the value's whole life, so the parts are read-only.
class CommandSpec {
  public:
    static std::expected<CommandSpec, error::CommandError> create(std::string program);

    // Appends the arguments in order. All or nothing: when one holds a NUL the value is discarded
    // with every argument of this call.
    static std::expected<CommandSpec, error::CommandError> with_args(CommandSpec&& spec,
                                                                     std::vector<std::string> args);

    const std::string& program() const { return program_; }
    const std::vector<std::string>& args() const { return args_; }

    bool operator==(const CommandSpec&) const = default;

  private:
    explicit CommandSpec(std::string program) : program_(std::move(program)) {}

    std::string program_;
    std::vector<std::string> args_;
};

}  // namespace halvern_command::command
