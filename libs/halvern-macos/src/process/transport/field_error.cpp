// The factories and texts of the reply field error.
#include "halvern_macos/process/transport/field_error.hpp"

#include <fmt/format.h>

#include "halvern_text/quote.hpp"

namespace halvern_macos::process::transport {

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

std::string FieldError::message() const {
    const auto key = halvern_text::quote(key_);
    switch (kind_) {
        case Kind::Missing:
            return fmt::format("helper message is missing field {}", key);
        case Kind::WrongType:
            return fmt::format("helper message field {} must be {}", key,
                               field_kind_name(expected_));
        case Kind::TooLarge:
            return fmt::format("helper message field {} has {} bytes, exceeding {}", key, actual_,
                               maximum_);
        case Kind::InvalidDataPointer:
            return fmt::format("helper message field {} has a null data pointer for {} bytes", key,
                               actual_);
    }
    return {};
}

}  // namespace halvern_macos::process::transport
