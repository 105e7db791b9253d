// Document structure: line layout, keys, tables, arrays and the rules against redefinition.

#include <algorithm>

#include "halvern_text/utf8.hpp"
#include "parser.hpp"

namespace halvern_toml::detail {

namespace {

constexpr const char* duplicate_key = "duplicate key";

// A dot is not a key character, so `3.14 = 1` has a two-segment key, "3" then "14". Digits and
// dashes may stand anywhere, even first.
bool is_bare_key_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

// Puts a table's entries in ascending key order. An entry is large, so a table of more than a
// few is sorted by the positions of its entries and then moved into place once, where sorting
// the entries themselves would move each of them many times.
void sort_entries(std::vector<TableEntry>& entries) {
    const auto by_key = [](const TableEntry& a, const TableEntry& b) { return a.key < b.key; };
    if (std::is_sorted(entries.begin(), entries.end(), by_key))
        return;
    if (entries.size() <= 8) {
        std::sort(entries.begin(), entries.end(), by_key);
        return;
    }
    // Only positions are sorted while the entries stay put: keys b, c, a would give the order 2,
    // 0, 1. Keys within a table are unique, so it does not matter that std::sort is unstable.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return entries[a].key < entries[b].key; });
    std::vector<TableEntry> sorted;
    sorted.reserve(entries.size());
    for (const std::size_t i : order)
        sorted.push_back(std::move(entries[i]));
    entries.swap(sorted);
}

// Puts every table's entries in ascending key order, as readers of the document expect.
void sort_tables(Value& value) {
    if (value.is(ValueKind::Table)) {
        sort_entries(value.table);
        for (auto& entry : value.table)
            sort_tables(entry.value);
    } else if (value.is(ValueKind::Array)) {
        // Elements keep their written order; only the tables inside them are sorted.
        for (auto& element : value.array)
            sort_tables(element);
    }
}

}  // namespace

Value Parser::new_table(TableOrigin origin, Span span, std::size_t section) {
    Value table;
    table.kind = ValueKind::Table;
    table.table_origin = origin;
    table.span = span;
    table.section = section;
    table.table_id = 0;
    return table;
}

// An id is the position in key_index_ plus one, which leaves 0 to mean a small table that is
// scanned entry by entry. The index stores positions, not pointers, so it stays right when the
// entries regrow or the whole table is moved. The returned pointer does not: the next insertion
// into the same table may invalidate it.
TableEntry* Parser::lookup(Value& table, const std::string& key) {
    if (table.table_id == 0) {
        for (TableEntry& entry : table.table) {
            if (entry.key == key)
                return &entry;
        }
        return nullptr;
    }
    const auto& index = key_index_[table.table_id - 1];
    const auto at = index.find(key);
    return at == index.end() ? nullptr : &table.table[at->second];
}

// Appends a new entry; the key must not be present.
Value& Parser::insert_entry(Value& table, const KeySegment& key, Value&& value) {
    auto& entries = table.table;
    if (table.table_id != 0) {
        // Indexed before the entry is appended, so entries.size() is the position the entry is
        // about to take.
        key_index_[table.table_id - 1].emplace(key.text, entries.size());
    } else if (entries.size() == indexed_table_size) {
        // On reaching the limit, the keys already held are indexed along with the new one. The
        // size of key_index_ after emplace_back is the new id: the first table to get here has its
        // index at position 0 and id 1.
        auto& index = key_index_.emplace_back();
        index.reserve(2 * indexed_table_size);
        for (std::size_t i = 0; i < entries.size(); ++i)
            index.emplace(entries[i].key, i);
        index.emplace(key.text, entries.size());
        table.table_id = key_index_.size();
    } else if (entries.empty()) {
        // Most tables hold a handful of keys: room for them at once spares the regrowth.
        entries.reserve(4);
    }
    return entries.emplace_back(key.text, key.span, std::move(value)).value;
}

// The first error wins, so a later failure cannot hide the cause. The result is false either way,
// which lets callers write `return fail(...)`.
bool Parser::fail(std::string message, std::size_t start, std::size_t end) {
    if (!error_)
        error_ = ParseError{std::move(message), {start, std::min(end, text_.size())}};
    return false;
}

// Depth 128 passes and 129 fails. Arrays and inline tables are tested before their contents are
// read, which bounds the recursion. The message spells the number out and has to change together
// with max_nesting_depth.
bool Parser::check_depth(std::size_t depth, Span span) {
    if (depth <= max_nesting_depth)
        return true;
    return fail("nesting deeper than 128 levels", span.start, span.end);
}

void Parser::skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\t'))
        ++pos_;
}

