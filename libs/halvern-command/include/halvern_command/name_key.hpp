#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvern_command::environment::model {

// The case-insensitive form of a text: for each character, the characters of its full lower-case
// mapping. The grouping is kept, so "İ" (one character lowering to two) never equals "i̇" (those
// two characters written out).
struct CaseFoldedText {
    std::vector<std::u32string> groups;

    // Group by group, each group as a sequence of code points; a prefix sorts first.
    auto operator<=>(const CaseFoldedText&) const = default;
    bool operator==(const CaseFoldedText&) const = default;
};

// The identity of an environment variable name: folded when the name is UTF-8, its raw bytes
// otherwise. A folded key never equals a raw key, and every folded key sorts before every raw
// key; raw keys order by unsigned bytes.
class EnvironmentNameKey {
  public:
    enum class Form : std::uint8_t { Folded, Raw };

    explicit EnvironmentNameKey(std::string_view name);

    Form form() const { return static_cast<Form>(value_.index()); }
    // Valid only for the matching form.
    const CaseFoldedText& folded() const { return std::get<CaseFoldedText>(value_); }
    const std::string& raw() const { return std::get<std::string>(value_); }

    std::size_t hash() const;

    auto operator<=>(const EnvironmentNameKey&) const = default;
    bool operator==(const EnvironmentNameKey&) const = default;

  private:
    std::variant<CaseFoldedText, std::string> value_;
};

struct EnvironmentNameKeyHash {
    std::size_t operator()(const EnvironmentNameKey& key) const { return key.hash(); }
};

}  // namespace halvern_command::environment::model

namespace halvern_command::environment {

// The folded form of a text. Bytes that are not UTF-8 stand for U+FFFD, one per maximal invalid
// subpart, so the result is defined for any input.
model::CaseFoldedText case_folded_text(std::string_view text);

}  // namespace halvern_command::environment
