/*
 * Turns a ReadError into one line of text for people: a table maps each kind to its name and
 * message, and message() fills in the details and appends the position. Texts that need details
 * hold placeholders, which are filled from the error's own subject and expected strings and from
 * the parser's depth limit.
 */
#include "halvern_json/error.hpp"

#include <fmt/format.h>

#include <halvern_sys/kind_text.hpp>

namespace halvern_json {

namespace {

using Kind = ReadError::Kind;

// Names and texts from the input are shown quoted: they may hold anything, line breaks included.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::UnexpectedEnd, "UnexpectedEnd", "unexpected end of input"},
    {Kind::ByteOrderMark, "ByteOrderMark", "a byte order mark is not allowed"},
    {Kind::ExpectedValue, "ExpectedValue", "expected a value"},
    {Kind::ExpectedColon, "ExpectedColon", "expected `:`"},
    {Kind::ExpectedCommaOrBrace, "ExpectedCommaOrBrace", "expected `,` or `}}`"},
    {Kind::ExpectedCommaOrBracket, "ExpectedCommaOrBracket", "expected `,` or `]`"},
    {Kind::KeyMustBeString, "KeyMustBeString", "key must be a string"},
    {Kind::InvalidNumber, "InvalidNumber", "invalid number"},
    {Kind::InvalidEscape, "InvalidEscape", "invalid escape"},
    {Kind::LoneSurrogate, "LoneSurrogate", "unpaired surrogate in \\u escape"},
    {Kind::ControlCharacter, "ControlCharacter", "control character in string"},
    {Kind::InvalidUtf8, "InvalidUtf8", "invalid UTF-8 in string"},
    {Kind::TrailingCharacters, "TrailingCharacters", "trailing characters"},
    {Kind::DepthLimit, "DepthLimit", "nesting deeper than {max_depth} levels"},
    {Kind::TooManyValues, "TooManyValues", "more values than a document of this size may hold"},
    {Kind::InvalidType, "InvalidType", "invalid type: {subject}, expected {expected}"},
    {Kind::IntegerOutOfRange, "IntegerOutOfRange", "integer {subject} out of range for {expected}"},
    {Kind::DuplicateField, "DuplicateField", "duplicate field {subject:?}"},
    {Kind::MissingField, "MissingField", "missing field {subject:?}"},
    {Kind::UnknownField, "UnknownField", "unknown field {subject:?}"},
    {Kind::UnknownVariant, "UnknownVariant", "unknown variant {subject:?}"},
    {Kind::InvalidLength, "InvalidLength", "invalid length {subject}, expected {expected}"},
});
// Lists the placeholders that message() supplies. A text that uses a new one needs it added both
// here and as a field in that call.
static_assert(halvern_sys::well_formed(kTexts, {"subject", "expected", "max_depth"}));

}  // namespace

std::string ReadError::message() const {
    using halvern_sys::field;
    // The same three fields are passed whatever the kind is; a text such as "invalid number" names
    // none of them, and the position is added here so that no table entry has to carry it.
    return fmt::format(
        "{} at line {} column {}",
        halvern_sys::render(kTexts, kind_, field("subject", subject_), field("expected", expected_),
                            field("max_depth", max_depth)),
        position_.line, position_.column);
}

}  // namespace halvern_json
