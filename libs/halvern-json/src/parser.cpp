/*
 * Turns JSON text into a tree of Values, or into the first error with its position. One cursor
 * moves forward over the bytes: parse_value looks at the first byte and hands over to the parser
 * for that form, and arrays and objects call parse_value again for their contents. The cursor, the
 * line data and the remaining value budget are shared by all these steps, so each step must leave
 * the cursor just past what it took. A compact byte array can be stored as packed bytes instead of
 * elements, and byte_array_elements expands it again when a caller needs separate values.
 */
#include <halvern_sys/try.hpp>
#include <halvern_text/utf8.hpp>
#include <string>

#include "halvern_json/reader.hpp"

namespace halvern_json {

namespace {

using Kind = ReadError::Kind;

// Recursive descent over the bytes. Recursion is bounded by max_depth, so hostile nesting
// cannot exhaust the stack. Lines are counted while skipping white space: a raw line feed can
// stand nowhere else in valid JSON.
class Parser {
  public:
    // The value budget is fixed from the input size before parsing starts, and the whole document
    // draws on it.
    Parser(std::string_view text, ParseOptions options)
        : text_(text), options_(options), values_left_(value_budget(text.size())) {}

    // Accepts exactly one value with optional white space around it. Empty or blank input ends in
    // UnexpectedEnd from parse_value.
    std::expected<Value, ReadError> document() {
        if (text_.starts_with("\xEF\xBB\xBF")) {
            return fail(Kind::ByteOrderMark);
        }
        auto value = parse_value(0);
        if (!value) {
            return value;
        }
        skip_white_space();
        if (pos_ != text_.size()) {
            return fail(Kind::TrailingCharacters);
        }
        return value;
    }

  private:
    // The column counts bytes, not characters: after a two-byte UTF-8 character the column is two
    // higher.
    Position here() const { return Position{line_, pos_ - line_start_ + 1}; }
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // Reports at the cursor, so callers must leave it on the offending byte. When the input has
    // run out, the kind becomes UnexpectedEnd: a lone "-" is cut short, while "-x" is an
    // InvalidNumber at column 2.
    std::unexpected<ReadError> fail(Kind kind) const {
        return std::unexpected(ReadError(
            at_end() && kind != Kind::TrailingCharacters ? Kind::UnexpectedEnd : kind, here()));
    }

    void skip_white_space() {
        while (!at_end()) {
            const char c = peek();
            // Only a line feed starts a new line, so "\r\n" counts once and a lone carriage return
            // just takes up a column.
            if (c == '\n') {
                ++pos_;
                ++line_;
                line_start_ = pos_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else {
                break;
            }
        }
    }

    // `depth` is the number of containers around this value; a container adds itself before it
    // checks the limit. In "[[1]]" the outer array has depth 1, the inner one 2.
    std::expected<Value, ReadError> parse_value(std::size_t depth) {
        skip_white_space();
        if (at_end()) {
            return fail(Kind::UnexpectedEnd);
        }
        Value value;
        // Taken after the white space is skipped and before anything is consumed, so later checks
        // on the finished value point at its first byte.
        value.position = here();
        // Each scalar and each container costs one unit, object keys cost nothing. The check comes
        // before the decrement because the counter is unsigned and would wrap at zero.
        if (values_left_ == 0) {
            return std::unexpected(ReadError(Kind::TooManyValues, value.position));
        }
        --values_left_;
        switch (peek()) {
            case '{':
                return parse_object(std::move(value), depth + 1);
            case '[':
                return parse_array(std::move(value), depth + 1);
            case '"': {
                value.type = Type::String;
                value.text = HALVERN_TRY(parse_string());
                return value;
            }
            case 't':
                return parse_literal(std::move(value), "true", Type::Boolean, true);
            case 'f':
                return parse_literal(std::move(value), "false", Type::Boolean, false);
            case 'n':
                return parse_literal(std::move(value), "null", Type::Null, false);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    return parse_number(std::move(value));
                }
                return fail(Kind::ExpectedValue);
        }
    }

