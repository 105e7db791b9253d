#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "halvern_toml/value.hpp"

namespace halvern_toml {

// Deeper nesting of tables and arrays is refused, so neither the parser nor any reader of the
// document can exhaust the stack.
inline constexpr std::size_t max_nesting_depth = 128;

struct ParseError {
    std::string message;
    Span span;
};

// Parses a TOML 1.0 document (LF or CRLF line ends) into its root table.
std::expected<Value, ParseError> parse(std::string_view text);

}  // namespace halvern_toml
