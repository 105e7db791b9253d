#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "halvern_json/error.hpp"
#include "halvern_json/value.hpp"

namespace halvern_json {

struct ParseOptions {
    // An array written as a byte string is written by a compact encoder: "[" and "]" around
    // integers from 0 to 255, separated by "," alone, with no space anywhere. With this set, such
    // an array is kept as its bytes (Value::byte_array) instead of one value per byte.
    bool byte_arrays = false;
};

// Parses exactly one JSON value. Refused: a byte order mark, nesting deeper than max_depth,
// more values than value_budget allows for the text's size, strings with invalid UTF-8, raw
// control bytes or unpaired \u surrogates, and anything but space, tab, line feed or carriage
// return after the value. "\u0000" is kept as a NUL byte.
std::expected<Value, ReadError> parse(std::string_view text, ParseOptions options = {});

// The elements of a byte array as ordinary values, each at the position it has in the text.
std::vector<Value> byte_array_elements(const Value& array);

}  // namespace halvern_json
