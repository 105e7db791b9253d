/*
 * Turns a byte span into a line and column, and draws an error message under the source line it
 * points at. render_error places its caret with locate, so the position in the heading and the
 * drawing agree. Spans, offsets and lengths are in bytes, while columns and carets count decoded
 * characters.
 */
#include "halvern_toml/render.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "halvern_text/utf8.hpp"

namespace halvern_toml {

namespace {

// Characters in text[from, to): scalar values, an invalid subpart counting as one.
std::size_t count_characters(std::string_view text, std::size_t from, std::size_t to) {
    std::size_t count = 0;
    while (from < to) {
        from += halvern_text::decode_utf8_step(text, from).length;
        ++count;
    }
    return count;
}

std::size_t line_start_of(std::string_view text, std::size_t offset) {
    // At offset 0 the subtraction would wrap round and search the whole text. Starting one byte
    // back keeps an offset that sits on a line feed on the line which that feed ends.
    const std::size_t newline = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
    return newline == std::string_view::npos ? 0 : newline + 1;
}

// The end of the line holding `start`, without its line feed or a CR before it.
std::size_t line_end_of(std::string_view text, std::size_t start) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
        end = text.size();
    if (end > start && text[end - 1] == '\r')
        --end;
    return end;
}

}  // namespace

Location locate(std::string_view text, Span span) {
    Location location;
    // A span may start past the end: {99, 99} in a text of 4 bytes is placed at offset 4.
    location.offset = std::min(span.start, text.size());
    location.length = span.end > span.start ? span.end - span.start : 0;
    location.line = 1 + static_cast<std::size_t>(
                            std::count(text.begin(), text.begin() + location.offset, '\n'));
    const std::size_t line_start = line_start_of(text, location.offset);
    location.column = 1 + count_characters(text, line_start, location.offset);
    return location;
}

std::string render_error(std::string_view text, Span span, std::string_view message) {
    const Location location = locate(text, span);
    const std::size_t line_start = line_start_of(text, location.offset);
    // An offset on the LF of a CR LF pair lies beyond line_end_of's result, and std::clamp below
    // needs its lower bound not to exceed its upper one.
    const std::size_t line_end = std::max(line_end_of(text, line_start), location.offset);
    const std::size_t caret_end = std::clamp(span.end, location.offset, line_end);
    // An empty span, or one that starts at the line end, still gets one caret.
    const std::size_t carets =
        std::max<std::size_t>(1, count_characters(text, location.offset, caret_end));
    const std::string line_number = std::to_string(location.line);
    const std::string gutter(line_number.size() + 1, ' ');
    const std::string source =
        halvern_text::lossy_utf8(text.substr(line_start, line_end - line_start));

    std::string out =
        fmt::format("TOML parse error at line {}, column {}\n", location.line, location.column);
    out += gutter + "|\n";
    out += line_number + " | " + source + "\n";
    out += gutter + "|" + std::string(location.column, ' ') + std::string(carets, '^') + "\n";
    out += message;
    out += "\n";
    return out;
}

}  // namespace halvern_toml