    // Does not look at what follows the word: "truex" yields true and leaves the "x" for the
    // caller, which reports it as trailing characters or a missing separator.
    std::expected<Value, ReadError> parse_literal(Value value, std::string_view word, Type type,
                                                  bool boolean) {
        if (text_.substr(pos_, word.size()) != word) {
            // A prefix of the word cut off by the end of input is an unexpected end.
            if (word.starts_with(text_.substr(pos_))) {
                // Moves the error position to the end of the input: "tru" is reported at column 4,
                // where the next letter was due, but "trx" at its "t".
                pos_ = text_.size();
                return fail(Kind::UnexpectedEnd);
            }
            return fail(Kind::ExpectedValue);
        }
        pos_ += word.size();
        value.type = type;
        value.boolean = boolean;
        return value;
    }

    bool digit_here() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

    void skip_digits() {
        while (digit_here()) {
            ++pos_;
        }
    }

    // Checks the JSON number grammar and keeps the text as written, without converting it; the
    // range is judged later by the integer readers. "1e5" and "-0" are therefore stored unchanged.
    std::expected<Value, ReadError> parse_number(Value value) {
        const std::size_t start = pos_;
        if (peek() == '-') {
            ++pos_;
        }
        if (!digit_here()) {
            return fail(Kind::InvalidNumber);
        }
        // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at its second digit.
        if (peek() == '0') {
            ++pos_;
            if (digit_here()) {
                return fail(Kind::InvalidNumber);
            }
        } else {
            skip_digits();
        }
        if (!at_end() && peek() == '.') {
            ++pos_;
            if (!digit_here()) {
                return fail(Kind::InvalidNumber);
            }
            skip_digits();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                ++pos_;
            }
            if (!digit_here()) {
                return fail(Kind::InvalidNumber);
            }
            skip_digits();
        }
        value.type = Type::Number;
        value.text.assign(text_.substr(start, pos_ - start));
        return value;
    }

