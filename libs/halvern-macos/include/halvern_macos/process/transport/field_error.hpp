#pragma once

// The error of a reply field that is missing or unusable.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvern_macos::process::transport {

// The message value type a reply field must have.
enum class FieldKind { UnsignedInteger, Data };
std::string_view field_kind_name(FieldKind kind);

// A reply field that is missing or unusable. It has no underlying cause.
class FieldError {
  public:
    enum class Kind { Missing, WrongType, TooLarge, InvalidDataPointer };

    static FieldError missing(std::string key) { return FieldError(Kind::Missing, std::move(key)); }
    static FieldError wrong_type(std::string key, FieldKind expected);
    static FieldError too_large(std::string key, std::size_t actual, std::size_t maximum);
    static FieldError invalid_data_pointer(std::string key, std::size_t length);

    Kind kind() const { return kind_; }
    const std::string& key() const { return key_; }
    FieldKind expected() const { return expected_; }
    std::size_t actual() const { return actual_; }
    std::size_t maximum() const { return maximum_; }
    std::size_t length() const { return actual_; }

    std::string message() const;

  private:
    FieldError(Kind kind, std::string key) : kind_(kind), key_(std::move(key)) {}

    Kind kind_;
    std::string key_;
    FieldKind expected_ = FieldKind::UnsignedInteger;
    std::size_t actual_ = 0;  // TooLarge: the byte count; InvalidDataPointer: the length
    std::size_t maximum_ = 0;
};

}  // namespace halvern_macos::process::transport
