#pragma once

// The TOML parser's internals, shared by the files that parse scalars and document structure.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halvern_toml/parse.hpp"
#include "halvern_toml/value.hpp"

namespace halvern_toml::detail {

struct KeySegment {
    std::string text;
    Span span;
};

// A recursive-descent parser. Every parse step returns false after recording the first error;
// nothing after that point is looked at.
class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::expected<Value, ParseError> parse_document();

  private:
    // Cursor.
    bool at_end() const { return pos_ >= text_.size(); }
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    bool has_more(std::size_t count) const { return text_.size() - pos_ >= count; }
    bool looking_at(std::string_view word) const { return text_.substr(pos_).starts_with(word); }
    bool fail(std::string message, std::size_t start, std::size_t end);
    bool fail_here(std::string message) { return fail(std::move(message), pos_, pos_ + 1); }

    // Layout: whitespace, comments and line ends.
    void skip_whitespace();
    bool at_newline() const;
    bool skip_comment();
    // Whitespace, comments and line ends, as allowed between array elements.
    bool skip_blank_lines();
    bool expect_end_of_line();

    // Keys. A dotted key's segments are pushed on `keys_` and stay there until the caller is
    // done with them, so that no key needs a container of its own.
    bool parse_key();
    bool parse_key_segment(KeySegment& segment);

    // Values.
    bool parse_value(Value& out, std::size_t depth);
    // `quote` is '"' for basic strings (with escapes) and '\'' for literal strings.
    bool parse_string(std::string& out, char quote);
    bool parse_single_line_string(std::string& out, char quote);
    bool parse_multiline_string(std::string& out, char quote);
    bool skip_line_ending_backslash();
    bool parse_escape(std::string& out);
    bool parse_number(Value& out);
    bool parse_datetime(Value& out);
    bool parse_array(Value& out, std::size_t depth);
    bool parse_inline_table(Value& out, std::size_t depth);
    bool check_string_character(std::size_t at, bool multiline);

    // Structure.
    bool parse_table_header(Value& root, Value*& current, std::size_t& current_depth);
    bool parse_key_value(Value& table, std::size_t section, std::size_t depth);
    Value* descend_for_header(Value& root, std::span<const KeySegment> path);
    bool check_depth(std::size_t depth, Span span);

    // Tables are built in document order and sorted once the whole document is read: a sorted
    // insert per key would make a table quadratic in its keys. A small table is searched
    // entry by entry; one that grows past `indexed_table_size` keys gets a hash index of its
    // keys, so that a large table stays linear without every small one paying for an index.
    static constexpr std::size_t indexed_table_size = 16;
    Value new_table(TableOrigin origin, Span span, std::size_t section = 0);
    TableEntry* lookup(Value& table, const std::string& key);
    Value& insert_entry(Value& table, const KeySegment& key, Value&& value);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t next_section_ = 1;
    std::optional<ParseError> error_;
    std::vector<KeySegment> keys_;
    // The indexes of the large tables: a table's table_id is one more than its position here,
    // and 0 for a table without one.
    std::vector<std::unordered_map<std::string, std::size_t>> key_index_;
};

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace halvern_toml::detail
