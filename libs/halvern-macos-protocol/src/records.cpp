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
    for (const auto& [name, value] : command.environment) {
        if (!value) {
            return std::unexpected(ProtocolError::environment_removal());
        }
        launch.environment.emplace_back(name, *value);
    }
    if (!command.working_directory) {
        return std::unexpected(ProtocolError::missing_directory());
    }
    launch.directory = *command.working_directory;
    launch.executable = command.program;
    launch.arguments = command.arguments;
    launch.timeout = timeout;
    return launch;
}

}  // namespace halvern_macos::process::protocol
