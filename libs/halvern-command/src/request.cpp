/*
 * Builds up a command request step by step: each function takes the request by rvalue, changes one
 * part and returns it, so calls can be chained. Only the directory step can refuse its input.
 */
#include "halvern_command/request.hpp"

#include "halvern_path/lexical.hpp"

namespace halvern_command::request {

using error::CommandError;

std::expected<CommandRequest, CommandError> CommandRequest::with_working_directory(
    CommandRequest&& request, std::string path) {
    // The request is moved out before the checks, so the caller loses it even when the path is
    // refused.
    CommandRequest extended = std::move(request);
    if (path.empty()) {
        return std::unexpected(CommandError::of(CommandError::Kind::EmptyWorkingDirectory));
    }
    // NUL comes before traversal, so a path with both faults reports the NUL.
    if (command::contains_nul(path)) {
        return std::unexpected(CommandError::of(CommandError::Kind::WorkingDirectoryContainsNul));
    }
    if (halvern_path::contains_parent_traversal(path)) {
        return std::unexpected(CommandError::working_directory_parent_traversal(std::move(path)));
    }
    extended.working_directory = std::move(path);
    return extended;
}

CommandRequest CommandRequest::with_environment(CommandRequest&& request,
                                                environment::EnvironmentSpec environment) {
    CommandRequest extended = std::move(request);
    extended.environment = std::move(environment);
    return extended;
}

}  // namespace halvern_command::request
