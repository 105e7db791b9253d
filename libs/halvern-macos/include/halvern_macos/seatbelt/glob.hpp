#pragma once

// Translation of deny globs into Seatbelt regular expressions.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Seatbelt has no glob matcher, so every deny glob reaches the profile as an anchored regular
// expression. Translation never fails: a construct that is not closed is taken as literal text.
namespace halvern_macos::seatbelt {

// The anchored expression for glob text `glob`. With `descendants`, a glob without wildcards
// (none of * ? [ { } outside the one-member classes of a literal glob) also matches everything
// below the path it names.
std::string glob_to_seatbelt_regex_with_descendants(std::string_view glob, bool descendants);

// Translates `chars` from `position` until the end or the terminator (a "}" terminator also stops
// at a comma of its own level), appending to `out` and advancing `position`; the terminator is
// not consumed.
void translate_glob_sequence(std::u32string_view chars, std::size_t& position,
                             std::optional<char32_t> terminator, std::string& out);

// Appends `c` so that the expression matches it literally outside a character class.
void push_regex_literal(std::string& out, char32_t c);

// Appends `c` so that it stands for itself inside a character class.
void push_regex_class_character(std::string& out, char32_t c);

// The expression made safe for a `#"..."` literal of the profile: every `"` becomes `\"`.
std::string escape_regex_literal(std::string_view text);

}  // namespace halvern_macos::seatbelt
