#pragma once

#include <expected>
#include <string_view>

#include "halvern_json/error.hpp"
#include "halvern_json/value.hpp"

namespace halvern_json {

// Parses exactly one JSON value. Refused: a byte order mark, nesting deeper than max_depth,
// strings with invalid UTF-8, raw control bytes or unpaired \u surrogates, and anything but
// space, tab, line feed or carriage return after the value. "\u0000" is kept as a NUL byte.
std::expected<Value, ReadError> parse(std::string_view text);

}  // namespace halvern_json
