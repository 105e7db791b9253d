/*
 * Answers case and character-property questions through ICU. Single code points are lowered
 * through a small UTF-16 buffer, so their neighbours have no influence, while to_lower hands ICU
 * the whole string so that context rules can apply. is_blank works on raw bytes and stops at the
 * first step that is invalid or not a space.
 */
#include "halvern_text/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <memory>

#include "halvern_text/utf8.hpp"

namespace halvern_text {

namespace {

// ICU treats "" as the root locale and a null pointer as the process default; only the former
// is independent of the host.
constexpr const char* kRootLocale = "";

}  // namespace

std::u32string lower_code_point(char32_t c) {
    // One code point needs at most two UTF-16 units, a surrogate pair when it lies above U+FFFF.
    UChar source[2];
    int32_t source_length = 0;
    UBool error = false;
    U16_APPEND(source, source_length, 2, static_cast<UChar32>(c), error);
    // A value above U+10FFFF has no UTF-16 form and is returned unchanged.
    if (error) {
        return std::u32string(1, c);
    }
    UChar lowered[16];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(lowered, 16, source, source_length, kRootLocale, &status);
    if (U_FAILURE(status) || length > 16) {
        return std::u32string(1, c);
    }
    std::u32string out;
    for (int32_t i = 0; i < length;) {
        // U16_NEXT moves i on by one or two units and joins surrogate pairs, which is why the loop
        // header has no increment.
        UChar32 value;
        U16_NEXT(lowered, i, length, value);
        out.push_back(static_cast<char32_t>(value));
    }
    return out;
}

std::u32string lower_each_code_point(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        out += lower_code_point(c);
    }
    return out;
}

std::optional<std::string> to_lower(std::string_view utf8) {
    if (!is_valid_utf8(utf8)) {
        return std::nullopt;
    }
    if (utf8.empty()) {
        return std::string();
    }
    UErrorCode status = U_ZERO_ERROR;
    // The unique_ptr closes the case map on every return path.
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open(kRootLocale, 0, &status),
                                                             &ucasemap_close);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    // Lower-casing can lengthen text: U+0130 takes 2 bytes and its mapping 3. A 2-byte input gets
    // a 10-byte buffer here.
    std::string out(utf8.size() * 3 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU functions return at once when handed a failed status, so without this reset the
        // retry after an overflow would do nothing.
        status = U_ZERO_ERROR;
        const int32_t length =
            ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                 utf8.data(), static_cast<int32_t>(utf8.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status)) {
            return std::nullopt;
        }
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) {
    const auto value = static_cast<UChar32>(c);
    // Alphabetic does not cover all numbers: U+00BD (one half) is not alphabetic and is accepted
    // by its category below.
    if (u_isUAlphabetic(value)) {
        return true;
    }
    const int8_t type = u_charType(value);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_blank(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const Utf8Step step = decode_utf8_step(text, offset);
        // Validity is tested first because code_point means nothing in an invalid step.
        if (!step.valid || !is_white_space(step.code_point)) {
            return false;
        }
        offset += step.length;
    }
    return true;
}

}  // namespace halvern_text
