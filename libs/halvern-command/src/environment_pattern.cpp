/*
 * Turns a wildcard text into a list of tokens once, then matches names against that list without
 * reading the text again. Both sides are compared by decoded characters, and each token other than
 * a star consumes exactly one character of the name.
 */
#include "halvern_command/environment_pattern.hpp"

#include "halvern_text/unicode.hpp"
#include "halvern_text/utf8.hpp"

namespace halvern_command::environment::model {

namespace {

using error::CommandError;

constexpr char32_t kReplacementCharacter = U'\uFFFD';

}  // namespace

std::expected<EnvironmentPattern, CommandError> EnvironmentPattern::create(std::string text) {
    if (text.empty()) {
        return std::unexpected(CommandError::of(CommandError::Kind::EmptyEnvironmentPattern));
    }
    if (text.find('\0') != std::string::npos) {
        return std::unexpected(CommandError::of(CommandError::Kind::EnvironmentPatternContainsNul));
    }
    if (text.find('=') != std::string::npos) {
        return std::unexpected(
            CommandError::of(CommandError::Kind::EnvironmentPatternContainsEquals));
    }
    std::vector<Token> tokens;
    for (std::size_t offset = 0; offset < text.size();) {
        const halvern_text::Utf8Step step = halvern_text::decode_utf8_step(text, offset);
        offset += step.length;
        // An invalid sequence becomes a literal U+FFFD, so such a pattern can still match a name
        // that really contains that character.
        const char32_t c = step.valid ? step.code_point : kReplacementCharacter;
        if (c == U'*') {
            // A run of stars matches exactly what one star matches.
            if (tokens.empty() || tokens.back().kind != Token::Kind::Star) {
                tokens.push_back({Token::Kind::Star, 0, {}});
            }
        } else if (c == U'?') {
            tokens.push_back({Token::Kind::AnyOne, 0, {}});
        } else {
            tokens.push_back({Token::Kind::Character, c, halvern_text::lower_code_point(c)});
        }
    }
    // Folded from the text and not from the shortened token list, so a** and a* stay two distinct
    // patterns although they match the same names.
    CaseFoldedText folded = case_folded_text(text);
    return EnvironmentPattern(std::move(text), std::move(folded), std::move(tokens));
}

bool EnvironmentPattern::matches(std::string_view name) const {
    const std::optional<std::u32string> characters = halvern_text::decode_utf8(name);
    if (!characters) {
        return false;
    }
    const std::u32string& subject = *characters;
    const auto token_matches = [&](const Token& token, char32_t c) {
        switch (token.kind) {
            case Token::Kind::AnyOne:
                return true;
            case Token::Kind::Character:
                // Lower-case forms are compared whole, so a character that lowers to two does not
                // match those two written separately.
                return token.character == c || token.lowered == halvern_text::lower_code_point(c);
            case Token::Kind::Star:
                return false;
        }
        return false;
    };

    // Single-star backtracking: only the latest star is a resumption point. With stars that
    // match any run this gives the same answers as a full search, in linear space.
    std::size_t p = 0;
    std::size_t s = 0;
    // The token count serves as the marker because no token has that index.
    std::size_t star = tokens_.size();  // none yet
    std::size_t resume = 0;
    while (s < subject.size()) {
        // For P*H against PATHH, the star first takes "AT" and H matches the first H. One H is
        // then left over, so the star grows to "ATH" and the last H completes the match.
        if (p < tokens_.size() && tokens_[p].kind == Token::Kind::Star) {
            star = p++;
            resume = s;
        } else if (p < tokens_.size() && token_matches(tokens_[p], subject[s])) {
            ++p;
            ++s;
        } else if (star != tokens_.size()) {
            // Gives the latest star one more character and retries the tokens after it.
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end match nothing, so PATH* accepts PATH; any other token left over means
    // the name was too short.
    while (p < tokens_.size() && tokens_[p].kind == Token::Kind::Star) {
        ++p;
    }
    return p == tokens_.size();
}

}  // namespace halvern_command::environment::model