    // Reads exactly four hex digits of either case, most significant first: "00e9" gives 14 * 16 +
    // 9 = 233. The result is at most 0xFFFF, and a bad digit is reported at its own position.
    std::expected<unsigned, ReadError> parse_hex4() {
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) {
                return fail(Kind::UnexpectedEnd);
            }
            const char c = peek();
            unsigned digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return fail(Kind::InvalidEscape);
            }
            unit = unit * 16 + digit;
            ++pos_;
        }
        return unit;
    }

    // At the "u" of a \u escape; appends the code point, pairing surrogates.
    std::expected<void, ReadError> parse_unicode_escape(std::string& out) {
        // The cursor is on the "u", so leaving out the + 1 that here() adds gives the column of
        // the byte before it.
        const Position escape_start{line_, pos_ - line_start_};  // the backslash
        ++pos_;
        const auto unit = HALVERN_TRY(parse_hex4());
        char32_t code_point = unit;
        // A low surrogate is only valid as the second half of a pair, and the code below consumes
        // that half itself, so one met here has no partner.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::unexpected(ReadError(Kind::LoneSurrogate, escape_start));
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // substr shortens its result at the end of the input, so the comparison also fails
            // there without reading past it.
            if (text_.substr(pos_, 2) != "\\u") {
                return std::unexpected(ReadError(Kind::LoneSurrogate, escape_start));
            }
            pos_ += 2;
            const auto low = HALVERN_TRY(parse_hex4());
            if (low < 0xDC00 || low > 0xDFFF) {
                return std::unexpected(ReadError(Kind::LoneSurrogate, escape_start));
            }
            code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        halvern_text::append_utf8(out, code_point);
        return {};
    }

    // At the opening quote.
    std::expected<std::string, ReadError> parse_string() {
        ++pos_;
        std::string out;
        // Start of the bytes that were scanned but not yet copied. Plain text is appended in whole
        // runs, at an escape or at the closing quote, instead of byte by byte.
        std::size_t run_start = pos_;
        while (true) {
            if (at_end()) {
                return fail(Kind::UnexpectedEnd);
            }
            const auto byte = static_cast<unsigned char>(peek());
            if (byte == '"') {
                out.append(text_.substr(run_start, pos_ - run_start));
                ++pos_;
                return out;
            }
            // Refusing raw control characters also keeps the line count right, since no line feed
            // can pass through a string uncounted.
            if (byte < 0x20) {
                return fail(Kind::ControlCharacter);
            }
            if (byte >= 0x80) {
                // The whole sequence is checked and stepped over but stays in the current run, so
                // its bytes are copied unchanged. An error is reported at its first byte.
                const auto step = halvern_text::decode_utf8_step(text_, pos_);
                if (!step.valid) {
                    return fail(Kind::InvalidUtf8);
                }
                pos_ += step.length;
                continue;
            }
            if (byte != '\\') {
                ++pos_;
                continue;
            }
            // The run has to be copied before the escape is decoded, or the decoded character
            // would land ahead of the text that precedes it.
            out.append(text_.substr(run_start, pos_ - run_start));
            ++pos_;
            if (at_end()) {
                return fail(Kind::UnexpectedEnd);
            }
            const char escape = peek();
            char simple = 0;
            switch (escape) {
                case '"':
                    simple = '"';
                    break;
                case '\\':
                    simple = '\\';
                    break;
                case '/':
                    simple = '/';
                    break;
                case 'b':
                    simple = '\b';
                    break;
                case 'f':
                    simple = '\f';
                    break;
                case 'n':
                    simple = '\n';
                    break;
                case 'r':
                    simple = '\r';
                    break;
                case 't':
                    simple = '\t';
                    break;
                case 'u': {
                    HALVERN_TRY(parse_unicode_escape(out));
                    // The cursor is already past the hex digits, so this case must skip the shared
                    // step below, which would swallow one more byte.
                    run_start = pos_;
                    continue;
                }
                default:
                    return fail(Kind::InvalidEscape);
            }
            out.push_back(simple);
            ++pos_;
            run_start = pos_;
        }
    }

    // At the opening bracket: checks the depth and steps past the bracket. True when the
    // container closes at once.
    std::expected<bool, ReadError> open_container(std::size_t depth, char close) {
        // A container at exactly max_depth is still accepted. The check runs before the bracket is
        // consumed, so the error points at the bracket.
        if (depth > max_depth) {
            return std::unexpected(ReadError(Kind::DepthLimit, here()));
        }
        ++pos_;
        skip_white_space();
        if (!at_end() && peek() == close) {
            ++pos_;
            return true;
        }
        return false;
    }

    // After an element or member: true past the closing bracket, false past a comma.
    std::expected<bool, ReadError> close_or_continue(char close, Kind expected_separator) {
        skip_white_space();
        if (at_end()) {
            return fail(Kind::UnexpectedEnd);
        }
        if (peek() != close && peek() != ',') {
            return fail(expected_separator);
        }
        ++pos_;
        // The cursor has moved on, so the byte just consumed is the one to compare. After a comma
        // the caller must find another item: "[1,]" fails in parse_value and {"a":1,} fails on the
        // missing key.
        return text_[pos_ - 1] == close;
    }

    // At "[": a byte array in the compact form (see ParseOptions) is taken whole into
    // `value`; anything else is left for the general parse, nothing consumed.
    bool take_byte_array(Value& value) {
        std::string bytes;
        // A separate cursor: pos_ moves only on success, which lets the general parse start over
        // from the bracket after a refusal.
        std::size_t at = pos_ + 1;
        while (true) {
            const std::size_t start = at;
            unsigned byte = 0;
            // Stops after three digits, so `byte` cannot exceed 999. In "1000" the fourth digit is
            // then neither a comma nor a bracket, and the array is refused.
            while (at < text_.size() && at - start < 3 && text_[at] >= '0' && text_[at] <= '9') {
                byte = byte * 10 + static_cast<unsigned>(text_[at] - '0');
                ++at;
            }
            const std::size_t digits = at - start;
            // No digits covers "[]", white space and nested values; an empty array is thus never
            // marked as a byte array. A leading zero as in "007" is left for parse_number to
            // report. The end check must come before text_[at] is read below.
            if (digits == 0 || byte > 0xFF || (digits > 1 && text_[start] == '0') ||
                at == text_.size()) {
                return false;
            }
            bytes.push_back(static_cast<char>(byte));
            if (text_[at] == ']') {
                break;
            }
            if (text_[at] != ',') {
                return false;
            }
            ++at;
        }
        // "[7,255]" ends up as the two bytes 0x07 and 0xFF, and the elements do not draw on the
        // value budget.
        pos_ = at + 1;
        value.type = Type::Array;
        value.byte_array = true;
        value.text = std::move(bytes);
        return true;
    }

    // At "[".
    std::expected<Value, ReadError> parse_array(Value value, std::size_t depth) {
        // An array that is too deep skips the compact form, so open_container below still reports
        // the depth limit.
        if (options_.byte_arrays && depth <= max_depth && take_byte_array(value)) {
            return value;
        }
        const bool empty = HALVERN_TRY(open_container(depth, ']'));
        value.type = Type::Array;
        if (empty) {
            return value;
        }
        while (true) {
            // The depth is passed on unchanged, because a nested container adds its own level in
            // parse_value.
            value.elements.push_back(HALVERN_TRY(parse_value(depth)));
            const bool closed = HALVERN_TRY(close_or_continue(']', Kind::ExpectedCommaOrBracket));
            if (closed) {
                return value;
            }
        }
    }

    // At "{".
    std::expected<Value, ReadError> parse_object(Value value, std::size_t depth) {
        const bool empty = HALVERN_TRY(open_container(depth, '}'));
        value.type = Type::Object;
        if (empty) {
            return value;
        }
        while (true) {
            skip_white_space();
            if (at_end()) {
                return fail(Kind::UnexpectedEnd);
            }
            if (peek() != '"') {
                return fail(Kind::KeyMustBeString);
            }
            Member member;
            member.key_position = here();
            member.key = HALVERN_TRY(parse_string());
            skip_white_space();
            if (at_end()) {
                return fail(Kind::UnexpectedEnd);
            }
            if (peek() != ':') {
                return fail(Kind::ExpectedColon);
            }
            ++pos_;
            member.value = HALVERN_TRY(parse_value(depth));
            value.members.push_back(std::move(member));
            const bool closed = HALVERN_TRY(close_or_continue('}', Kind::ExpectedCommaOrBrace));
            if (closed) {
                return value;
            }
        }
    }

    std::string_view text_;
    ParseOptions options_;
    // Values the document may still hold, counted across all nesting levels and never given back.
    std::size_t values_left_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    // Offset of the first byte of the current line; columns are measured from it, so it must
    // change together with line_.
    std::size_t line_start_ = 0;
};

}  // namespace

