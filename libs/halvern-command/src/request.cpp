#include "halvern_command/request.hpp"

#include <string_view>

namespace halvern_command::request {

using error::CommandError;

namespace {

// A ".." component of a host path: a piece between "/" separators that is exactly "..".
bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

std::expected<CommandRequest, CommandError> CommandRequest::with_working_directory(
    CommandRequest&& request, std::string path) {
    CommandRequest extended = std::move(request);
    if (path.empty()) {
        return std::unexpected(CommandError::of(CommandError::Kind::EmptyWorkingDirectory));
    }
    if (command::contains_nul(path)) {
        return std::unexpected(CommandError::of(CommandError::Kind::WorkingDirectoryContainsNul));
    }
    if (has_parent_component(path)) {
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
