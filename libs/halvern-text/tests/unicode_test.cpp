#include "halvern_text/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <clocale>

namespace {

using halvern_text::lower_code_point;
using halvern_text::to_lower;

TEST(Unicode, LowerCodePointUsesTheFullMapping) {
    EXPECT_EQ(lower_code_point(U'A'), U"a");
    EXPECT_EQ(lower_code_point(U'\u0130'), U"i\u0307");  // İ keeps its dot as a second character
    EXPECT_EQ(lower_code_point(U'\u03a3'), U"\u03c3");   // Σ alone is σ, never the final form
    EXPECT_EQ(lower_code_point(U'\u00df'), U"\u00df");   // ß is not folded to ss
    EXPECT_EQ(lower_code_point(U'\u00b5'), U"\u00b5");   // µ is not folded to μ
}

TEST(Unicode, HostLocaleNeverChangesTheMapping) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string previous = uloc_getDefault();
    uloc_setDefault("tr_TR", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_EQ(lower_code_point(U'I'), U"i");
    EXPECT_EQ(to_lower("TITLE"), "title");
    EXPECT_EQ(to_lower("\xc4\xb0"), "i\xcc\x87");
    uloc_setDefault(previous.c_str(), &status);
}

TEST(Unicode, WholeStringLowerCasingAppliesFinalSigma) {
    EXPECT_EQ(to_lower("\xce\x9f\xce\xa3"), "\xce\xbf\xcf\x82");  // ΟΣ -> ος
    EXPECT_EQ(to_lower("C:/Users/ME"), "c:/users/me");
    EXPECT_FALSE(to_lower("\xff").has_value());
}

TEST(Unicode, Properties) {
    EXPECT_TRUE(halvern_text::is_white_space(U' '));
    EXPECT_TRUE(halvern_text::is_white_space(U'\u00a0'));  // no-break space is White_Space
    EXPECT_TRUE(halvern_text::is_white_space(U'\u3000'));
    EXPECT_FALSE(halvern_text::is_white_space(U'\u200b'));  // zero width space is not
    EXPECT_FALSE(halvern_text::is_white_space(U'\u001c'));

    EXPECT_TRUE(halvern_text::is_alphanumeric(U'\u00fc'));
    EXPECT_TRUE(halvern_text::is_alphanumeric(U'\u00b2'));  // No
    EXPECT_TRUE(halvern_text::is_alphanumeric(U'\u2167'));  // Nl
    EXPECT_TRUE(halvern_text::is_alphanumeric(U'\u093f'));  // combining vowel sign, Alphabetic
    EXPECT_FALSE(halvern_text::is_alphanumeric(U'_'));
    EXPECT_FALSE(halvern_text::is_alphanumeric(U'-'));

    EXPECT_TRUE(halvern_text::is_blank(""));
    EXPECT_TRUE(halvern_text::is_blank(" \t\xc2\xa0\n"));
    EXPECT_FALSE(halvern_text::is_blank(" x "));
    EXPECT_FALSE(halvern_text::is_blank("\xff"));
}

}  // namespace
