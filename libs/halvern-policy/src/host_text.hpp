#pragma once

#include <string_view>

// Character classes shared by the host and pattern checks.
namespace halvern_policy::network::detail {

bool is_control(char32_t c);

// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// Whether any code point is White_Space or a control character.
bool contains_white_space_or_control(std::string_view text);

inline bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

}  // namespace halvern_policy::network::detail
