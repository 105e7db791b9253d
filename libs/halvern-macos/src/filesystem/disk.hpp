#pragma once

// The disk reads of filesystem lowering.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "halvern_macos/filesystem/error.hpp"
#include "halvern_sys/io_error.hpp"

namespace halvern_macos::filesystem {

enum class WalkOutcome { present, missing };

// Reads every prefix of the absolute `path` without following a final link, from the first
// component on: a link anywhere is refused (naming the linked prefix, or `reported_path` when
// given), a missing prefix ends the walk as `missing`.
std::expected<WalkOutcome, error::MacosFilesystemError> walk_for_symlinks(
    std::string_view path, std::optional<std::string_view> reported_path = std::nullopt);

// The path with every link resolved by the system.
std::expected<std::string, halvern_sys::IoError> canonicalize(const std::string& path);

// Whether the path, following links, is a directory.
std::expected<bool, halvern_sys::IoError> is_directory(const std::string& path);

}  // namespace halvern_macos::filesystem
