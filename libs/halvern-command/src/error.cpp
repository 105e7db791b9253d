/*
 * Creates the model's errors and renders them in two forms, a sentence for display and a debug
 * form built on the variant name. Both take their wording from one table indexed by kind, and the
 * fields come from the error value itself. The names of the environment bases are defined here
 * too, since both forms print them.
 */
#include "halvern_command/error.hpp"

#include <fmt/format.h>

#include <cassert>
#include <string_view>

#include "halvern_sys/kind_text.hpp"
#include "halvern_text/quote.hpp"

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
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "None";
}

}  // namespace environment::model

namespace error {

namespace {

using Kind = CommandError::Kind;

// Each row holds a kind, its variant name and its message, in the order of the enum. A new kind
// needs its row at the same position. Words in braces are placeholders that message() fills from
// the error's fields.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::EmptyProgram, "EmptyProgram", "command program must not be empty"},
    {Kind::ProgramContainsNul, "ProgramContainsNul",
     "command program must not contain a NUL character"},
    {Kind::ArgumentContainsNul, "ArgumentContainsNul",
     "command argument must not contain a NUL character"},
    {Kind::EmptyWorkingDirectory, "EmptyWorkingDirectory", "working directory must not be empty"},
    {Kind::WorkingDirectoryContainsNul, "WorkingDirectoryContainsNul",
     "working directory must not contain a NUL character"},
    {Kind::WorkingDirectoryParentTraversal, "WorkingDirectoryParentTraversal",
     "working directory must not contain parent traversal: {path}"},
    {Kind::EmptyEnvironmentName, "EmptyEnvironmentName",
     "environment variable name must not be empty"},
    {Kind::EnvironmentNameContainsEquals, "EnvironmentNameContainsEquals",
     "environment variable name must not contain '='"},
    {Kind::EnvironmentNameContainsNul, "EnvironmentNameContainsNul",
     "environment variable name must not contain a NUL character"},
    {Kind::EnvironmentValueContainsNul, "EnvironmentValueContainsNul",
     "environment variable value must not contain a NUL character"},
    {Kind::EmptyEnvironmentPattern, "EmptyEnvironmentPattern",
     "environment variable pattern must not be empty"},
    {Kind::EnvironmentPatternContainsNul, "EnvironmentPatternContainsNul",
     "environment variable pattern must not contain a NUL character"},
    {Kind::EnvironmentPatternContainsEquals, "EnvironmentPatternContainsEquals",
     "environment variable pattern must not contain '='"},
    {Kind::EnvironmentBaseTooPermissive, "EnvironmentBaseTooPermissive",
     "environment input base {supplied} is broader than required base {required}"},
});
// A malformed table stops the build. The three names are the fields message() passes to render, so
// the two lists have to change together.
static_assert(halvern_sys::well_formed(kTexts, {"path", "required", "supplied"}));

}  // namespace

CommandError CommandError::of(Kind kind) {
    // These two kinds need their own factories: built here, they would carry an empty path or the
    // default base All on both sides. The assertion is active only in builds without NDEBUG.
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
    // Both parameters have the same type, so swapped arguments would compile and reverse the
    // meaning of the message. The required base comes first, as in the call from apply_to.
    CommandError error(Kind::EnvironmentBaseTooPermissive);
    error.required_ = required;
    error.supplied_ = supplied;
    return error;
}

std::string CommandError::message() const {
    using halvern_sys::field;
    // Every field is passed whatever the kind; those that do not belong to it hold defaults, and
    // its text has no placeholder for them. Required Core with supplied All reads "environment
    // input base All is broader than required base Core".
    return halvern_sys::render(kTexts, kind_, halvern_sys::lossy_field("path", path_),
                               field("required", to_string(required_)),
                               field("supplied", to_string(supplied_)));
}

std::string CommandError::debug_string() const {
    const std::string_view name = text_of(kTexts, kind_).name;
    switch (kind_) {
        case Kind::WorkingDirectoryParentTraversal:
            // Doubled braces print as single ones, and the path is quoted so that its limits stay
            // visible in the output.
            return fmt::format("{} {{ path: {} }}", name, halvern_text::quote(path_));
        case Kind::EnvironmentBaseTooPermissive:
            // Gives, for example, EnvironmentBaseTooPermissive { required: Core, supplied: All }.
            return fmt::format("{} {{ required: {}, supplied: {} }}", name, to_string(required_),
                               to_string(supplied_));
        // The remaining kinds have no fields, so the name says everything. A new kind with fields
        // needs its own case above, or its fields would be left out here.
        default:
            return std::string(name);
    }
}

}  // namespace error

}  // namespace halvern_command