bool Parser::at_newline() const {
    return peek() == '\n' || looking_at("\r\n");
}

bool Parser::skip_comment() {
    if (peek() != '#')
        return true;
    // Stops in front of the line end and leaves it to the caller. A carriage return ends the
    // comment only when a line feed follows; a lone one is refused below as a control character.
    while (!at_end() && peek() != '\n') {
        const auto c = static_cast<unsigned char>(peek());
        if (c == '\r' && peek(1) == '\n')
            break;
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return fail_here("control character in a comment");
        ++pos_;
    }
    return true;
}

bool Parser::skip_blank_lines() {
    // Returns true at the first thing that is neither blank nor a comment, and also at the end of
    // the text, so callers still have to check what comes next.
    while (true) {
        skip_whitespace();
        if (!skip_comment())
            return false;
        if (!at_newline())
            return true;
        pos_ += peek() == '\n' ? 1 : 2;
    }
}

bool Parser::expect_end_of_line() {
    skip_whitespace();
    if (!skip_comment())
        return false;
    if (at_end())
        return true;
    if (at_newline()) {
        pos_ += peek() == '\n' ? 1 : 2;
        return true;
    }
    if (peek() == '\r')
        return fail_here("carriage return without line feed");
    return fail_here("expected a new line");
}

bool Parser::parse_key_segment(KeySegment& segment) {
    const std::size_t start = pos_;
    const char c = peek();
    if (c == '"' || c == '\'') {
        // Looked for first, because the opening two quotes alone would look like the empty key
        // `""`.
        if (looking_at(std::string(3, c)))
            return fail_here("a key cannot be a multi-line string");
        if (!parse_single_line_string(segment.text, c))
            return false;
    } else {
        while (!at_end() && is_bare_key_char(peek()))
            ++pos_;
        if (pos_ == start)
            return fail_here("expected a key");
        segment.text.assign(text_.substr(start, pos_ - start));
    }
    segment.span = {start, pos_};
    return true;
}

bool Parser::parse_key() {
    // Segments go on top of whatever the shared stack already holds, and the caller finds its own
    // by the size it noted before. Checking the count after each one stops an overlong dotted key
    // at its 129th segment. Whitespace behind the key is consumed too, so callers can test for `=`
    // or `]` at once.
    const std::size_t base = keys_.size();
    while (true) {
        KeySegment& segment = keys_.emplace_back();
        if (!parse_key_segment(segment))
            return false;
        if (!check_depth(keys_.size() - base, segment.span))
            return false;
        skip_whitespace();
        if (peek() != '.')
            return true;
        ++pos_;
        skip_whitespace();
    }
}

// `depth` is that of the container holding the value; an array or inline table counts one more.
// What follows the value is the caller's to check: `truex` gives true here and fails afterwards at
// the `x`.
bool Parser::parse_value(Value& out, std::size_t depth) {
    const std::size_t start = pos_;
    const char c = peek();
    if (c == '"' || c == '\'') {
        out.kind = ValueKind::String;
        if (!parse_string(out.text, c))
            return false;
        out.span = {start, pos_};
        return true;
    }
    if (c == '[')
        return parse_array(out, depth + 1);
    if (c == '{')
        return parse_inline_table(out, depth + 1);
    for (const bool b : {true, false}) {
        const std::string_view word = b ? "true" : "false";
        if (looking_at(word)) {
            pos_ += word.size();
            out.kind = ValueKind::Boolean;
            out.boolean = b;
            out.span = {start, pos_};
            return true;
        }
    }
    // Dates and times begin with digits as numbers do, so they must be recognised first. `1979-`
    // or `07:` is enough to decide, since no number has a dash or colon there, and the choice is
    // final.
    const bool date_like = has_more(5) && is_digit(peek()) && is_digit(peek(1)) &&
                           is_digit(peek(2)) && is_digit(peek(3)) && peek(4) == '-';
    const bool time_like = has_more(3) && is_digit(peek()) && is_digit(peek(1)) && peek(2) == ':';
    if (date_like || time_like)
        return parse_datetime(out);
    if (c == '+' || c == '-' || is_digit(c) || c == 'i' || c == 'n')
        return parse_number(out);
    return fail_here("expected a value");
}

bool Parser::parse_array(Value& out, std::size_t depth) {
    const std::size_t start = pos_++;
    out.kind = ValueKind::Array;
    out.array_origin = ArrayOrigin::Static;
    if (!check_depth(depth, {start, start + 1}))
        return false;
    // Skipping blank lines around elements lets an array span lines and hold comments. The test
    // for `]` is also reached after a comma, which is what accepts the trailing one in `[1, 2,]`.
    while (true) {
        if (!skip_blank_lines())
            return false;
        if (peek() == ']')
            break;
        Value element;
        if (!parse_value(element, depth))
            return false;
        out.array.push_back(std::move(element));
        if (!skip_blank_lines())
            return false;
        if (peek() == ',') {
            ++pos_;
            continue;
        }
        if (peek() != ']')
            return fail_here("expected `,` or `]` in an array");
        break;
    }
    ++pos_;
    out.span = {start, pos_};
    return true;
}

