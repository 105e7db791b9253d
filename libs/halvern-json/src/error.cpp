#include "halvern_json/error.hpp"

#include <fmt/format.h>

#include <halvern_text/quote.hpp>

namespace halvern_json {

namespace {

std::string describe(const ReadError& error) {
    using Kind = ReadError::Kind;
    // Names and texts from the input are shown quoted: they may hold anything, line breaks
    // included.
    const auto& subject = error.subject();
    switch (error.kind()) {
        case Kind::UnexpectedEnd:
            return "unexpected end of input";
        case Kind::ByteOrderMark:
            return "a byte order mark is not allowed";
        case Kind::ExpectedValue:
            return "expected a value";
        case Kind::ExpectedColon:
            return "expected `:`";
        case Kind::ExpectedCommaOrBrace:
            return "expected `,` or `}`";
        case Kind::ExpectedCommaOrBracket:
            return "expected `,` or `]`";
        case Kind::KeyMustBeString:
            return "key must be a string";
        case Kind::InvalidNumber:
            return "invalid number";
        case Kind::InvalidEscape:
            return "invalid escape";
        case Kind::LoneSurrogate:
            return "unpaired surrogate in \\u escape";
        case Kind::ControlCharacter:
            return "control character in string";
        case Kind::InvalidUtf8:
            return "invalid UTF-8 in string";
        case Kind::TrailingCharacters:
            return "trailing characters";
        case Kind::DepthLimit:
            return fmt::format("nesting deeper than {} levels", max_depth);
        case Kind::TooManyValues:
            return "more values than a document of this size may hold";
        case Kind::InvalidType:
            return fmt::format("invalid type: {}, expected {}", subject, error.expected());
        case Kind::IntegerOutOfRange:
            return fmt::format("integer {} out of range for {}", subject, error.expected());
        case Kind::DuplicateField:
            return fmt::format("duplicate field {}", halvern_text::quote(subject));
        case Kind::MissingField:
            return fmt::format("missing field {}", halvern_text::quote(subject));
        case Kind::UnknownField:
            return fmt::format("unknown field {}", halvern_text::quote(subject));
        case Kind::UnknownVariant:
            return fmt::format("unknown variant {}", halvern_text::quote(subject));
        case Kind::InvalidLength:
            return fmt::format("invalid length {}, expected {}", subject, error.expected());
    }
    return "invalid JSON";
}

}  // namespace

std::string ReadError::message() const {
    return fmt::format("{} at line {} column {}", describe(*this), position_.line,
                       position_.column);
}

}  // namespace halvern_json
