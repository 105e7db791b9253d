#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace halvern_json {

// Where a value or key starts in the input: line from 1, column from 1 counted in bytes.
struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
};

enum class Type { Null, Boolean, Number, String, Array, Object };

struct Member;

// One parsed JSON value with its position, so that checks made after parsing (a missing or
// repeated member, an integer out of range) still report where the fault is.
//
// Numbers keep their exact text: integers are read from it at the width the caller asks for,
// never through a double. Objects keep every member in input order, repeated keys included;
// what a repetition means is the caller's decision (see record.hpp).
struct Value {
    Type type = Type::Null;
    Position position;
    bool boolean = false;         // Type::Boolean
    std::string text;             // Type::String: the decoded bytes; Type::Number: the lexeme
    std::vector<Value> elements;  // Type::Array
    std::vector<Member> members;  // Type::Object
    // Type::Array read as bytes (ParseOptions::byte_arrays): the elements' values are in `text`,
    // one byte each, and `elements` is empty.
    bool byte_array = false;

    bool is_null() const { return type == Type::Null; }
    // A number without fraction or exponent, and not "-0" (which only a float can hold).
    bool is_integer() const;
};

struct Member {
    std::string key;
    Position key_position;
    Value value;
};

}  // namespace halvern_json
