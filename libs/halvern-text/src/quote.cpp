/*
 * Builds the quoted form by walking the bytes one UTF-8 step at a time. A valid step goes to
 * append_code_point_escaped, which chooses between a short escape, a hex escape and the character
 * itself, while an invalid step is written out byte by byte.
 */
#include "halvern_text/quote.hpp"

#include <fmt/format.h>

#include "halvern_text/utf8.hpp"

namespace halvern_text {

namespace {

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

void append_code_point_escaped(std::string& out, char32_t c) {
    switch (c) {
        case U'"':
            out += "\\\"";
            return;
        case U'\\':
            out += "\\\\";
            return;
        case U'\t':
            out += "\\t";
            return;
        case U'\r':
            out += "\\r";
            return;
        case U'\n':
            out += "\\n";
            return;
        case U'\0':
            out += "\\0";
            return;
        default:
            break;
    }
    if (is_control(c)) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        return;
    }
    append_utf8(out, c);
}

}  // namespace

void append_quote(std::string& out, std::string_view bytes) {
    out.push_back('"');
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const Utf8Step step = decode_utf8_step(bytes, offset);
        if (step.valid) {
            append_code_point_escaped(out, step.code_point);
        } else {
            // One invalid step may span several bytes: F0 9F 98 gives \xF0\x9F\x98.
            for (std::size_t i = 0; i < step.length; ++i) {
                fmt::format_to(std::back_inserter(out), "\\x{:02X}",
                               static_cast<unsigned char>(bytes[offset + i]));
            }
        }
        offset += step.length;
    }
    out.push_back('"');
}

std::string quote(std::string_view bytes) {
    std::string out;
    // Room for the text and its two quotes; escapes make the string grow further.
    out.reserve(bytes.size() + 2);
    append_quote(out, bytes);
    return out;
}

}  // namespace halvern_text
