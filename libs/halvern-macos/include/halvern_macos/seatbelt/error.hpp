#pragma once

// The error of building a Seatbelt profile.
#include <optional>
#include <string>

#include "halvern_sys/io_error.hpp"

namespace halvern_macos::error {

// Why a Seatbelt profile could not be built. The text built so far is dropped.
class SeatbeltProfileError {
  public:
    enum class Kind {
        PathMetadata,
        SymlinkedRoot,
        PathContainsNul,
        GlobContainsNul,
        InvalidDefinitionName,
        InvalidFragment,
    };

    static SeatbeltProfileError path_metadata(std::string path, halvern_sys::IoError source);
    static SeatbeltProfileError symlinked_root(std::string path);
    static SeatbeltProfileError path_contains_nul(std::string path);
    static SeatbeltProfileError glob_contains_nul(std::string pattern);
    static SeatbeltProfileError invalid_definition_name(std::string name);
    static SeatbeltProfileError invalid_fragment(std::string fragment);

    Kind kind() const { return kind_; }
    // The path of PathMetadata, SymlinkedRoot and PathContainsNul.
    const std::string& path() const { return subject_; }
    // The pattern of GlobContainsNul.
    const std::string& pattern() const { return subject_; }
    // The name of InvalidDefinitionName.
    const std::string& name() const { return subject_; }
    // The fixed text of InvalidFragment.
    const std::string& fragment() const { return subject_; }
    // The I/O error of PathMetadata.
    const std::optional<halvern_sys::IoError>& source() const { return source_; }

    std::string message() const;
    // Only PathMetadata has a cause: its I/O error.
    std::optional<halvern_sys::IoError> cause() const;

  private:
    SeatbeltProfileError(Kind kind, std::string subject,
                         std::optional<halvern_sys::IoError> source = std::nullopt)
        : kind_(kind), subject_(std::move(subject)), source_(std::move(source)) {}

    Kind kind_;
    std::string subject_;
    std::optional<halvern_sys::IoError> source_;
};

}  // namespace halvern_macos::error
