#pragma once

#include <string>

#include "halvern_json/value.hpp"

namespace halvern_json {

// Every fault of reading: syntax found by the parser, and record rules found by the readers of
// record.hpp. The message always ends with the line and column.
class ReadError {
  public:
    enum class Kind {
        UnexpectedEnd,
        ByteOrderMark,
        ExpectedValue,
        ExpectedColon,
        ExpectedCommaOrBrace,
        ExpectedCommaOrBracket,
        KeyMustBeString,
        InvalidNumber,
        InvalidEscape,
        LoneSurrogate,
        ControlCharacter,
        InvalidUtf8,
        TrailingCharacters,
        DepthLimit,
        TooManyValues,
        // subject: what was found; expected: what was wanted
        InvalidType,
        // subject: the number's text; expected: the integer type
        IntegerOutOfRange,
        // subject: the member name
        DuplicateField,
        MissingField,
        UnknownField,
        // subject: the variant name
        UnknownVariant,
        // subject: the array length; expected: the wanted length
        InvalidLength,
    };

    ReadError(Kind kind, Position position, std::string subject = {}, std::string expected = {})
        : kind_(kind),
          position_(position),
          subject_(std::move(subject)),
          expected_(std::move(expected)) {}

    Kind kind() const { return kind_; }
    Position position() const { return position_; }
    const std::string& subject() const { return subject_; }
    const std::string& expected() const { return expected_; }

    // "<description> at line L column C".
    std::string message() const;

  private:
    Kind kind_;
    Position position_;
    std::string subject_;
    std::string expected_;
};

// The deepest nesting of arrays and objects that the reader accepts.
inline constexpr std::size_t max_depth = 128;

// The most values a document of `text_bytes` bytes may hold. A parsed value takes about a
// hundred bytes while its text may take two, so without a bound a few megabytes of "[0,0,..."
// or "[[],[],..." would cost gigabytes; real documents hold far fewer values than this.
constexpr std::size_t value_budget(std::size_t text_bytes) {
    return 1024 + text_bytes / 4;
}

}  // namespace halvern_json
