#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvern_text {

// Byte strings (paths, names, environment entries) need not be UTF-8; these helpers are the one
// place that decides what counts as UTF-8 and how invalid bytes are shown.

// One decoded step of a byte string: either a scalar value or a maximal invalid subpart.
struct Utf8Step {
    bool valid;
    char32_t code_point;  // meaningful only when valid
    std::size_t length;   // bytes consumed, at least 1
};

// Decodes the sequence at `offset` (which must be < text.size()). Invalid input yields one step
// per maximal invalid subpart, so "F0 9F 98" is one step and "C0 80" is two.
Utf8Step decode_utf8_step(std::string_view text, std::size_t offset);

bool is_valid_utf8(std::string_view text);

// Code points of valid UTF-8, or nothing when any byte is invalid.
std::optional<std::u32string> decode_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t code_point);
std::string encode_utf8(std::u32string_view code_points);

// Display text of a byte string: each maximal invalid subpart becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace halvern_text