bool Parser::parse_inline_table(Value& out, std::size_t depth) {
    const std::size_t start = pos_++;
    out = new_table(TableOrigin::Inline, {start, start + 1});
    if (!check_depth(depth, out.span))
        return false;
    // Dotted keys inside the braces may extend each other; nothing outside may extend them.
    const std::size_t section = next_section_++;
    // Only spaces and tabs are skipped between entries, never line ends. After a comma another key
    // must follow, so `{a = 1,}` fails with "expected a key".
    skip_whitespace();
    if (peek() != '}') {
        while (true) {
            if (!parse_key_value(out, section, depth))
                return false;
            skip_whitespace();
            if (peek() == ',') {
                ++pos_;
                skip_whitespace();
                continue;
            }
            if (peek() != '}')
                return fail_here("expected `,` or `}` in an inline table");
            break;
        }
    }
    ++pos_;
    out.span = {start, pos_};
    out.table_origin = TableOrigin::Inline;
    return true;
}

bool Parser::parse_key_value(Value& table, std::size_t section, std::size_t depth) {
    // The key's segments stay on the stack while its value is read (an inline table there
    // pushes its own keys above them, and takes them off again) and go when this key is done.
    const std::size_t base = keys_.size();
    // A destructor, so that the early returns below give the segments back too.
    struct Release {
        std::vector<KeySegment>& keys;
        std::size_t base;
        ~Release() { keys.resize(base); }
    } release{keys_, base};
    if (!parse_key())
        return false;
    const std::size_t segments = keys_.size() - base;
    if (!check_depth(depth + segments, keys_.back().span))
        return false;
    if (peek() != '=')
        return fail_here("expected `=` after a key");
    ++pos_;
    skip_whitespace();
    Value value;
    // The depth passed is that of the table receiving the last segment. For `a.b = [1]` at the
    // root it is 0 + 2 - 1 = 1, and the array itself counts as 2. No table has been touched yet,
    // so an error inside the value is reported ahead of a duplicate key.
    if (!parse_value(value, depth + segments - 1))
        return false;

    // Formed only after the value is read, because an inline table in it may have grown keys_ and
    // moved its storage.
    const std::span<const KeySegment> key(keys_.data() + base, segments);
    Value* node = &table;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
        TableEntry* entry = lookup(*node, key[i].text);
        if (entry == nullptr) {
            node =
                &insert_entry(*node, key[i], new_table(TableOrigin::Dotted, key[i].span, section));
            continue;
        }
        Value& child = entry->value;
        if (!child.is(ValueKind::Table))
            return fail(duplicate_key, key[i].span.start, key[i].span.end);
        if (child.table_origin == TableOrigin::Implicit) {
            // A table that only a header path created may still be filled by dotted keys; from
            // then on it counts as defined by them.
            child.table_origin = TableOrigin::Dotted;
            child.section = section;
        } else if (child.table_origin != TableOrigin::Dotted || child.section != section) {
            // Refuses tables with a header or braces of their own, and those that dotted keys of
            // another section made. After `[a.b]`, the line `b.c = 1` under `[a]` ends here.
            return fail(duplicate_key, key[i].span.start, key[i].span.end);
        }
        node = &child;
    }
    // An existing table counts as well: after `a.b = 1`, `a = 2` is a duplicate.
    if (lookup(*node, key.back().text) != nullptr) {
        return fail(duplicate_key, key.back().span.start, key.back().span.end);
    }
    insert_entry(*node, key.back(), std::move(value));
    return true;
}

// Walks a header's path to the table that holds its last segment, creating implicit tables on
// the way and entering the last element of an array of tables. Null after an error.
Value* Parser::descend_for_header(Value& root, std::span<const KeySegment> path) {
    Value* node = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        TableEntry* entry = lookup(*node, path[i].text);
        if (entry == nullptr) {
            node = &insert_entry(*node, path[i], new_table(TableOrigin::Implicit, path[i].span));
            continue;
        }
        Value& child = entry->value;
        // Tables made by dotted keys may be entered: `b.c = 1` under `[a]` can be followed by
        // `[a.b.d]`, but not by `[a.b]`, which parse_table_header refuses.
        if (child.is(ValueKind::Table) && child.table_origin != TableOrigin::Inline) {
            node = &child;
        } else if (child.is(ValueKind::Array) && child.array_origin == ArrayOrigin::OfTables) {
            // Never empty, because parse_table_header adds an element as soon as it has created
            // such an array. After a second `[[x]]`, `[x.y]` therefore belongs to the second
            // element.
            node = &child.array.back();
        } else {
            fail(duplicate_key, path[i].span.start, path[i].span.end);
            return nullptr;
        }
    }
    return node;
}

