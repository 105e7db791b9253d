#pragma once

// The declarative reader of the configuration's schema records: a record is a name and an
// ordered list of fields, each with its reader and whether it is required in the table form and
// in the array form. The generic readers here implement the document's reader rules once, so
// every record accepts the same forms and refuses with the same texts.

#include <cassert>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern_config/read.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_toml/value.hpp"

namespace halvern_config::reader {

using halvern_toml::Value;
using halvern_toml::ValueKind;
using ReadError = DocumentError;
template <class T>
using Read = std::expected<T, ReadError>;

struct RecordShape;

// What a field's value is read as, for the reference of the document: the words of a keyword,
// the record that the value (or each element of a list, or each entry of a table) is read as,
// whether it is a table of named entries, and the keys of a table keyed by keywords.
struct ValueShape {
    std::vector<std::string_view> keywords;
    const RecordShape* record = nullptr;
    bool named_entries = false;
    std::vector<std::string_view> entry_keywords;
};

// The shape a reader declares (the readers below are named types, not lambdas, so that they can
// declare one); a reader of a plain value (a string, a number) declares none.
template <class F>
ValueShape shape_of(const F& reader) {
    if constexpr (requires { reader.shape(); })
        return reader.shape();
    else
        return {};
}

// The key under which a date-time is read where a table is expected. No schema key equals it.
inline constexpr std::string_view private_datetime_key = "$__toml_private_datetime";

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(const std::vector<std::string_view>& names);

// How a value is described in "invalid type" and "invalid value" messages.
std::string describe(const Value& value);

// "invalid type: <value>, expected <expected>", at the value; the overflow messages for
// numbers that cannot be read at all.
ReadError invalid_type(const Value& value, std::string_view expected);

Read<std::string> read_string(const Value& value);
Read<bool> read_bool(const Value& value);
// An unsigned integer up to 2^64-1; `expected` is "u64" or "usize".
Read<std::uint64_t> read_unsigned(const Value& value, std::string_view expected);
inline Read<std::uint64_t> read_u64(const Value& value) {
    return read_unsigned(value, "u64");
}
inline Read<std::uint64_t> read_usize(const Value& value) {
    return read_unsigned(value, "usize");
}

// An array whose elements each read with `element`; the first failing element is reported.
template <class F>
auto read_list(const Value& value, F element)
    -> Read<std::vector<typename std::invoke_result_t<F, const Value&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Value&>::value_type;
    if (!value.is(ValueKind::Array))
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.array.size());
    for (const Value& item : value.array) {
        out.push_back(HALVERN_TRY(element(item)));
    }
    return out;
}

template <class F>
struct ListOf {
    F element;
    auto operator()(const Value& value) const { return read_list(value, element); }
    ValueShape shape() const { return shape_of(element); }
};

template <class F>
ListOf<F> list_of(F element) {
    return {std::move(element)};
}

// Visits the entries of a table that stands where a named table is expected. A date-time reads
// as one entry: the private key (at the value's span) mapped to the date-time's text.
std::optional<ReadError> visit_named_table(
    const Value& value,
    const std::function<std::optional<ReadError>(std::string_view key, halvern_toml::Span key_span,
                                                 const Value& entry)>& visit);

// A named table keyed by text, in byte order of the keys.
template <class F>
auto read_text_map(const Value& value, F read_value)
    -> Read<std::map<std::string, typename std::invoke_result_t<F, const Value&>::value_type>> {
    std::map<std::string, typename std::invoke_result_t<F, const Value&>::value_type> out;
    auto error = visit_named_table(value,
                                   [&](std::string_view key, halvern_toml::Span,
                                       const Value& entry) -> std::optional<ReadError> {
                                       auto read = read_value(entry);
                                       if (!read)
                                           return std::move(read.error());
                                       out.emplace(std::string(key), std::move(*read));
                                       return std::nullopt;
                                   });
    if (error)
        return std::unexpected(std::move(*error));
    return out;
}

template <class F>
struct TextMapOf {
    F read_value;
    auto operator()(const Value& value) const { return read_text_map(value, read_value); }
    ValueShape shape() const {
        ValueShape out = shape_of(read_value);
        out.named_entries = true;
        return out;
    }
};

template <class F>
TextMapOf<F> text_map_of(F read_value) {
    return {std::move(read_value)};
}

// A keyword enumeration: its keywords in declaration order.
template <class E>
struct Keywords {
    std::vector<std::pair<std::string_view, E>> words;

    std::optional<E> find(std::string_view text) const {
        for (const auto& [word, value] : words) {
            if (word == text)
                return value;
        }
        return std::nullopt;
    }
    std::vector<std::string_view> names() const {
        std::vector<std::string_view> out;
        for (const auto& entry : words)
            out.push_back(entry.first);
        return out;
    }
    std::string list() const { return expected_list(names()); }
};

ReadError unknown_variant(std::string_view text, const std::string& list, halvern_toml::Span span);

// The one key of a keyword's table form, after the shape checks; or the error.
Read<const halvern_toml::TableEntry*> keyword_table_entry(const Value& value);
// Refuses a table-form keyword whose value is not an empty table or empty array.
std::optional<ReadError> check_keyword_table_value(const Value& value);

