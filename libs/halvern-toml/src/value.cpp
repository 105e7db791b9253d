/*
 * Finds table entries by key and writes integers and floats as decimal text. The lookup is a
 * binary search, so it gives right answers only on a table whose entries are already sorted by key
 * in byte order.
 */
#include "halvern_toml/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace halvern_toml {

namespace {

// The return type follows the constness of Entries, so one search serves both versions of
// Value::find.
template <class Entries>
auto find_entry(Entries& entries, std::string_view key) -> decltype(&*entries.begin()) {
    auto at = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const TableEntry& e, std::string_view k) { return e.key < k; });
    // lower_bound gives the first key not less than the one sought, which may be a different key
    // or the end.
    return at != entries.end() && at->key == key ? &*at : nullptr;
}

}  // namespace

const TableEntry* Value::find(std::string_view key) const {
    return find_entry(table, key);
}
TableEntry* Value::find(std::string_view key) {
    return find_entry(table, key);
}

std::string Integer::decimal() const {
    std::string digits;
    uint128 rest = magnitude;
    // Digits come out lowest first and are reversed below. The body runs at least once, so zero
    // gives "0" and not an empty string.
    do {
        digits += static_cast<char>('0' + static_cast<int>(rest % 10));
        rest /= 10;
    } while (rest != 0);
    if (negative)
        digits += '-';
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::string float_text(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // The shortest digits that read back as the same double, written out in fixed notation
    // with zeros for the places they do not cover (6.02e23 shows as 602 and 21 zeros).
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = scientific.find('e');
    // The sign is taken from the text and not from a comparison with zero, so that -0.0 keeps its
    // minus.
    const bool negative = scientific.front() == '-';
    std::string digits;
    for (const char c : scientific.substr(0, e)) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    const int exponent = std::stoi(std::string(scientific.substr(e + 1)));
    // The decimal point goes after `point` digits (counted from the first digit).
    const long point = 1L + exponent;
    std::string text = negative ? "-" : "";
    // For 0.01 the digits are "1" and the exponent is -2, so point is -1 and one zero goes between
    // "0." and the digit.
    if (point <= 0) {
        text += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        text += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        text += digits.substr(0, static_cast<std::size_t>(point)) + "." +
                digits.substr(static_cast<std::size_t>(point));
    }
    return text;
}

}  // namespace halvern_toml
