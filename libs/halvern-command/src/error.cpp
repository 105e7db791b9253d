#include "halvern_command/error.hpp"

#include <fmt/format.h>

#include <array>
#include <cassert>
#include <string_view>

#include "halvern_text/quote.hpp"
#include "halvern_text/utf8.hpp"

namespace halvern_command {

namespace environment::model {

std::string_view to_string(EnvironmentBase base) {
    switch (base) {
        case EnvironmentBase::All:
            return "All";
        case EnvironmentBase::Core:
            return "Core";
        case EnvironmentBase::None:
            return "None";
    }
    return "None";
}

}  // namespace environment::model

namespace error {

namespace {

struct KindText {
    std::string_view name;
    std::string_view message;  // the fixed text; the two kinds with fields are formatted apart
};

constexpr std::array<KindText, 14> kKindTexts{{
    {"EmptyProgram", "command program must not be empty"},
    {"ProgramContainsNul", "command program must not contain a NUL character"},
    {"ArgumentContainsNul", "command argument must not contain a NUL character"},
    {"EmptyWorkingDirectory", "working directory must not be empty"},
    {"WorkingDirectoryContainsNul", "working directory must not contain a NUL character"},
    {"WorkingDirectoryParentTraversal", ""},
    {"EmptyEnvironmentName", "environment variable name must not be empty"},
    {"EnvironmentNameContainsEquals", "environment variable name must not contain '='"},
    {"EnvironmentNameContainsNul", "environment variable name must not contain a NUL character"},
    {"EnvironmentValueContainsNul", "environment variable value must not contain a NUL character"},
    {"EmptyEnvironmentPattern", "environment variable pattern must not be empty"},
    {"EnvironmentPatternContainsNul",
     "environment variable pattern must not contain a NUL character"},
    {"EnvironmentPatternContainsEquals", "environment variable pattern must not contain '='"},
    {"EnvironmentBaseTooPermissive", ""},
}};

const KindText& texts_of(CommandError::Kind kind) {
    return kKindTexts[static_cast<std::size_t>(kind)];
}

}  // namespace

CommandError CommandError::of(Kind kind) {
    assert(kind != Kind::WorkingDirectoryParentTraversal &&
           kind != Kind::EnvironmentBaseTooPermissive);
    return CommandError(kind);
}

CommandError CommandError::working_directory_parent_traversal(std::string path) {
    CommandError error(Kind::WorkingDirectoryParentTraversal);
    error.path_ = std::move(path);
    return error;
}

CommandError CommandError::environment_base_too_permissive(EnvironmentBase required,
                                                           EnvironmentBase supplied) {
    CommandError error(Kind::EnvironmentBaseTooPermissive);
    error.required_ = required;
    error.supplied_ = supplied;
    return error;
}

std::string CommandError::message() const {
    switch (kind_) {
        case Kind::WorkingDirectoryParentTraversal:
            return fmt::format("working directory must not contain parent traversal: {}",
                               halvern_text::lossy_utf8(path_));
        case Kind::EnvironmentBaseTooPermissive:
            return fmt::format("environment input base {} is broader than required base {}",
                               to_string(supplied_), to_string(required_));
        default:
            return std::string(texts_of(kind_).message);
    }
}

std::string CommandError::debug_string() const {
    const std::string_view name = texts_of(kind_).name;
    switch (kind_) {
        case Kind::WorkingDirectoryParentTraversal:
            return fmt::format("{} {{ path: {} }}", name, halvern_text::quote(path_));
        case Kind::EnvironmentBaseTooPermissive:
            return fmt::format("{} {{ required: {}, supplied: {} }}", name, to_string(required_),
                               to_string(supplied_));
        default:
            return std::string(name);
    }
}

}  // namespace error

}  // namespace halvern_command
