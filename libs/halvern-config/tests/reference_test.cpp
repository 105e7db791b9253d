// The reference of the configuration against the reader's schema: the same tables, keys and
// keywords.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "schema.hpp"

namespace {

using halvern_config::schema::accepted_tables;

// What the reference says of one key: its keywords, and for a table keyed by keywords, those.
struct DocumentedKey {
    std::set<std::string> keywords;
    std::set<std::string> entry_keywords;
};
using DocumentedTable = std::map<std::string, DocumentedKey>;
// By dotted path, as the reference writes a table's header (`profiles.NAME.filesystem`).
using Reference = std::map<std::string, DocumentedTable>;

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

std::vector<std::string> spans(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t open = text.find('`'); open != std::string_view::npos;) {
        const auto close = text.find('`', open + 1);
        if (close == std::string_view::npos)
            break;
        out.emplace_back(text.substr(open + 1, close - open - 1));
        open = text.find('`', close + 1);
    }
    return out;
}

bool is_quoted(const std::string& span) {
    return span.size() >= 2 && span.front() == '"' && span.back() == '"';
}

std::string unquoted(const std::string& span) {
    return span.substr(1, span.size() - 2);
}

// The path of a table header span, `[a.b]` or `[[a.b]]`; empty for any other span.
std::string header_path(const std::string& span) {
    static const std::regex header(R"(^\[\[?([A-Za-z_]+(\.[A-Za-z_]+)*)\]\]?$)");
    std::smatch match;
    return std::regex_match(span, match, header) ? match[1].str() : std::string();
}

// The cells of a table row, split at bars outside backtick spans.
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    std::string cell;
    bool in_span = false;
    for (char c : row.substr(1)) {
        if (c == '`')
            in_span = !in_span;
        if (c == '|' && !in_span) {
            out.push_back(trim(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    return out;
}

// The blocks of the reference: runs of lines between blank lines, code blocks left out.
std::vector<std::vector<std::string>> blocks(std::istream& in) {
    std::vector<std::vector<std::string>> out(1);
    bool in_code = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("```"))
            in_code = !in_code;
        else if (line.empty() && !out.back().empty())
            out.emplace_back();
        else if (!in_code && !line.empty())
            out.back().push_back(line);
    }
    return out;
}

// A key table (`| key | type | ... |`): a row's first cell is its key, the quoted spans of its
// type cell are its keywords, bare spans the keywords of its entries, and `{ a, b }` the keys of
// a table inside it, whose keywords the row gives as "`a` is `"x"` or `"y"`".
void read_key_row(Reference& out, const std::string& table, const std::vector<std::string>& row,
                  std::size_t type_column, const std::string& text,
                  std::vector<std::string>& inner_tables) {
    const auto key = spans(row[0]).at(0);
    DocumentedKey& documented = out[table][key];
    if (type_column >= row.size())
        return;
    for (const auto& span : spans(row[type_column])) {
        if (is_quoted(span)) {
            documented.keywords.insert(unquoted(span));
        } else if (span.starts_with('{')) {
            const std::string inner = table + "." + key;
            inner_tables.push_back(inner);
            std::istringstream names(span.substr(1, span.size() - 2));
            for (std::string name; std::getline(names, name, ',');) {
                auto& inner_key = out[inner][trim(name)];
                const std::regex stated("`" + trim(name) +
                                        R"(` is ((`"[^`]*"`(, | or |, or )?)+))");
                std::smatch match;
                if (std::regex_search(text, match, stated)) {
                    for (const auto& word : spans(match[1].str()))
                        inner_key.keywords.insert(unquoted(word));
                }
            }
        } else {
            documented.entry_keywords.insert(span);
        }
    }
}

void read_table(Reference& out, const std::string& table, const std::vector<std::string>& lines,
                std::vector<std::string>& inner_tables) {
    const auto header = cells(lines.at(0));
    const auto header_spans = spans(header.at(0));
    std::size_t type_column = header.size();
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == "type")
            type_column = i;
    }
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const auto row = cells(lines[i]);
        if (header[0] == "key") {
            read_key_row(out, table, row, type_column, lines[i], inner_tables);
        } else if (header_spans.size() == 1) {
            // A table of the keywords of one key (`| `target` | ... |`), one to a row.
            auto word = spans(row.at(0)).at(0);
            out[table][header_spans[0]].keywords.insert(is_quoted(word) ? unquoted(word) : word);
        }
    }
}

