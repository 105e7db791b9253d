// Integers, floats and the four date-time kinds.

#include <fmt/format.h>
#include <locale.h>

#include <cmath>
#include <cstdlib>

#include "parser.hpp"

namespace halvern_toml::detail {

namespace {

// A digit too large for the base counts as no digit at all: '9' in base 8 and 'a' in base 10 both
// give -1.
int digit_value(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9')
        value = c - '0';
    if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    return value < base ? value : -1;
}

// Digits of `base` with single underscores between digits. Appends the digits (without
// underscores) to `digits`; false when the text breaks the rule.
bool take_digits(std::string_view text, std::size_t& pos, int base, std::string& digits) {
    // A misplaced underscore ends the scan and does not by itself give false: `1_000` yields
    // "1000", while `1__2` returns true with pos at the first underscore. Callers must therefore
    // check that nothing unexpected is left.
    const std::size_t first = pos;
    while (pos < text.size()) {
        const char c = text[pos];
        if (digit_value(c, base) >= 0) {
            digits += c;
            ++pos;
        } else if (c == '_' && pos > first && pos + 1 < text.size() &&
                   digit_value(text[pos + 1], base) >= 0 && text[pos - 1] != '_') {
            ++pos;
        } else {
            break;
        }
    }
    return pos > first && text[pos - 1] != '_';
}

Integer integer_from_digits(std::string_view digits, int base, bool negative) {
    Integer result;
    result.negative = negative;
    const uint128 max = ~uint128{0};
    for (const char c : digits) {
        const auto d = static_cast<uint128>(digit_value(c, base));
        // Tested before multiplying, since unsigned arithmetic would wrap silently. It is
        // `magnitude * base + d > max` rearranged: 32 hexadecimal F digits just fit, and one more
        // digit of any value overflows. The magnitude is then left incomplete.
        if (result.magnitude > (max - d) / static_cast<uint128>(base)) {
            result.overflow = true;
            return result;
        }
        result.magnitude = result.magnitude * static_cast<uint128>(base) + d;
    }
    // The negative range reaches one further than the positive one of a signed 128-bit integer, so
    // -2^127 itself still fits.
    if (negative && result.magnitude > (uint128{1} << 127))
        result.overflow = true;
    // `-0` becomes plain 0, so decimal text never shows a signed zero.
    if (result.magnitude == 0)
        result.negative = false;
    return result;
}

double parse_c_double(const std::string& text) {
    // Locale-independent: the host's locale must not change what a document means.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return strtod_l(text.c_str(), nullptr, c_locale);
}

// Wider than what numbers use, so that a bad literal such as `12abc` is taken and reported as a
// whole.
bool is_token_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '+' || c == '-' || c == '.';
}

}  // namespace

bool Parser::parse_number(Value& out) {
    const std::size_t start = pos_;
    // The token is cut out first and then has to be used up completely by one of the forms below;
    // any remainder makes it invalid.
    while (!at_end() && is_token_char(peek()))
        ++pos_;
    const std::string_view token = text_.substr(start, pos_ - start);
    out.span = {start, pos_};
    auto invalid = [&] { return fail("invalid number", start, pos_ > start ? pos_ : start + 1); };
    if (token.empty())
        return invalid();

    std::size_t i = 0;
    const bool has_sign = token[0] == '+' || token[0] == '-';
    const bool negative = token[0] == '-';
    if (has_sign)
        i = 1;
    const std::string_view body = token.substr(i);
    // float_overflow stays false here, which keeps a written `inf` apart from a literal that is
    // too large.
    if (body == "inf" || body == "nan") {
        out.kind = ValueKind::Float;
        out.floating = body == "inf" ? HUGE_VAL : std::nan("");
        if (negative)
            out.floating = -out.floating;
        return true;
    }
    // These prefixes are lower case only and take no sign. Leading zeros are fine after them:
    // `0x00ff` is 255.
    if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
        if (has_sign)
            return invalid();
        const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
        std::size_t p = i + 2;
        std::string digits;
        if (!take_digits(token, p, base, digits) || p != token.size())
            return invalid();
        out.kind = ValueKind::Integer;
        out.integer = integer_from_digits(digits, base, false);
        return true;
    }

    std::size_t p = i;
    std::string integer_digits;
    if (!take_digits(token, p, 10, integer_digits))
        return invalid();
    // Refuses `007`, and `0_7` as well because the underscore is already gone. The rule covers the
    // whole part of a float too, but not its exponent, so `1e06` passes.
    if (integer_digits.size() > 1 && integer_digits[0] == '0')
        return invalid();
    // The literal is rebuilt without underscores, at which strtod_l would stop: `-1_000.5e+3`
    // becomes "-1000.5e+3", which is -1000500.
    std::string float_text = negative ? "-" + integer_digits : integer_digits;
    bool is_float = false;
    if (p < token.size() && token[p] == '.') {
        ++p;
        std::string fraction;
        if (!take_digits(token, p, 10, fraction))
            return invalid();
        float_text += "." + fraction;
        is_float = true;
    }
    if (p < token.size() && (token[p] == 'e' || token[p] == 'E')) {
        ++p;
        std::string exponent;
        if (p < token.size() && (token[p] == '+' || token[p] == '-'))
            exponent += token[p++];
        if (!take_digits(token, p, 10, exponent))
            return invalid();
        float_text += "e" + exponent;
        is_float = true;
    }
    if (p != token.size())
        return invalid();
    if (!is_float) {
        out.kind = ValueKind::Integer;
        out.integer = integer_from_digits(integer_digits, 10, negative);
        return true;
    }
    out.kind = ValueKind::Float;
    out.floating = parse_c_double(float_text);
    // Only finite literals get here, so an infinity means the value was too large, as with
    // `1e400`.
    out.float_overflow = std::isinf(out.floating);
    return true;
}

