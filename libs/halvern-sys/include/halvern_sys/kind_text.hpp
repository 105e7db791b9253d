// The shared shape of an error family's kinds: one table line per kind, its name and its message.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "halvern_text/quote.hpp"

namespace halvern_sys {

// One kind of an error family: the name its debug text shows and its fixed English message. The
// message names the family's fields: "{path}" shows a field's display text, "{path:?}" its quoted
// form; "{{" and "}}" are literal braces.
template <class Kind>
struct KindText {
    Kind kind;
    std::string_view name;
    std::string_view message;
};

template <class Kind, std::size_t N>
using KindTable = std::array<KindText<Kind>, N>;

namespace detail {

consteval bool is_listed(std::string_view name, std::initializer_list<std::string_view> fields) {
    for (std::string_view field : fields) {
        if (field == name) {
            return true;
        }
    }
    return false;
}

// Whether every replacement field of `message` names a listed field, with no format other than
// the quoted form.
consteval bool names_only(std::string_view message,
                          std::initializer_list<std::string_view> fields) {
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '}') {
            if (i + 1 >= message.size() || message[i + 1] != '}') {
                return false;
            }
            ++i;
            continue;
        }
        if (c != '{') {
            continue;
        }
        if (i + 1 < message.size() && message[i + 1] == '{') {
            ++i;
            continue;
        }
        const std::size_t close = message.find('}', i);
        if (close == std::string_view::npos) {
            return false;
        }
        std::string_view field = message.substr(i + 1, close - i - 1);
        if (field.ends_with(":?")) {
            field.remove_suffix(2);
        }
        if (!is_listed(field, fields)) {
            return false;
        }
        i = close;
    }
    return true;
}

}  // namespace detail

// Whether a table lists every kind once in enumeration order (so a kind indexes it) and its
// messages name only the family's fields. Each family checks its table with a static_assert.
template <class Kind, std::size_t N>
consteval bool well_formed(const KindTable<Kind, N>& table,
                           std::initializer_list<std::string_view> fields = {}) {
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(table[i].kind) != i || table[i].name.empty() ||
            !detail::names_only(table[i].message, fields)) {
            return false;
        }
    }
    return true;
}

template <class Kind, std::size_t N>
constexpr const KindText<Kind>& text_of(const KindTable<Kind, N>& table, Kind kind) {
    return table[static_cast<std::size_t>(kind)];
}

// A string field of a message, shown as it is or, with "?", quoted.
struct FieldText {
    std::string_view value;
};

// A named field for `render`: its name and what the message shows for it.
template <class Value>
struct Field {
    const char* name;
    Value value;
};

// Strings become FieldText, other values are passed as they are. The constraint keeps a
// std::string or a literal off the generic overload, which would show "{x:?}" in fmt's own
// quoting rather than the house one. A field refers to its value, which lives until the end of
// the caller's statement, as the render call does.
inline Field<FieldText> field(const char* name, std::string_view value) {
    return {name, FieldText{value}};
}
template <class Value>
requires(!std::is_convertible_v<const Value&, std::string_view>) Field<const Value&> field(
    const char* name, const Value& value) {
    return {name, value};
}

// The message of `kind`, its fields filled in from the named fields given.
template <class Kind, std::size_t N, class... Values>
std::string render(const KindTable<Kind, N>& table, Kind kind, const Field<Values>&... fields) {
    const std::string_view message = text_of(table, kind).message;
    // fmt's named arguments only refer to their values, so they are made here, from fields that
    // outlive this call, and never returned.
    return fmt::vformat(fmt::string_view(message.data(), message.size()),
                        fmt::make_format_args(fmt::arg(fields.name, fields.value)...));
}

}  // namespace halvern_sys

template <>
struct fmt::formatter<halvern_sys::FieldText> {
    bool quoted = false;

    constexpr auto parse(fmt::format_parse_context& context) {
        auto it = context.begin();
        if (it != context.end() && *it == '?') {
            quoted = true;
            ++it;
        }
        return it;
    }

    template <class Context>
    auto format(const halvern_sys::FieldText& text, Context& context) const {
        if (quoted) {
            return fmt::format_to(context.out(), "{}", halvern_text::quote(text.value));
        }
        return fmt::format_to(context.out(), "{}", text.value);
    }
};
