// The names of the frame records' enumerations and the capture of a launch record.
#include "halvern_macos/process/protocol/records.hpp"

namespace halvern_macos::process::protocol {

std::string_view stage_name(Stage stage) {
    switch (stage) {
        case Stage::Authentication:
            return "Authentication";
        case Stage::Protocol:
            return "Protocol";
        case Stage::ProcessStart:
            return "ProcessStart";
        case Stage::ProcessWait:
            return "ProcessWait";
        case Stage::CoalitionCleanup:
            return "CoalitionCleanup";
        case Stage::Deadline:
            return "Deadline";
    }
    return {};
}

std::expected<Launch, ProtocolError> Launch::capture(
    const ProcessCommand& command, std::optional<halvern_text::Duration> timeout) {
    Launch launch;
    // Nothing more is copied once the frame is known to be too large; the refusal still comes
    // after the checks that precede the encoding.
    FrameBudget budget;
    bool fits = budget.admit(command.program.size());
    for (const auto& [name, value] : command.environment) {
        if (!value) {
            return std::unexpected(ProtocolError::environment_removal());
        }
        fits = fits && budget.admit(name.size()) && budget.admit(value->size());
        if (fits) {
            launch.environment.emplace_back(name, *value);
        }
    }
    if (!command.working_directory) {
        return std::unexpected(ProtocolError::missing_directory());
    }
    for (const auto& argument : command.arguments) {
        fits = fits && budget.admit(argument.size());
    }
    if (!fits) {
        return std::unexpected(FrameBudget::refusal());
    }
    launch.directory = *command.working_directory;
    launch.executable = command.program;
    launch.arguments = command.arguments;
    launch.timeout = timeout;
    return launch;
}

}  // namespace halvern_macos::process::protocol
