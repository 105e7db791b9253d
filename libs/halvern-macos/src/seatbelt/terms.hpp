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

// For each root, the positions of the paths that lie at or below it, ascending: found through
// each path's ancestors, so a profile of many roots and paths costs what its exclusions cost.
std::vector<std::vector<std::size_t>> contained_positions(const std::vector<std::string>& roots,
                                                          const std::vector<std::string>& paths);

// A path exclusion of `family` for each position, in order.
void push_exclusions(std::vector<std::string>& terms, std::string_view family,
                     const std::vector<std::size_t>& positions);

// The glob exclusion of each glob, in order, translated once for every line that lists them.
std::vector<std::string> glob_exclusions(const std::vector<std::string>& globs);

// One line of a root block: two spaces, `(require-all `, the terms, `)`.
std::string root_block_line(const std::vector<std::string>& terms);

}  // namespace halvern_macos::seatbelt
