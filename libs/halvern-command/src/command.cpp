/*
 * Builds command values from byte strings that pass the checks first. The private constructor
 * checks nothing itself, so the two factories are the gate: one admits the program, the other
 * admits arguments onto an existing value, which it takes over and hands back.
 */
#include "halvern_command/command.hpp"

#include "halvern_sys/try.hpp"

namespace halvern_command::command {

using error::CommandError;

bool contains_nul(std::string_view bytes) {
    return bytes.find('\0') != std::string_view::npos;
}

std::expected<void, CommandError> validate_program(std::string_view program) {
    if (program.empty()) {
        return std::unexpected(CommandError::of(CommandError::Kind::EmptyProgram));
    }
    if (contains_nul(program)) {
        return std::unexpected(CommandError::of(CommandError::Kind::ProgramContainsNul));
    }
    return {};
}

std::expected<void, CommandError> validate_argument(std::string_view argument) {
    if (contains_nul(argument)) {
        return std::unexpected(CommandError::of(CommandError::Kind::ArgumentContainsNul));
    }
    return {};
}

std::expected<CommandSpec, CommandError> CommandSpec::create(std::string program) {
    // Runs while the string is still intact; the move below would leave nothing reliable to check.
    HALVERN_TRY(validate_program(program));
    return CommandSpec(std::move(program));
}

std::expected<CommandSpec, CommandError> CommandSpec::with_args(CommandSpec&& spec,
                                                                std::vector<std::string> args) {
    // Check every argument before touching the value, so a failure leaves nothing half-appended.
    for (const std::string& argument : args) {
        if (auto valid = validate_argument(argument); !valid) {
            // The caller's value is emptied on failure too, so it must not be used after either
            // outcome.
            CommandSpec discarded = std::move(spec);
            return std::unexpected(std::move(valid.error()));
        }
    }
    CommandSpec extended = std::move(spec);
    // Appends after arguments from earlier calls; an empty list changes nothing.
    extended.args_.insert(extended.args_.end(), std::make_move_iterator(args.begin()),
                          std::make_move_iterator(args.end()));
    return extended;
}

}  // namespace halvern_command::command
