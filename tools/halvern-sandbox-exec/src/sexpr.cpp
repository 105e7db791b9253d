// Reading profile text into expressions.
#include "sexpr.hpp"

#include <fmt/format.h>

#include "halvern_sys/try.hpp"

namespace halvern_sandbox_exec {

namespace {

// The generator nests four lists at most; anything far deeper is not its output.
constexpr std::size_t kMaximumDepth = 16;

bool is_blank(char c) {
    return c == ' ' || c == '\n';
}

bool is_symbol_character(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) {
        return false;
    }
    return c != '(' && c != ')' && c != '"' && c != ';' && c != '#';
}

}  // namespace

bool ExpressionReader::at_end() {
    while (position_ < text_.size() && is_blank(text_[position_])) {
        ++position_;
    }
    return position_ >= text_.size();
}

std::string_view ExpressionReader::rest() {
    at_end();
    return text_.substr(position_);
}

ExecError ExpressionReader::failure(std::string_view what) const {
    return ExecError::profile(fmt::format("{} at byte {} of the profile", what, position_));
}

std::expected<Expression, ExecError> ExpressionReader::read() {
    return read_at_depth(0);
}

std::expected<Expression, ExecError> ExpressionReader::read_at_depth(std::size_t depth) {
    if (at_end()) {
        return std::unexpected(failure("the profile ends inside a form"));
    }
    const char c = text_[position_];
    if (c == '(') {
        if (depth >= kMaximumDepth) {
            return std::unexpected(failure("forms nest too deeply"));
        }
        ++position_;
        Expression list;
        while (true) {
            if (at_end()) {
                return std::unexpected(failure("a form is not closed"));
            }
            if (text_[position_] == ')') {
                ++position_;
                return list;
            }
            list.items.push_back(HALVERN_TRY(read_at_depth(depth + 1)));
        }
    }
    if (c == '"') {
        return Expression{Expression::Type::String, HALVERN_TRY(read_quoted(false)), {}};
    }
    if (c == '#') {
        if (position_ + 1 >= text_.size() || text_[position_ + 1] != '"') {
            return std::unexpected(failure("a \"#\" does not start a regular expression"));
        }
        ++position_;
        return Expression{Expression::Type::Regex, HALVERN_TRY(read_quoted(true)), {}};
    }
    if (!is_symbol_character(c)) {
        return std::unexpected(failure("unexpected character"));
    }
    const std::size_t start = position_;
    while (position_ < text_.size() && is_symbol_character(text_[position_])) {
        ++position_;
    }
    if (position_ < text_.size() && !is_blank(text_[position_]) && text_[position_] != ')' &&
        text_[position_] != '(') {
        return std::unexpected(failure("unexpected character after a symbol"));
    }
    return Expression{
        Expression::Type::Symbol, std::string(text_.substr(start, position_ - start)), {}};
}

std::expected<std::string, ExecError> ExpressionReader::read_quoted(bool regex) {
    ++position_;  // the opening quote
    std::string out;
    while (position_ < text_.size()) {
        const char c = text_[position_];
        if (c == '"') {
            ++position_;
            return out;
        }
        if (c == '\\') {
            if (!regex) {
                return std::unexpected(failure("a string holds a backslash"));
            }
            if (position_ + 1 >= text_.size()) {
                break;
            }
            // Every backslash of the expression starts a pair of its own, so a pair is taken
            // whole: `\"` is the profile's quote, anything else stays as written.
            const char next = text_[position_ + 1];
            if (next != '"') {
                out.push_back(c);
            }
            out.push_back(next);
            position_ += 2;
            continue;
        }
        // An expression spells a name's line feed as the byte itself (a path may hold any byte
        // but NUL); the generator's plain strings are fixed words and never hold one.
        if (c == '\0' || (c == '\n' && !regex)) {
            return std::unexpected(failure("a string holds a line feed or a NUL"));
        }
        out.push_back(c);
        ++position_;
    }
    return std::unexpected(failure("a string is not closed"));
}

}  // namespace halvern_sandbox_exec