namespace {

// Reads exactly `count` decimal digits.
bool fixed_digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
    // `pos` must not be past the end, or the unsigned subtraction would wrap. On failure `pos`
    // stays where it was, though `value` may already have changed.
    if (text.size() - pos < count)
        return false;
    value = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (!is_digit(text[pos + k]))
            return false;
        value = value * 10 + (text[pos + k] - '0');
    }
    pos += count;
    return true;
}

bool take_char(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

bool parse_date(std::string_view text, std::size_t& pos, std::string& out) {
    int year = 0, month = 0, day = 0;
    if (!fixed_digits(text, pos, 4, year) || !take_char(text, pos, '-') ||
        !fixed_digits(text, pos, 2, month) || !take_char(text, pos, '-') ||
        !fixed_digits(text, pos, 2, day)) {
        return false;
    }
    // The month is checked before days_in_month runs, because that function uses it as an array
    // index.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return false;
    out += fmt::format("{:04}-{:02}-{:02}", year, month, day);
    return true;
}

// HH:MM:SS with an optional fraction, kept to nanoseconds with trailing zeros trimmed.
bool parse_time(std::string_view text, std::size_t& pos, std::string& out) {
    int hour = 0, minute = 0, second = 0;
    if (!fixed_digits(text, pos, 2, hour) || !take_char(text, pos, ':') ||
        !fixed_digits(text, pos, 2, minute) || !take_char(text, pos, ':') ||
        !fixed_digits(text, pos, 2, second)) {
        return false;
    }
    // A leap second (60) is valid in RFC 3339 times.
    if (hour > 23 || minute > 59 || second > 60)
        return false;
    out += fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
    if (take_char(text, pos, '.')) {
        std::string fraction;
        while (pos < text.size() && is_digit(text[pos]))
            fraction += text[pos++];
        if (fraction.empty())
            return false;
        // Further digits are cut off, not rounded: `.1234567899` becomes ".123456789". A fraction
        // of only zeros disappears together with its point.
        fraction.resize(std::min<std::size_t>(fraction.size(), 9));
        while (!fraction.empty() && fraction.back() == '0')
            fraction.pop_back();
        if (!fraction.empty())
            out += "." + fraction;
    }
    return true;
}

bool parse_offset(std::string_view text, std::size_t& pos, std::string& out) {
    if (take_char(text, pos, 'Z') || take_char(text, pos, 'z')) {
        out += 'Z';
        return true;
    }
    // Read without a bounds check: the caller has already seen `Z`, `z`, `+` or `-` at this
    // position. The offset is kept as written, not converted to UTC.
    const char sign = text[pos++];
    int hour = 0, minute = 0;
    if (!fixed_digits(text, pos, 2, hour) || !take_char(text, pos, ':') ||
        !fixed_digits(text, pos, 2, minute) || hour > 23 || minute > 59) {
        return false;
    }
    out += fmt::format("{}{:02}:{:02}", sign, hour, minute);
    return true;
}

bool looks_like_time(std::string_view text, std::size_t pos) {
    return text.size() - pos >= 3 && is_digit(text[pos]) && is_digit(text[pos + 1]) &&
           text[pos + 2] == ':';
}

}  // namespace

bool Parser::parse_datetime(Value& out) {
    const std::size_t start = pos_;
    std::size_t p = pos_;
    std::string normalised;
    // Widens the span from where reading stopped to the end of the token, so `1979-1-01`, which
    // fails at the month, is marked in full.
    auto invalid = [&] {
        std::size_t end = p;
        while (end < text_.size() && is_token_char(text_[end]))
            ++end;
        return fail("invalid date-time", start, std::max(end, start + 1));
    };
    out.kind = ValueKind::DateTime;
    if (looks_like_time(text_, p)) {
        if (!parse_time(text_, p, normalised))
            return invalid();
        out.datetime_kind = DateTimeKind::LocalTime;
    } else {
        if (!parse_date(text_, p, normalised))
            return invalid();
        out.datetime_kind = DateTimeKind::LocalDate;
        // A `T` commits to a time, but a space does so only when something like `07:` follows.
        // `1979-05-27 # note` thus remains a plain date.
        const bool time_follows =
            p < text_.size() && (text_[p] == 'T' || text_[p] == 't' ||
                                 (text_[p] == ' ' && looks_like_time(text_, p + 1)));
        if (time_follows) {
            ++p;
            normalised += 'T';
            if (!parse_time(text_, p, normalised))
                return invalid();
            out.datetime_kind = DateTimeKind::LocalDateTime;
            // An offset is looked for only after a date and a time. In `07:32:00Z` the `Z` is left
            // over, and the caller fails on it.
            if (p < text_.size() &&
                (text_[p] == 'Z' || text_[p] == 'z' || text_[p] == '+' || text_[p] == '-')) {
                if (!parse_offset(text_, p, normalised))
                    return invalid();
                out.datetime_kind = DateTimeKind::OffsetDateTime;
            }
        }
    }
    // The parser's position moves only on success; until here all reading went through `p`.
    pos_ = p;
    out.span = {start, pos_};
    out.text = std::move(normalised);
    return true;
}

}  // namespace halvern_toml::detail
