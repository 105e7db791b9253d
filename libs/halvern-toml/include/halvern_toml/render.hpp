#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "halvern_toml/value.hpp"

namespace halvern_toml {

// Where a span starts: line and column counted from 1, the column in characters.
struct Location {
    std::size_t line = 1;
    std::size_t column = 1;
    std::size_t offset = 0;  // the span's start, clamped to the text's length
    std::size_t length = 0;  // the span's length in bytes
};

Location locate(std::string_view text, Span span);

// The five-line rendering of a failure, every line ending with a line feed:
//   TOML parse error at line L, column C
//   <gutter>|
//   L | <source line>
//   <gutter>|<spaces><carets under the span>
//   <message>
std::string render_error(std::string_view text, Span span, std::string_view message);

}  // namespace halvern_toml
