#pragma once

// Names written into glob text so that they match only themselves.
#include <cstddef>
#include <string>
#include <string_view>

// The glob language has no escape character: a name that holds a glob character is written with
// that character as a class of its one member (`ws[1]` as `ws[[]1[]]`), which every reader of
// the language (the policy's matcher, the Seatbelt translation) takes as that character alone.
namespace halvern_macos::filesystem {

// The glob characters of the policy's path patterns.
inline constexpr std::string_view kGlobCharacters = "*?[]{}";

// The glob that matches `path` and nothing else: each glob character becomes a class holding it.
std::string literal_glob(std::string_view path);

// Where the first byte of `glob` that is one of `characters` stands outside the one-member
// classes `literal_glob` writes, or npos: those classes are names, not wildcards.
std::size_t find_glob_character(std::string_view glob, std::string_view characters);

// `glob` with each one-member class that `literal_glob` writes read as its character: for a glob
// without any other glob character, the one path it matches.
std::string literal_path(std::string_view glob);

}  // namespace halvern_macos::filesystem
