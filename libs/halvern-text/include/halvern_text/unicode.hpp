#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvern_text {

// Unicode properties and case mappings, always with the root locale: the host's locale must never
// change how names compare (under a Turkish locale "I" would otherwise lower-case to dotless i).
// These are full lower-case mappings, never case folding: folding merges names such as "ß" and
// "ss" that must stay apart.

// Full lower-case mapping of one code point (U+0130 gives U+0069 U+0307).
std::u32string lower_code_point(char32_t c);

// Full lower-case mapping of each code point on its own, concatenated. No context rules apply,
// so a Σ always becomes σ.
std::u32string lower_each_code_point(std::u32string_view text);

// Whole-string lower-casing of valid UTF-8 with the root locale's context rules (final sigma).
// Returns nothing when `utf8` is not valid UTF-8.
std::optional<std::string> to_lower(std::string_view utf8);

// The White_Space property.
bool is_white_space(char32_t c);

// The Alphabetic property, or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// True when `text` is empty or consists only of White_Space characters. Invalid UTF-8 is never
// blank: it holds at least one byte that is not a space.
bool is_blank(std::string_view text);

}  // namespace halvern_text
