/*
 * Scans host and pattern text one UTF-8 step at a time, either trimming white space from the ends
 * or looking for white space and control characters.
 */
#include "host_text.hpp"

#include "halvern_text/unicode.hpp"
#include "halvern_text/utf8.hpp"

namespace halvern_policy::network::detail {

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::string_view trim_white_space(std::string_view text) {
    // Bytes that are not UTF-8 are never white space, so they stay.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const halvern_text::Utf8Step step = halvern_text::decode_utf8_step(text, offset);
        if (!step.valid || !halvern_text::is_white_space(step.code_point)) {
            // The first kept step sets begin and each later one moves end, so inner white space
            // survives: " a b " gives 1 and 4. If nothing is kept, begin stays at the size and end
            // at 0, which yields an empty view.
            begin = std::min(begin, offset);
            end = offset + step.length;
        }
        offset += step.length;
    }
    return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

bool contains_white_space_or_control(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();) {
        const halvern_text::Utf8Step step = halvern_text::decode_utf8_step(text, offset);
        if (step.valid &&
            (halvern_text::is_white_space(step.code_point) || is_control(step.code_point))) {
            return true;
        }
        offset += step.length;
    }
    return false;
}

}  // namespace halvern_policy::network::detail
