#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_json/error.hpp"
#include "halvern_json/value.hpp"

namespace halvern_json {

// What a record does with a member it does not know.
enum class Mode {
    Lenient,  // skipped with its value (files that newer versions may extend)
    Strict,   // refused (protocol frames, which must match exactly)
};

struct MemberSpec {
    std::string_view name;
    bool required = true;
};

// A record read by member name. It may be an object, whose members come in any order, a known
// member given twice being refused; or an array holding exactly one value per member, in
// member order. A missing required member is reported by the first such name in member order.
class Record {
  public:
    static std::expected<Record, ReadError> read(const Value& value,
                                                 std::span<const MemberSpec> members, Mode mode);

    Record(Record&&) = default;
    Record& operator=(Record&&) = default;

    // The value of member `index` (in the order of the specs), or nullptr when absent.
    const Value* operator[](std::size_t index) const { return slots_[index]; }

  private:
    explicit Record(std::vector<const Value*> slots, std::vector<Value> owned = {})
        : owned_(std::move(owned)), slots_(std::move(slots)) {}
    // The elements of a record given as a byte array, which the slots point into.
    std::vector<Value> owned_;
    std::vector<const Value*> slots_;
};

std::expected<std::string, ReadError> read_string(const Value& value);
std::expected<bool, ReadError> read_bool(const Value& value);
// Exact integers: a number without fraction or exponent, within the type's range.
std::expected<std::uint64_t, ReadError> read_u64(const Value& value);
std::expected<std::uint32_t, ReadError> read_u32(const Value& value);
std::expected<std::int64_t, ReadError> read_i64(const Value& value);
std::expected<std::int32_t, ReadError> read_i32(const Value& value);
// A byte array (ParseOptions::byte_arrays) is refused here: its bytes are in its text.
std::expected<const std::vector<Value>*, ReadError> read_array(const Value& value);
std::expected<const std::vector<Member>*, ReadError> read_object(const Value& value);

// A tagged variant: the bare name as a string, or an object with exactly one member whose key is
// the name and whose value is the payload. Names are case-sensitive.
struct Variant {
    std::size_t index;     // into the names given
    const Value* payload;  // nullptr for the bare-name form
};
std::expected<Variant, ReadError> read_variant(const Value& value,
                                               std::span<const std::string_view> names);

// An enumeration: a variant whose payload is absent or null.
std::expected<std::size_t, ReadError> read_enum(const Value& value,
                                                std::span<const std::string_view> names);

}  // namespace halvern_json
