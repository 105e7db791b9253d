// The factories and texts of the reply field error.
#include "halvern_macos/process/transport/field_error.hpp"

#include "halvern_sys/kind_text.hpp"

namespace halvern_macos::process::transport {

namespace {

using Kind = FieldError::Kind;

// Builds the error for a bad field in a helper reply and renders it as text. Each factory stores
// the kind, the key and only the details that its kind needs, and message() later picks the
// template for that kind from this table.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::Missing, "Missing", "helper message is missing field {key:?}"},
    {Kind::WrongType, "WrongType", "helper message field {key:?} must be {expected}"},
    {Kind::TooLarge, "TooLarge",
     "helper message field {key:?} has {actual} bytes, exceeding {maximum}"},
    {Kind::InvalidDataPointer, "InvalidDataPointer",
     "helper message field {key:?} has a null data pointer for {actual} bytes"},
});
// These are the names message() supplies; a new placeholder has to be added in both places.
static_assert(halvern_sys::well_formed(kTexts, {"key", "expected", "actual", "maximum"}));

}  // namespace

// A kind other than UnsignedInteger reads as "Data", so a third kind would need its own branch.
std::string_view field_kind_name(FieldKind kind) {
    return kind == FieldKind::UnsignedInteger ? "UnsignedInteger" : "Data";
}

FieldError FieldError::wrong_type(std::string key, FieldKind expected) {
    FieldError error(Kind::WrongType, std::move(key));
    error.expected_ = expected;
    return error;
}

FieldError FieldError::too_large(std::string key, std::size_t actual, std::size_t maximum) {
    FieldError error(Kind::TooLarge, std::move(key));
    error.actual_ = actual;
    error.maximum_ = maximum;
    return error;
}

FieldError FieldError::invalid_data_pointer(std::string key, std::size_t length) {
    FieldError error(Kind::InvalidDataPointer, std::move(key));
    error.actual_ = length;
    return error;
}

// Passes all four values whatever the kind, and the template selects among them: a size of 10
// against a limit of 8 ends in "has 10 bytes, exceeding 8".
std::string FieldError::message() const {
    return halvern_sys::render(kTexts, kind_, halvern_sys::field("key", key_),
                               halvern_sys::field("expected", field_kind_name(expected_)),
                               halvern_sys::field("actual", actual_),
                               halvern_sys::field("maximum", maximum_));
}

}  // namespace halvern_macos::process::transport