bool Parser::parse_table_header(Value& root, Value*& current, std::size_t& current_depth) {
    const std::size_t start = pos_;
    const bool array_of_tables = looking_at("[[");
    pos_ += array_of_tables ? 2 : 1;
    skip_whitespace();
    // The previous header's path is still on the stack and goes now. `path` stays valid because no
    // key is pushed while it is in use.
    keys_.clear();
    if (!parse_key())
        return false;
    const std::span<const KeySegment> path(keys_);
    const std::string_view close = array_of_tables ? "]]" : "]";
    if (!looking_at(close)) {
        return fail_here(array_of_tables ? "expected `]]` to close an array-of-tables header"
                                         : "expected `]` to close a table header");
    }
    pos_ += close.size();
    const Span header{start, pos_};

    Value* parent = descend_for_header(root, path);
    if (parent == nullptr)
        return false;
    const KeySegment& last = path.back();
    TableEntry* entry = lookup(*parent, last.text);
    if (array_of_tables) {
        Value* array = entry == nullptr ? nullptr : &entry->value;
        if (array == nullptr) {
            Value fresh;
            fresh.kind = ValueKind::Array;
            fresh.array_origin = ArrayOrigin::OfTables;
            fresh.span = header;
            array = &insert_entry(*parent, last, std::move(fresh));
        } else if (!array->is(ValueKind::Array) || array->array_origin != ArrayOrigin::OfTables) {
            return fail(duplicate_key, last.span.start, last.span.end);
        }
        // This may move the earlier elements and invalidate pointers into them, so `current` is
        // set again right after.
        array->array.push_back(new_table(TableOrigin::ArrayElement, header));
        current = &array->array.back();
    } else if (entry == nullptr) {
        current = &insert_entry(*parent, last, new_table(TableOrigin::Header, header));
    } else if (entry->value.is(ValueKind::Table) &&
               entry->value.table_origin == TableOrigin::Implicit) {
        // A table that a longer path created may get its own header once: `[a.b]` then `[a]` is
        // accepted, but a second `[a]` finds the origin Header and is refused.
        entry->value.table_origin = TableOrigin::Header;
        entry->value.span = header;
        current = &entry->value;
    } else {
        return fail(duplicate_key, last.span.start, last.span.end);
    }
    current_depth = path.size();
    return true;
}

std::expected<Value, ParseError> Parser::parse_document() {
    // Checking the whole text first lets the later steps compare single bytes and cut at ASCII
    // characters without splitting a longer one.
    for (std::size_t offset = 0; offset < text_.size();) {
        if (static_cast<unsigned char>(text_[offset]) < 0x80) {
            ++offset;
            continue;
        }
        const auto step = halvern_text::decode_utf8_step(text_, offset);
        if (!step.valid)
            return std::unexpected(ParseError{"invalid UTF-8", {offset, offset + step.length}});
        offset += step.length;
    }
    Value root = new_table(TableOrigin::Header, {0, 0});
    Value* current = &root;
    std::size_t depth = 0;
    std::size_t section = 0;
    while (true) {
        if (!skip_blank_lines())
            break;
        if (at_end())
            break;
        if (peek() == '[') {
            // A new number for each header keeps dotted keys from extending a table that dotted
            // keys under another header made.
            section = next_section_++;
            if (!parse_table_header(root, current, depth))
                break;
        } else if (!parse_key_value(*current, section, depth)) {
            break;
        }
        if (!expect_end_of_line())
            break;
    }
    // Failure and end of text leave the loop alike, and error_ alone tells them apart. A step that
    // returns false must have recorded an error, or half a document would pass as a success.
    if (error_)
        return std::unexpected(std::move(*error_));
    // Sorting changes the positions the indexes hold, so they are dropped first. The table_id
    // values left in the nodes then refer to nothing, and lookup must not be used on the result.
    key_index_.clear();
    sort_tables(root);
    return root;
}

}  // namespace halvern_toml::detail

namespace halvern_toml {

// The result owns its strings and outlives `text`, but its spans are only offsets and need the
// same text to be shown.
std::expected<Value, ParseError> parse(std::string_view text) {
    return detail::Parser(text).parse_document();
}

}  // namespace halvern_toml
