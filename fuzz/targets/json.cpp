// The JSON reader, plain and with byte arrays kept as bytes: both readings must accept the same
// texts, refuse the same texts with the same error, and agree on every byte array's elements.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "halvern_json/reader.hpp"

namespace {

using halvern_json::Value;

void expect(bool holds) {
    if (!holds)
        std::abort();
}

// Whether `compact` is `plain` with some byte arrays kept as bytes.
void expect_same(const Value& compact, const Value& plain) {
    expect(compact.type == plain.type);
    expect(compact.position.line == plain.position.line);
    expect(compact.position.column == plain.position.column);
    if (compact.byte_array) {
        const auto elements = halvern_json::byte_array_elements(compact);
        expect(elements.size() == plain.elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i)
            expect_same(elements[i], plain.elements[i]);
        return;
    }
    expect(compact.text == plain.text && compact.boolean == plain.boolean);
    expect(compact.elements.size() == plain.elements.size());
    for (std::size_t i = 0; i < plain.elements.size(); ++i)
        expect_same(compact.elements[i], plain.elements[i]);
    expect(compact.members.size() == plain.members.size());
    for (std::size_t i = 0; i < plain.members.size(); ++i) {
        expect(compact.members[i].key == plain.members[i].key);
        expect_same(compact.members[i].value, plain.members[i].value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto plain = halvern_json::parse(text);
    const auto compact = halvern_json::parse(text, {.byte_arrays = true});
    if (!plain) {
        (void)plain.error().message();
        // The compact reading holds fewer values, so where the plain one ran out of its budget
        // it may get further; any other refusal is the same.
        if (plain.error().kind() != halvern_json::ReadError::Kind::TooManyValues)
            expect(!compact && compact.error().message() == plain.error().message());
        return 0;
    }
    expect(compact.has_value());
    expect_same(*compact, *plain);
    return 0;
}
