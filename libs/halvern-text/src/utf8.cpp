/*
 * Decodes, checks and encodes UTF-8. decode_utf8_step classifies the bytes at an offset and says
 * how many to skip; the checking, decoding and display functions are the same loop over it and
 * differ in what an invalid step does. is_valid_utf8 and decode_utf8 give up there, while
 * lossy_utf8 substitutes a character and goes on. Encoding runs through append_utf8.
 */
#include "halvern_text/utf8.hpp"

namespace halvern_text {

namespace {

// Plain char may be signed, and then a byte such as 0xE2 would compare as negative and pass for
// ASCII.
unsigned char byte_at(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]);
}

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

}  // namespace

// Follows the Unicode "maximal subpart" rule (the one Python's "replace" handler and WHATWG
// use): a lead byte followed by a valid prefix of a sequence is one invalid unit; a byte that can
// never start a sequence is a unit on its own.
Utf8Step decode_utf8_step(std::string_view text, std::size_t offset) {
    const unsigned char lead = byte_at(text, offset);
    if (lead < 0x80) {
        return {true, lead, 1};
    }
    std::size_t needed = 0;
    char32_t value = 0;
    // These bounds apply to the first continuation byte only, which is enough to rule out overlong
    // forms, surrogates and values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only encode values below 0x80, which take one
    // byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        // E0 followed by less than A0 would spell a value below 0x800, which has a two-byte form.
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        // F4 90 would begin at 0x110000, just past the last code point.
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return {false, 0, 1};
    }
    std::size_t consumed = 1;
    for (std::size_t i = 0; i < needed; ++i) {
        const std::size_t at = offset + consumed;
        // Text that ends inside a sequence gives one invalid unit of the bytes present: a final E2
        // 82 has length 2.
        if (at >= text.size()) {
            return {false, 0, consumed};
        }
        const unsigned char b = byte_at(text, at);
        const unsigned char lo = i == 0 ? low : 0x80;
        const unsigned char hi = i == 0 ? high : 0xBF;
        // The offending byte is not consumed, so the next step starts on it. In F0 9F 98 7A the
        // invalid step takes three bytes and the "z" survives.
        if (b < lo || b > hi || !is_continuation(b)) {
            return {false, 0, consumed};
        }
        // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (b & 0x3F);
        ++consumed;
    }
    return {true, value, consumed};
}

bool is_valid_utf8(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const Utf8Step step = decode_utf8_step(text, offset);
        if (!step.valid) {
            return false;
        }
        offset += step.length;
    }
    return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    // Each code point uses at least one byte, so this capacity is enough.
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        const Utf8Step step = decode_utf8_step(text, offset);
        if (!step.valid) {
            return std::nullopt;
        }
        out.push_back(step.code_point);
        offset += step.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC gives E2 from its top four bits, then 82 and AC from six bits each.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) {
        append_utf8(out, c);
    }
    return out;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const Utf8Step step = decode_utf8_step(bytes, offset);
        if (step.valid) {
            // Valid bytes are copied as they are, with no need to encode them again.
            out.append(bytes.substr(offset, step.length));
        } else {
            append_utf8(out, U'\uFFFD');
        }
        offset += step.length;
    }
    return out;
}

}  // namespace halvern_text
