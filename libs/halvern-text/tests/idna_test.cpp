// The A-labels of domain name labels, and the labels that have none.
#include "halvern_text/idna.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using halvern_text::to_a_label;

TEST(ToALabel, ConvertsByUts46OrRefuses) {
    const struct {
        std::string label;
        std::optional<std::string> expected;  // nothing: refused
    } cases[] = {
        {"b\u00fccher", "xn--bcher-kva"},
        {"B\u00dcCHER", "xn--bcher-kva"},  // mapped to lower case first
        {"fa\u00df", "xn--fa-hia"},        // non-transitional: ß stays ß
        {"\u4f8b\u3048", "xn--r8jz45g"},
        {"Example", "example"},
        {"xn--bcher-kva", "xn--bcher-kva"},
        {"b\u00fc_cher", std::nullopt},        // STD3: no "_"
        {"b\u00fc*", std::nullopt},            // nor a glob character
        {"\uff42\u00fc\uff0a", std::nullopt},  // also when one appears only by mapping
        {"b\u00fc\u3002x", std::nullopt},      // a dot (here the ideographic one) is no label's
        {"-b\u00fc", std::nullopt},
        {"\u05d0a", std::nullopt},         // bidi: a right-to-left label ends in an RTL letter
        {"a\u200db\u00fc", std::nullopt},  // a joiner without its context
        {"\xff", std::nullopt},
        {"", std::nullopt},
        {std::string(60, 'a') + "\u00fc", std::nullopt},  // its A-label is over 63 bytes
    };
    for (const auto& [label, expected] : cases) {
        EXPECT_EQ(to_a_label(label), expected) << label;
    }
}

}  // namespace
