#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_command/error.hpp"
#include "halvern_command/name_key.hpp"

namespace halvern_command::environment::model {

// A case-insensitive `*`/`?` wildcard over characters (not bytes), matched against whole
// variable names. It has no classes and no escape: a filter names variables, never paths.
class EnvironmentPattern {
  public:
    // Checks in order: empty, NUL, "=".
    static std::expected<EnvironmentPattern, error::CommandError> create(std::string text);

    const std::string& text() const { return text_; }
    const CaseFoldedText& folded() const { return folded_; }

    // True when the whole name matches; a name that is not UTF-8 never matches.
    bool matches(std::string_view name) const;

    // The folded text is the pattern's identity: path* equals PATH*.
    bool operator==(const EnvironmentPattern& other) const { return folded_ == other.folded_; }
    std::strong_ordering operator<=>(const EnvironmentPattern& other) const {
        return folded_ <=> other.folded_;
    }

  private:
    // One pattern position: a star, a question mark, or a character with its lower-case form.
    struct Token {
        enum class Kind : std::uint8_t { Star, AnyOne, Character } kind;
        char32_t character = 0;
        std::u32string lowered;
    };

    EnvironmentPattern(std::string text, CaseFoldedText folded, std::vector<Token> tokens)
        : text_(std::move(text)), folded_(std::move(folded)), tokens_(std::move(tokens)) {}

    std::string text_;
    CaseFoldedText folded_;
    std::vector<Token> tokens_;
};

}  // namespace halvern_command::environment::model
