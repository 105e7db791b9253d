/*
 * Turns parsed TOML values into typed values, or into an error that carries the span of the
 * offending text. The plain readers check the kind and hand mismatches to invalid_type(), which
 * words them through describe(). The templates in the header build on the rest: keyword readers
 * use the table checks, maps use visit_named_table(), and records use read_record_shape(). Reading
 * stops at the first error.
 */
#include "reader.hpp"

#include <fmt/format.h>

#include <bitset>
#include <limits>

#include "halvern_text/quote.hpp"

namespace halvern_config::reader {

namespace {

using halvern_toml::Integer;
using halvern_toml::uint128;

// The narrowest of i64, u64, i128 and u128 that holds an integer.
enum class IntegerWidth { I64, U64, I128, U128, Overflow };

// The width matters for the wording in describe() and for the range check in read_unsigned().
// Overflow is tested first, before the magnitude is looked at.
IntegerWidth width_of(const Integer& integer) {
    if (integer.overflow)
        return IntegerWidth::Overflow;
    const uint128 magnitude = integer.magnitude;
    if (integer.negative) {
        // The negative side reaches one further than the positive: a magnitude of 2^63 is still
        // I64 with a minus sign, but U64 without one.
        return magnitude <= (uint128{1} << 63) ? IntegerWidth::I64 : IntegerWidth::I128;
    }
    if (magnitude <= std::numeric_limits<std::int64_t>::max())
        return IntegerWidth::I64;
    if (magnitude <= std::numeric_limits<std::uint64_t>::max())
        return IntegerWidth::U64;
    // All bits set, shifted right by one, is 2^127 - 1, the largest i128.
    if (magnitude <= (~uint128{0} >> 1))
        return IntegerWidth::I128;
    return IntegerWidth::U128;
}

ReadError at(const Value& value, std::string message) {
    return ReadError{std::move(message), value.span};
}

// The message for a number that no reader can take, if `value` is one.
std::optional<ReadError> overflow_error(const Value& value) {
    if (value.is(ValueKind::Integer) && value.integer.overflow) {
        return at(value, "integer number overflowed");
    }
    if (value.is(ValueKind::Float) && value.float_overflow) {
        return at(value, "floating-point number overflowed");
    }
    return std::nullopt;
}

}  // namespace

// The result follows the word "expected" in messages, so the order of the names given is the order
// the user sees.
std::string expected_list(const std::vector<std::string_view>& names) {
    if (names.size() == 1)
        return fmt::format("`{}`", names[0]);
    if (names.size() == 2)
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// Only integers beyond 64 bits name their width. A date-time is called a map because the readers
// treat it as a table with one private key.
std::string describe(const Value& value) {
    switch (value.kind) {
        case ValueKind::String:
            return "string " + halvern_text::quote(value.text);
        case ValueKind::Integer:
            switch (width_of(value.integer)) {
                case IntegerWidth::I128:
                    return fmt::format("integer `{}` as i128", value.integer.decimal());
                case IntegerWidth::U128:
                    return fmt::format("integer `{}` as u128", value.integer.decimal());
                default:
                    return fmt::format("integer `{}`", value.integer.decimal());
            }
        case ValueKind::Float:
            return fmt::format("floating point `{}`", halvern_toml::float_text(value.floating));
        case ValueKind::Boolean:
            return value.boolean ? "boolean `true`" : "boolean `false`";
        case ValueKind::Array:
            return "sequence";
        case ValueKind::DateTime:
        case ValueKind::Table:
            return "map";
    }
    return "map";
}

ReadError invalid_type(const Value& value, std::string_view expected) {
    // An overflowed number is reported as such whatever was expected, so even read_string()
    // answers "integer number overflowed" for it and not a type mismatch.
    if (auto overflow = overflow_error(value))
        return std::move(*overflow);
    return at(value, fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Read<std::string> read_string(const Value& value) {
    if (value.is(ValueKind::String))
        return value.text;
    return std::unexpected(invalid_type(value, "a string"));
}

Read<bool> read_bool(const Value& value) {
    if (value.is(ValueKind::Boolean))
        return value.boolean;
    return std::unexpected(invalid_type(value, "a boolean"));
}

// -1 is an "invalid value", since it is an integer of ordinary width outside the range. 2^64 is
// one too large for U64, counts as I128 and is refused as an "invalid type" with "as i128" in the
// text. Wider negative numbers take that second path as well.
Read<std::uint64_t> read_unsigned(const Value& value, std::string_view expected) {
    if (!value.is(ValueKind::Integer))
        return std::unexpected(invalid_type(value, expected));
    const IntegerWidth width = width_of(value.integer);
    if (width == IntegerWidth::I64 && value.integer.negative) {
        return std::unexpected(
            at(value, fmt::format("invalid value: {}, expected {}", describe(value), expected)));
    }
    if (width == IntegerWidth::I64 || width == IntegerWidth::U64) {
        // The cast loses nothing: both widths accepted here keep the magnitude at or below 2^64 -
        // 1.
        return static_cast<std::uint64_t>(value.integer.magnitude);
    }
    return std::unexpected(invalid_type(value, expected));
}

// The visitor's first error ends the walk and is returned unchanged; entries after it are not
// visited.
std::optional<ReadError> visit_named_table(
    const Value& value,
    const std::function<std::optional<ReadError>(std::string_view, halvern_toml::Span,
                                                 const Value&)>& visit) {
    if (value.is(ValueKind::DateTime)) {
        Value text;
        text.kind = ValueKind::String;
        text.text = value.text;
        text.span = value.span;
        return visit(private_datetime_key, value.span, text);
    }
    if (!value.is(ValueKind::Table))
        return invalid_type(value, "a map");
    for (const auto& entry : value.table) {
        if (auto error = visit(entry.key, entry.key_span, entry.value))
            return error;
    }
    return std::nullopt;
}

ReadError unknown_variant(std::string_view text, const std::string& list, halvern_toml::Span span) {
    return ReadError{fmt::format("unknown variant `{}`, expected {}", text, list), span};
}

// The pointer leads into the table of `value`, so it is valid only while that value exists and is
// not changed.
Read<const halvern_toml::TableEntry*> keyword_table_entry(const Value& value) {
    if (!value.is(ValueKind::Table))
        return std::unexpected(at(value, "wanted string or table"));
    if (value.table.empty()) {
        return std::unexpected(at(value, "wanted exactly 1 element, found 0 elements"));
    }
    if (value.table.size() > 1) {
        return std::unexpected(at(value, "wanted exactly 1 element, more than 1 element"));
    }
    return &value.table.front();
}

// read_keyword() calls this after it has recognized the key, so an unknown keyword is reported
// before a wrong value beneath it.
std::optional<ReadError> check_keyword_table_value(const Value& value) {
    switch (value.kind) {
        case ValueKind::Table:
            if (value.table.empty())
                return std::nullopt;
            return at(value, "expected empty table");
        case ValueKind::Array:
            if (value.array.empty())
                return std::nullopt;
            return at(value, "expected empty array");
        case ValueKind::String:
            return at(value, "expected table, found string");
        case ValueKind::Integer:
            return at(value, "expected table, found integer");
        case ValueKind::Float:
            return at(value, "expected table, found float");
        case ValueKind::Boolean:
            return at(value, "expected table, found boolean");
        case ValueKind::DateTime:
            return at(value, "expected table, found datetime");
    }
    return std::nullopt;
}

// Checks the form of a record without knowing its type; `read_field` stores each value into the
// caller's record by index. In the array form the position selects the field, in the table form
// the key does. After an error the caller's record may be partly filled, and Record::read()
// discards it.
std::optional<ReadError> read_record_shape(
    const Value& value, const RecordShape& shape,
    const std::function<std::optional<ReadError>(std::size_t, const Value&)>& read_field) {
    auto unknown_field = [&](std::string_view key, halvern_toml::Span span) {
        return ReadError{
            fmt::format("unknown field `{}`, expected {}", key, expected_list(shape.keys)), span};
    };
    // Treated as a table holding only the private key, which matches no schema key, so the outcome
    // is the same unknown field error.
    if (value.is(ValueKind::DateTime))
        return unknown_field(private_datetime_key, value.span);
    if (value.is(ValueKind::Array)) {
        for (std::size_t i = 0; i < shape.keys.size(); ++i) {
            // Fields beyond the end of the array are passed over unless required. The length in
            // the message is the index of the first required field left without an element: with
            // one element, an optional second field and a required third, it says 2.
            if (i < value.array.size()) {
                if (auto error = read_field(i, value.array[i]))
                    return error;
            } else if (shape.required_in_array[i]) {
                return at(value,
                          fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                      shape.name, shape.keys.size()));
            }
        }
        return std::nullopt;
    }
    if (!value.is(ValueKind::Table))
        return invalid_type(value, fmt::format("struct {}", shape.name));

    // Indexing this bitset is unchecked, so the shape may have at most max_record_fields keys; the
    // Record constructor asserts that.
    std::bitset<max_record_fields> seen;
    for (const auto& entry : value.table) {
        std::size_t index = 0;
        // A linear search is bounded by the same small field limit. Ending at keys.size() means
        // that no key matched.
        while (index < shape.keys.size() && shape.keys[index] != entry.key)
            ++index;
        if (index == shape.keys.size())
            return unknown_field(entry.key, entry.key_span);
        if (seen[index]) {
            return ReadError{fmt::format("duplicate field `{}`", entry.key), entry.key_span};
        }
        seen[index] = true;
        if (auto error = read_field(index, entry.value))
            return error;
    }
    // Missing fields are looked for only after every entry has been read, so an error in a present
    // entry comes first. The first missing one in declaration order is reported, at the span of
    // the whole record, as it has no position of its own.
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
        if (shape.required_in_table[i] && !seen[i]) {
            return at(value, fmt::format("missing field `{}`", shape.keys[i]));
        }
    }
    return std::nullopt;
}

}  // namespace halvern_config::reader
