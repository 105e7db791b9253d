/*
 * Reads typed data out of parsed Values and reports a mismatch at the position of the value or key
 * at fault. Record::read matches an object by name, or an array by order, against a list of member
 * specs and gives one slot per spec; the read functions then turn single values into strings,
 * integers, booleans, containers or variants. Slots and returned container pointers refer to the
 * parsed tree instead of copying it, so the tree must outlive them.
 */
#include "halvern_json/record.hpp"

#include <fmt/format.h>

#include <charconv>
#include <halvern_sys/try.hpp>
#include <limits>

#include "halvern_json/reader.hpp"

namespace halvern_json {

namespace {

using Kind = ReadError::Kind;

// Words for the "invalid type" message. Numbers are shown with their text, strings without their
// content.
std::string describe_found(const Value& value) {
    switch (value.type) {
        case Type::Null:
            return "null";
        case Type::Boolean:
            return value.boolean ? "boolean true" : "boolean false";
        case Type::Number:
            return fmt::format("number {}", value.text);
        case Type::String:
            return "a string";
        case Type::Array:
            return value.byte_array ? "a byte array" : "an array";
        case Type::Object:
            return "an object";
    }
    return "a value";
}

std::unexpected<ReadError> invalid_type(const Value& value, std::string expected) {
    return std::unexpected(
        ReadError(Kind::InvalidType, value.position, describe_found(value), std::move(expected)));
}

// Reads the integer text of `value` into T, refusing fractions, exponents, "-0" and any value
// outside T's range; the number is never passed through a double.
template <typename T>
std::expected<T, ReadError> read_integer(const Value& value, std::string_view type_name) {
    // "1.0" and "1e3" are refused here as a wrong type, even though their values are whole.
    if (!value.is_integer()) {
        return invalid_type(value, std::string(type_name));
    }
    T result{};
    const char* first = value.text.data();
    const char* last = first + value.text.size();
    const auto [end, error] = std::from_chars(first, last, result);
    // from_chars takes no minus sign for unsigned types, so "-1" read as u32 ends here as out of
    // range, just as "4294967296" does.
    if (error != std::errc() || end != last) {
        return std::unexpected(
            ReadError(Kind::IntegerOutOfRange, value.position, value.text, std::string(type_name)));
    }
    return result;
}

}  // namespace

// Slot i belongs to members[i]. A null slot means that an optional member was absent from an
// object; a member present with the value null still gets a slot.
std::expected<Record, ReadError> Record::read(const Value& value,
                                              std::span<const MemberSpec> members, Mode mode) {
    std::vector<const Value*> slots(members.size(), nullptr);
    if (value.type == Type::Array) {
        const std::size_t length = value.byte_array ? value.text.size() : value.elements.size();
        // The array form has no names to tell which member was left out, so the length must match
        // exactly, optional members included.
        if (length != members.size()) {
            return std::unexpected(ReadError(Kind::InvalidLength, value.position,
                                             std::to_string(length),
                                             fmt::format("{} values", members.size())));
        }
        // A byte array has no element Values to point at. They are created here and handed to the
        // Record together with the slots that refer to them.
        std::vector<Value> owned;
        if (value.byte_array) {
            owned = byte_array_elements(value);
        }
        const std::vector<Value>& elements = value.byte_array ? owned : value.elements;
        for (std::size_t i = 0; i < members.size(); ++i) {
            slots[i] = &elements[i];
        }
        // Moving a std::vector keeps its elements at their addresses, so the pointers in `slots`
        // stay valid when `owned` is moved.
        return Record(std::move(slots), std::move(owned));
    }
    if (value.type != Type::Object) {
        return invalid_type(value, "a record");
    }
    for (const Member& member : value.members) {
        std::size_t index = 0;
        while (index < members.size() && members[index].name != member.key) {
            ++index;
        }
        if (index == members.size()) {
            // Outside strict mode an unknown member is skipped, however often it occurs. A
            // repeated known member is refused in both modes.
            if (mode == Mode::Strict) {
                return std::unexpected(
                    ReadError(Kind::UnknownField, member.key_position, member.key));
            }
            continue;
        }
        if (slots[index] != nullptr) {
            return std::unexpected(
                ReadError(Kind::DuplicateField, member.key_position, member.key));
        }
        slots[index] = &member.value;
    }
    // Runs only after all members were seen. The error names the first missing member in spec
    // order and points at the object, as there is no key to point at.
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (slots[i] == nullptr && members[i].required) {
            return std::unexpected(
                ReadError(Kind::MissingField, value.position, std::string(members[i].name)));
        }
    }
    return Record(std::move(slots));
}

std::expected<std::string, ReadError> read_string(const Value& value) {
    if (value.type != Type::String) {
        return invalid_type(value, "a string");
    }
    return value.text;
}

std::expected<bool, ReadError> read_bool(const Value& value) {
    if (value.type != Type::Boolean) {
        return invalid_type(value, "a boolean");
    }
    return value.boolean;
}

std::expected<std::uint64_t, ReadError> read_u64(const Value& value) {
    return read_integer<std::uint64_t>(value, "u64");
}

std::expected<std::uint32_t, ReadError> read_u32(const Value& value) {
    return read_integer<std::uint32_t>(value, "u32");
}

std::expected<std::int64_t, ReadError> read_i64(const Value& value) {
    return read_integer<std::int64_t>(value, "i64");
}

std::expected<std::int32_t, ReadError> read_i32(const Value& value) {
    return read_integer<std::int32_t>(value, "i32");
}

std::expected<const std::vector<Value>*, ReadError> read_array(const Value& value) {
    // A byte array keeps its values in `text` and leaves `elements` empty, so returning the
    // pointer would make it look like an empty array.
    if (value.type != Type::Array || value.byte_array) {
        return invalid_type(value, value.byte_array ? "an array of values" : "an array");
    }
    return &value.elements;
}

std::expected<const std::vector<Member>*, ReadError> read_object(const Value& value) {
    if (value.type != Type::Object) {
        return invalid_type(value, "an object");
    }
    return &value.members;
}

// Accepts a bare name or an object whose only key is the name. With names "a" and "b", the string
// "b" gives index 1 and a null payload, while {"b":5} gives index 1 and a payload pointing at the
// 5. The index follows the order of `names`.
std::expected<Variant, ReadError> read_variant(const Value& value,
                                               std::span<const std::string_view> names) {
    const std::string* name = nullptr;
    Position name_position = value.position;
    const Value* payload = nullptr;
    if (value.type == Type::String) {
        name = &value.text;
    } else if (value.type == Type::Object && value.members.size() == 1) {
        name = &value.members.front().key;
        name_position = value.members.front().key_position;
        payload = &value.members.front().value;
    } else {
        return invalid_type(value, "a name or an object with one member");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *name) {
            return Variant{i, payload};
        }
    }
    return std::unexpected(ReadError(Kind::UnknownVariant, name_position, *name));
}

std::expected<std::size_t, ReadError> read_enum(const Value& value,
                                                std::span<const std::string_view> names) {
    const Variant variant = HALVERN_TRY(read_variant(value, names));
    // An explicit null payload counts as none, so "b" and {"b":null} read the same.
    if (variant.payload != nullptr && !variant.payload->is_null()) {
        return invalid_type(*variant.payload, "null");
    }
    return variant.index;
}

}  // namespace halvern_json
