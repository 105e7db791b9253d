/*
 * Compares rendered errors byte for byte and checks the line, column, offset and length behind
 * them. The cases cover multi-byte characters, CR LF line ends, spans over several lines and spans
 * at or past the end of the text.
 */
#include "halvern_toml/render.hpp"

#include <gtest/gtest.h>

namespace {

using halvern_toml::locate;
using halvern_toml::render_error;
using halvern_toml::Span;

std::string document_with_value_on_line_12() {
    std::string text;
    for (int i = 1; i <= 11; ++i)
        text += "# line " + std::to_string(i) + "\n";
    text += "d\xc3\xa9scription = \"many chars\"\n";
    return text;
}

TEST(TomlRender, MatchesTheFiveLineLayoutToTheByte) {
    const std::string text = document_with_value_on_line_12();
    const std::size_t start = text.find('"');
    // The value is 12 bytes long with its quotes. It starts in column 15 although 15 bytes precede
    // it, as the accented letter takes two bytes.
    const Span span{start, start + 12};
    EXPECT_EQ(render_error(text, span, "invalid type: string \"many chars\", expected a map"),
              "TOML parse error at line 12, column 15\n"
              "   |\n"
              "12 | d\xc3\xa9scription = \"many chars\"\n"
              "   |               ^^^^^^^^^^^^\n"
              "invalid type: string \"many chars\", expected a map\n");
    const auto location = locate(text, span);
    EXPECT_EQ(location.line, 12u);
    EXPECT_EQ(location.column, 15u);
    EXPECT_EQ(location.offset, start);
    EXPECT_EQ(location.length, 12u);
}

TEST(TomlRender, CountsCaretsInCharactersAndOnlyOnTheFirstLine) {
    const std::string text = "v = \"\xc3\xa9\xc3\xa9\"\r\nw = [\n1]\n";
    // The span's 6 bytes are 4 characters, hence four carets, and the CR must not show in the
    // source line.
    EXPECT_EQ(render_error(text, {4, 10}, "m"),
              "TOML parse error at line 1, column 5\n"
              "  |\n"
              "1 | v = \"\xc3\xa9\xc3\xa9\"\n"
              "  |     ^^^^\n"
              "m\n");
    const std::size_t array = text.find('[');
    // This span runs on to the next line, but the carets stop at the end of the first.
    EXPECT_EQ(render_error(text, {array, text.size() - 1}, "m"),
              "TOML parse error at line 2, column 5\n"
              "  |\n"
              "2 | w = [\n"
              "  |     ^\n"
              "m\n");
}

TEST(TomlRender, ShowsOneCaretForAnEmptySpanAtTheEnd) {
    const std::string text = "v = ";
    EXPECT_EQ(render_error(text, {4, 4}, "expected a value"),
              "TOML parse error at line 1, column 5\n"
              "  |\n"
              "1 | v = \n"
              "  |     ^\n"
              "expected a value\n");
    // A start beyond the text is pulled back to its end.
    EXPECT_EQ(locate(text, {99, 99}).offset, 4u);
}

}  // namespace
