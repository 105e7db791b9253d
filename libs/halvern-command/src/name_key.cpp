/*
 * Turns an environment variable name into a key that ignores case. A name that is valid UTF-8
 * becomes a list of lowered groups, one for each code point; other names keep their bytes as
 * given.
 */
#include "halvern_command/name_key.hpp"

#include <functional>

#include "halvern_text/unicode.hpp"
#include "halvern_text/utf8.hpp"

namespace halvern_command::environment {

namespace {

constexpr char32_t kReplacementCharacter = U'\uFFFD';

void mix(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// Groups are kept apart rather than joined, so a code point that lowers to two characters stays
// distinct from those two written out. The constructor passes only valid text, so the replacement
// character serves callers that have not checked theirs.
model::CaseFoldedText case_folded_text(std::string_view text) {
    model::CaseFoldedText folded;
    for (std::size_t offset = 0; offset < text.size();) {
        const halvern_text::Utf8Step step = halvern_text::decode_utf8_step(text, offset);
        folded.groups.push_back(
            halvern_text::lower_code_point(step.valid ? step.code_point : kReplacementCharacter));
        offset += step.length;
    }
    return folded;
}

namespace model {

EnvironmentNameKey::EnvironmentNameKey(std::string_view name)
    : value_(halvern_text::is_valid_utf8(name)
                 ? decltype(value_)(case_folded_text(name))
                 : decltype(value_)(std::in_place_type<std::string>, name)) {}

std::size_t EnvironmentNameKey::hash() const {
    // The variant index as the first seed makes the two forms start from different values.
    std::size_t seed = value_.index();
    if (form() == Form::Raw) {
        mix(seed, std::hash<std::string>{}(raw()));
        return seed;
    }
    for (const std::u32string& group : folded().groups) {
        mix(seed, std::hash<std::u32string>{}(group));
    }
    return seed;
}

}  // namespace model

}  // namespace halvern_command::environment