// Uses a fresh Parser for each call, since its cursor and budget serve one document only. The
// returned tree holds its own copies of the text.
std::expected<Value, ReadError> parse(std::string_view text, ParseOptions options) {
    return Parser(text, options).document();
}

// Rebuilds the elements the general parse would have produced, positions included. For "[7,255]"
// at column 1 the elements start at columns 2 and 4. An array not stored as bytes has empty text
// and gives an empty result.
std::vector<Value> byte_array_elements(const Value& array) {
    // The compact form has no space and no line break: each element starts one column after
    // the end of the one before it.
    std::vector<Value> elements;
    elements.reserve(array.text.size());
    Position position{array.position.line, array.position.column + 1};
    for (const char byte : array.text) {
        Value element;
        element.type = Type::Number;
        element.position = position;
        // The cast keeps bytes from 128 up from turning negative where char is signed. The text
        // matches the input exactly because leading zeros were refused.
        element.text = std::to_string(static_cast<unsigned char>(byte));
        position.column += element.text.size() + 1;
        elements.push_back(std::move(element));
    }
    return elements;
}

bool Value::is_integer() const {
    // parse_number has already checked the text, so a point or an exponent letter is all that can
    // set a non-integer apart.
    if (type != Type::Number || text.find_first_of(".eE") != std::string::npos) {
        return false;
    }
    return text != "-0";
}

}  // namespace halvern_json
