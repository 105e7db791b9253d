// The factories and texts of the Seatbelt profile error.
#include "halvern_macos/seatbelt/error.hpp"

#include "halvern_sys/kind_text.hpp"

namespace halvern_macos::error {

namespace {

using Kind = SeatbeltProfileError::Kind;

// The subject is the path, the pattern, the definition name or the fragment, by kind.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::PathMetadata, "PathMetadata",
     "failed to inspect Seatbelt filesystem root {subject:?}: {cause}"},
    {Kind::SymlinkedRoot, "SymlinkedRoot",
     "Seatbelt filesystem root must not be a symbolic link: {subject:?}"},
    {Kind::PathContainsNul, "PathContainsNul",
     "path contains an unsupported NUL character: {subject:?}"},
    {Kind::GlobContainsNul, "GlobContainsNul",
     "filesystem glob contains an unsupported NUL character: {subject:?}"},
    {Kind::InvalidDefinitionName, "InvalidDefinitionName",
     "generated Seatbelt definition name is invalid: {subject:?}"},
    {Kind::InvalidFragment, "InvalidFragment",
     "generated Seatbelt profile fragment is invalid: {subject}"},
});
// Ties the table to the two names message() supplies, so a text with a further placeholder needs a
// change here and there.
static_assert(halvern_sys::well_formed(kTexts, {"subject", "cause"}));

}  // namespace

// The one factory that stores an underlying system error; the others leave the source empty.
SeatbeltProfileError SeatbeltProfileError::path_metadata(std::string path,
                                                         halvern_sys::IoError source) {
    return {Kind::PathMetadata, std::move(path), source};
}

// The subject is the path of the link itself, not of its target.
SeatbeltProfileError SeatbeltProfileError::symlinked_root(std::string path) {
    return {Kind::SymlinkedRoot, std::move(path)};
}

SeatbeltProfileError SeatbeltProfileError::path_contains_nul(std::string path) {
    return {Kind::PathContainsNul, std::move(path)};
}

// Keeps the glob as the plan spelt it, before its translation into an expression.
SeatbeltProfileError SeatbeltProfileError::glob_contains_nul(std::string pattern) {
    return {Kind::GlobContainsNul, std::move(pattern)};
}

SeatbeltProfileError SeatbeltProfileError::invalid_definition_name(std::string name) {
    return {Kind::InvalidDefinitionName, std::move(name)};
}

// The text prints this subject without the `:?` form used for the other kinds, so a plain phrase
// such as "proxy ingress port is missing" can be passed as the fragment.
SeatbeltProfileError SeatbeltProfileError::invalid_fragment(std::string fragment) {
    return {Kind::InvalidFragment, std::move(fragment)};
}

// An error without a source supplies an empty cause, which does not show, since PathMetadata is
// the one text that names {cause}.
std::string SeatbeltProfileError::message() const {
    return halvern_sys::render(kTexts, kind_, halvern_sys::field("subject", subject_),
                               halvern_sys::field("cause", source_ ? source_->message() : ""));
}

// Callers that walk a chain of errors get a next link for PathMetadata alone.
std::optional<halvern_sys::IoError> SeatbeltProfileError::cause() const {
    if (kind_ == Kind::PathMetadata) {
        return source_;
    }
    return std::nullopt;
}

}  // namespace halvern_macos::error
