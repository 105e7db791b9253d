// The four string notations of TOML and their escapes.

#include "halvern_text/utf8.hpp"
#include "parser.hpp"

namespace halvern_toml::detail {

namespace {

// Controls other than tab are never allowed raw inside a string; line feeds only in multi-line
// strings (checked by the callers).
bool is_forbidden_control(unsigned char c) {
    // The parameter is unsigned so that the bytes of multi-byte characters, 0x80 and up, do not
    // turn negative and count as controls where char is signed.
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

// The NUL that peek gives at the end of the text also maps to -1, so an escape cut short fails
// like one with a wrong digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// Reads text_[at] without a bounds check, so callers rule out the end of the text first. It never
// moves pos_; a CR is accepted only in front of an LF, and the caller consumes the pair.
bool Parser::check_string_character(std::size_t at, bool multiline) {
    const auto c = static_cast<unsigned char>(text_[at]);
    if (c == '\n' || c == '\r') {
        if (!multiline)
            return fail("newline in a single-line string", at, at + 1);
        if (c == '\r' && !(at + 1 < text_.size() && text_[at + 1] == '\n')) {
            return fail("carriage return without line feed", at, at + 1);
        }
        return true;
    }
    if (is_forbidden_control(c))
        return fail("control character in a string", at, at + 1);
    return true;
}

bool Parser::parse_escape(std::string& out) {
    const std::size_t start = pos_;  // at the backslash
    const char kind = peek(1);
    // Skips the backslash and the letter before either is judged. With a backslash as the last
    // byte this passes the end of the text, which is why the error span below is cut to the text
    // size.
    pos_ += 2;
    switch (kind) {
        case 'b':
            out += '\b';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'r':
            out += '\r';
            return true;
        case '"':
            out += '"';
            return true;
        case '\\':
            out += '\\';
            return true;
        case 'u':
        case 'U':
            break;
        default:
            return fail("invalid escape sequence", start, std::min(start + 2, text_.size()));
    }
    const std::size_t digits = kind == 'u' ? 4 : 8;
    std::uint32_t code_point = 0;
    // Exactly 4 or 8 digits are required, and later hex digits are ordinary text. Eight digits
    // fill 32 bits, so code_point cannot overflow before the range check.
    for (std::size_t i = 0; i < digits; ++i) {
        const int value = hex_value(peek());
        if (value < 0)
            return fail("invalid unicode escape", start, pos_ + 1);
        code_point = code_point * 16 + static_cast<std::uint32_t>(value);
        ++pos_;
    }
    if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return fail("unicode escape is not a scalar value", start, pos_);
    }
    halvern_text::append_utf8(out, static_cast<char32_t>(code_point));
    return true;
}

// The three-quote form has to be tested first, since it also starts with a single quote. An empty
// string such as "" has no third quote and goes to the single-line parser, which closes at once.
bool Parser::parse_string(std::string& out, char quote) {
    return looking_at(quote == '"' ? std::string_view(R"(""")") : std::string_view("'''"))
               ? parse_multiline_string(out, quote)
               : parse_single_line_string(out, quote);
}

bool Parser::parse_single_line_string(std::string& out, char quote) {
    const std::size_t start = pos_++;
    while (true) {
        // Ordinary characters are taken a run at a time; the steps below see only the one
        // that ends a run.
        std::size_t run = pos_;
        // A backslash ends the run for literal strings too, where it is then added as plain text
        // further down.
        while (run < text_.size()) {
            const char c = text_[run];
            if (c == quote || c == '\\' || is_forbidden_control(static_cast<unsigned char>(c)))
                break;
            ++run;
        }
        out.append(text_.substr(pos_, run - pos_));
        pos_ = run;
        if (at_end())
            return fail("unterminated string", start, pos_);
        const char c = peek();
        if (c == quote) {
            ++pos_;
            return true;
        }
        if (c == '\\' && quote == '"') {
            if (!parse_escape(out))
                return false;
            continue;
        }
        // Of the characters that get this far, only a backslash in a literal string passes; line
        // ends and other controls fail with their own message.
        if (!check_string_character(pos_, false))
            return false;
        out += c;
        ++pos_;
    }
}

// A backslash at the end of a line trims the line end and all whitespace and line ends after it.
bool Parser::skip_line_ending_backslash() {
    std::size_t after = pos_ + 1;
    while (after < text_.size() && (text_[after] == ' ' || text_[after] == '\t'))
        ++after;
    // Returning false here records no error and leaves pos_ at the backslash, so the caller can
    // still read it as an ordinary escape.
    const std::string_view rest = text_.substr(after);
    if (!rest.starts_with("\n") && !rest.starts_with("\r\n"))
        return false;
    pos_ = after;
    // A CR without an LF stops the trimming and is left for check_string_character to refuse.
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || looking_at("\r\n"))) {
        pos_ += looking_at("\r\n") ? 2 : 1;
    }
    return true;
}

bool Parser::parse_multiline_string(std::string& out, char quote) {
    const std::size_t start = pos_;
    pos_ += 3;
    // A line end directly after the opening quotes is not part of the text. Only one is dropped,
    // so a second one is kept.
    if (looking_at("\n")) {
        pos_ += 1;
    } else if (looking_at("\r\n")) {
        pos_ += 2;
    }
    while (true) {
        if (at_end())
            return fail("unterminated string", start, pos_);
        const char c = peek();
        if (c == quote) {
            // Up to two quotes before the closing delimiter belong to the text.
            std::size_t run = 0;
            // The whole run is measured before deciding, because its last three quotes close the
            // string and the ones before them are text. In """a""""" the run is 5, which gives a""
            // as the text.
            while (pos_ + run < text_.size() && text_[pos_ + run] == quote)
                ++run;
            if (run < 3) {
                out.append(run, quote);
                pos_ += run;
                continue;
            }
            if (run > 5)
                return fail("too many quotes at the end of a string", pos_, pos_ + run);
            out.append(run - 3, quote);
            pos_ += run;
            return true;
        }
        if (c == '\\' && quote == '"') {
            // The line-ending form is tried first, since parse_escape would refuse a backslash
            // followed by a space or a line end.
            if (!skip_line_ending_backslash() && !parse_escape(out))
                return false;
            continue;
        }
        if (!check_string_character(pos_, true))
            return false;
        if (c == '\r') {  // CR LF, checked above; line ends read as LF
            out += '\n';
            pos_ += 2;
            continue;
        }
        out += c;
        ++pos_;
    }
}

}  // namespace halvern_toml::detail