// A keyword, as a string or as a one-key table whose value is empty.
template <class E>
Read<E> read_keyword(const Value& value, const Keywords<E>& keywords) {
    if (value.is(ValueKind::String)) {
        if (auto found = keywords.find(value.text))
            return *found;
        return std::unexpected(unknown_variant(value.text, keywords.list(), value.span));
    }
    const halvern_toml::TableEntry* entry = HALVERN_TRY(keyword_table_entry(value));
    const auto found = keywords.find(entry->key);
    if (!found)
        return std::unexpected(unknown_variant(entry->key, keywords.list(), entry->key_span));
    if (auto error = check_keyword_table_value(entry->value))
        return std::unexpected(std::move(*error));
    return *found;
}

template <class E>
struct KeywordOf {
    const Keywords<E>* keywords;
    Read<E> operator()(const Value& value) const { return read_keyword(value, *keywords); }
    ValueShape shape() const {
        ValueShape out;
        out.keywords = keywords->names();
        return out;
    }
};

template <class E>
KeywordOf<E> keyword(const Keywords<E>& keywords) {
    return {&keywords};
}

// A named table whose keys are keywords, kept in keyword order.
template <class E, class F>
auto read_keyword_map(const Value& value, const Keywords<E>& keywords, F read_value)
    -> Read<std::map<E, typename std::invoke_result_t<F, const Value&>::value_type>> {
    std::map<E, typename std::invoke_result_t<F, const Value&>::value_type> out;
    auto error = visit_named_table(value,
                                   [&](std::string_view key, halvern_toml::Span key_span,
                                       const Value& entry) -> std::optional<ReadError> {
                                       const auto found = keywords.find(key);
                                       if (!found)
                                           return unknown_variant(key, keywords.list(), key_span);
                                       auto read = read_value(entry);
                                       if (!read)
                                           return std::move(read.error());
                                       out.emplace(*found, std::move(*read));
                                       return std::nullopt;
                                   });
    if (error)
        return std::unexpected(std::move(*error));
    return out;
}

template <class E, class F>
struct KeywordMapOf {
    const Keywords<E>* keywords;
    F read_value;
    auto operator()(const Value& value) const {
        return read_keyword_map(value, *keywords, read_value);
    }
    ValueShape shape() const {
        ValueShape out = shape_of(read_value);
        out.entry_keywords = keywords->names();
        return out;
    }
};

template <class E, class F>
KeywordMapOf<E, F> keyword_map_of(const Keywords<E>& keywords, F read_value) {
    return {&keywords, std::move(read_value)};
}

// Records.

enum class Presence { Optional, Required, RequiredInArray };

template <class R>
struct Field {
    std::string_view name;
    bool required_in_table = false;
    bool required_in_array = false;
    ValueShape value;
    std::function<std::optional<ReadError>(const Value&, R&)> read;
};

// A field stored in `member` by `reader` (a callable from Value to Read<T>).
template <class R, class M, class F>
Field<R> field(std::string_view name, M R::*member, F reader,
               Presence presence = Presence::Optional) {
    Field<R> out;
    out.name = name;
    out.required_in_table = presence == Presence::Required;
    out.required_in_array = presence != Presence::Optional;
    out.value = shape_of(reader);
    out.read = [member, reader](const Value& value, R& record) -> std::optional<ReadError> {
        auto read = reader(value);
        if (!read)
            return std::move(read.error());
        record.*member = std::move(*read);
        return std::nullopt;
    };
    return out;
}

struct RecordShape {
    std::string_view name;
    std::vector<std::string_view> keys;
    std::vector<bool> required_in_table;
    std::vector<bool> required_in_array;
    std::vector<ValueShape> values;
};

// The forms of a record that do not depend on its type: the refusals of a value that is not a
// table or array, unknown and missing keys, and the short array form. `read_field(i, value)`
// reads the value of field i.
std::optional<ReadError> read_record_shape(
    const Value& value, const RecordShape& shape,
    const std::function<std::optional<ReadError>(std::size_t, const Value&)>& read_field);

// The most fields a record may have (read_record_shape keeps one bit per field).
inline constexpr std::size_t max_record_fields = 64;

template <class R>
struct Record {
    std::string_view name;  // e.g. "RawProfile"
    std::vector<Field<R>> fields;
    // Made once with the record: a document may read the same record thousands of times.
    RecordShape shape;

    Record(std::string_view record_name, std::vector<Field<R>> record_fields)
        : name(record_name), fields(std::move(record_fields)), shape{name, {}, {}, {}, {}} {
        assert(fields.size() <= max_record_fields);
        for (const auto& f : fields) {
            shape.keys.push_back(f.name);
            shape.required_in_table.push_back(f.required_in_table);
            shape.required_in_array.push_back(f.required_in_array);
            shape.values.push_back(f.value);
        }
    }

    Read<R> read(const Value& value) const {
        R record{};
        auto error = read_record_shape(value, shape, [&](std::size_t i, const Value& item) {
            return fields[i].read(item, record);
        });
        if (error)
            return std::unexpected(std::move(*error));
        return record;
    }
};

template <class R>
struct RecordOf {
    const Record<R>* schema;
    Read<R> operator()(const Value& value) const { return schema->read(value); }
    ValueShape shape() const {
        ValueShape out;
        out.record = &schema->shape;
        return out;
    }
};

template <class R>
RecordOf<R> record(const Record<R>& schema) {
    return {&schema};
}

}  // namespace halvern_config::reader
