// The factories and texts of the Seatbelt profile error.
#include "halvern_macos/seatbelt/error.hpp"

#include <fmt/format.h>

#include "halvern_text/quote.hpp"

namespace halvern_macos::error {

using halvern_text::quote;

SeatbeltProfileError SeatbeltProfileError::path_metadata(std::string path,
                                                         halvern_sys::IoError source) {
    return {Kind::PathMetadata, std::move(path), source};
}

SeatbeltProfileError SeatbeltProfileError::symlinked_root(std::string path) {
    return {Kind::SymlinkedRoot, std::move(path)};
}

SeatbeltProfileError SeatbeltProfileError::path_contains_nul(std::string path) {
    return {Kind::PathContainsNul, std::move(path)};
}

SeatbeltProfileError SeatbeltProfileError::glob_contains_nul(std::string pattern) {
    return {Kind::GlobContainsNul, std::move(pattern)};
}

SeatbeltProfileError SeatbeltProfileError::invalid_definition_name(std::string name) {
    return {Kind::InvalidDefinitionName, std::move(name)};
}

SeatbeltProfileError SeatbeltProfileError::invalid_fragment(std::string fragment) {
    return {Kind::InvalidFragment, std::move(fragment)};
}

std::string SeatbeltProfileError::message() const {
    switch (kind_) {
        case Kind::PathMetadata:
            return fmt::format("failed to inspect Seatbelt filesystem root {}: {}", quote(subject_),
                               source_ ? source_->message() : std::string());
        case Kind::SymlinkedRoot:
            return fmt::format("Seatbelt filesystem root must not be a symbolic link: {}",
                               quote(subject_));
        case Kind::PathContainsNul:
            return fmt::format("path contains an unsupported NUL character: {}", quote(subject_));
        case Kind::GlobContainsNul:
            return fmt::format("filesystem glob contains an unsupported NUL character: {}",
                               quote(subject_));
        case Kind::InvalidDefinitionName:
            return fmt::format("generated Seatbelt definition name is invalid: {}",
                               quote(subject_));
        case Kind::InvalidFragment:
            return fmt::format("generated Seatbelt profile fragment is invalid: {}", subject_);
    }
    return {};
}

std::optional<halvern_sys::IoError> SeatbeltProfileError::cause() const {
    if (kind_ == Kind::PathMetadata) {
        return source_;
    }
    return std::nullopt;
}

}  // namespace halvern_macos::error
