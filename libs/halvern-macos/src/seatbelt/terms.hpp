#pragma once

// Pieces of profile text shared by the builder and the build steps.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvern_macos::seatbelt {

inline constexpr std::string_view kDeniedPathFamily = "DENIED_PATH";
inline constexpr std::string_view kWriteDeniedPathFamily = "WRITE_DENIED_PATH";

// FAMILY_POSITION, the name of one definition.
std::string definition_name(std::string_view family, std::size_t position);

// `(require-not (regex #"R"))` for the glob's expression with descendants.
std::string glob_exclusion(std::string_view glob);

// A path exclusion of `family` for each of `paths` at or below `root`, in list order.
void push_contained_exclusions(std::vector<std::string>& terms, std::string_view family,
                               const std::vector<std::string>& paths, std::string_view root);

// One line of a root block: two spaces, `(require-all `, the terms, `)`.
std::string root_block_line(const std::vector<std::string>& terms);

}  // namespace halvern_macos::seatbelt
