#pragma once

// The expressions of the profile language as the generator writes them.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace halvern_sandbox_exec {

// One expression of the profile language as the generator writes it: a list, a bare symbol, a
// string "..." (never with a backslash or a line feed) or a regular-expression literal #"..."
// (in which only `\"` stands for a quote; every other backslash, and any line feed, belongs to
// the expression).
struct Expression {
    enum class Type { List, Symbol, String, Regex };

    Type type = Type::List;
    std::string text;
    std::vector<Expression> items;

    bool is_symbol(std::string_view name) const { return type == Type::Symbol && text == name; }
};

// Reads expressions from `text` starting at `position`, one at a time, skipping the blanks
// (spaces and line feeds) between them. Comments are not part of the generated text.
class ExpressionReader {
  public:
    explicit ExpressionReader(std::string_view text, std::size_t position = 0)
        : text_(text), position_(position) {}

    // Skips blanks; true when the text is used up.
    bool at_end();
    // The rest of the text after the blanks, for the fixed texts that are compared whole.
    std::string_view rest();
    void skip(std::size_t length) { position_ += length; }
    std::size_t position() const { return position_; }

    std::expected<Expression, ExecError> read();

  private:
    std::expected<Expression, ExecError> read_at_depth(std::size_t depth);
    std::expected<std::string, ExecError> read_quoted(bool regex);
    ExecError failure(std::string_view what) const;

    std::string_view text_;
    std::size_t position_;
};

}  // namespace halvern_sandbox_exec