// A paragraph that opens with a table's header: "`[a.b]`: `x`, `y`, each `"p"` or `"q"`" lists
// its keys and their keywords; "holds the keys of a profile except `x` and `y`" an overlay's.
void read_paragraph(Reference& out, const std::string& table, const std::string& text) {
    const auto words = spans(text);
    const auto header_end = text.find('`', text.find('`') + 1);
    if (text.compare(header_end + 1, 1, ":") == 0) {
        std::set<std::string> keywords;
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (is_quoted(words[i]))
                keywords.insert(unquoted(words[i]));
        }
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (!is_quoted(words[i]))
                out[table][words[i]].keywords = keywords;
        }
    }
    const std::string overlay = "holds the keys of a profile except ";
    if (const auto at = text.find(overlay); at != std::string::npos) {
        out[table] = out.at("profiles.NAME");
        const auto rest = text.substr(at + overlay.size());
        for (const auto& excepted : spans(rest.substr(0, rest.find(", "))))
            out[table].erase(excepted);
    }
}

Reference read_reference(std::istream& in) {
    Reference out;
    std::vector<std::string> inner_tables;
    std::string table;  // the table that the text describes: the top level until a header
    for (const auto& block : blocks(in)) {
        if (block.empty())
            continue;
        if (block[0].starts_with('#')) {
            table.clear();
        } else if (block[0].starts_with('|')) {
            read_table(out, table, block, inner_tables);
        } else if (const auto words = spans(block[0]); !words.empty()) {
            if (auto path = header_path(words[0]); !path.empty()) {
                table = path;
                std::string text;
                for (const auto& line : block)
                    text += line + " ";
                read_paragraph(out, table, text);
            }
        }
    }
    // A key of an inner table whose keywords its row leaves unsaid has those of the key of the
    // same name around it (a read-only subpath's `target` is a rule's).
    for (const auto& inner : inner_tables) {
        const auto& outer = out[inner.substr(0, inner.rfind('.'))];
        for (auto& [key, documented] : out[inner]) {
            if (documented.keywords.empty() && outer.contains(key))
                documented.keywords = outer.at(key).keywords;
        }
    }
    return out;
}

const Reference& reference() {
    static const Reference parsed = [] {
        std::ifstream in(HALVERN_CONFIGURATION_REFERENCE);
        if (!in)
            throw std::runtime_error("cannot open " HALVERN_CONFIGURATION_REFERENCE);
        return read_reference(in);
    }();
    return parsed;
}

// The reference's table for one the reader accepts, under any of its paths.
const DocumentedTable* documented(const halvern_config::schema::AcceptedTable& table) {
    for (const auto& path : table.paths) {
        if (auto found = reference().find(path); found != reference().end())
            return &found->second;
    }
    return nullptr;
}

std::set<std::string> as_set(const std::vector<std::string_view>& words) {
    std::set<std::string> out;
    for (auto word : words)
        out.emplace(word);
    return out;
}

TEST(Reference, DocumentsEveryTableTheReaderAccepts) {
    for (const auto& table : accepted_tables())
        EXPECT_NE(documented(table), nullptr) << "no table " << table.paths.at(0);
}

TEST(Reference, DocumentsOnlyTablesTheReaderAccepts) {
    std::set<std::string> accepted;
    for (const auto& table : accepted_tables())
        accepted.insert(table.paths.begin(), table.paths.end());
    for (const auto& [path, keys] : reference())
        EXPECT_TRUE(accepted.contains(path)) << "the reader has no table " << path;
}

TEST(Reference, DocumentsEveryKeyOfEachTableAndNoOther) {
    for (const auto& table : accepted_tables()) {
        const auto* keys = documented(table);
        if (!keys)
            continue;
        std::set<std::string> documented_keys;
        for (const auto& [key, about] : *keys)
            documented_keys.insert(key);
        EXPECT_EQ(documented_keys, as_set(table.shape->keys)) << "in " << table.paths.at(0);
    }
}

TEST(Reference, DocumentsTheKeywordsOfEveryKeyAndNoOther) {
    for (const auto& table : accepted_tables()) {
        const auto* keys = documented(table);
        if (!keys)
            continue;
        const auto& shape = *table.shape;
        for (std::size_t i = 0; i < shape.keys.size(); ++i) {
            const auto about = keys->find(std::string(shape.keys[i]));
            if (about == keys->end())
                continue;
            const auto where = table.paths.at(0) + "." + std::string(shape.keys[i]);
            EXPECT_EQ(about->second.keywords, as_set(shape.values[i].keywords)) << where;
            EXPECT_EQ(about->second.entry_keywords, as_set(shape.values[i].entry_keywords))
                << where;
        }
    }
}

}  // namespace
