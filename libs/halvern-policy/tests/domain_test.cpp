/*
 * Checks the stages that domain text goes through: patterns are brought to one canonical spelling,
 * host names are normalized under stricter rules, and a pattern is compiled to a matcher that is
 * asked about hosts. The normalizing tests run tables in which a missing expected value means
 * refusal. The matcher tests look at the answers, the kind of matcher chosen and the error for
 * broken glob syntax.
 */
#include "halvern_policy/domain.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace halvern_policy::network;
using halvern_policy::PolicyError;

struct TextCase {
    std::string input;
    std::optional<std::string> expected;  // nothing: refused
};

// An accepted result becomes text as well, so a refusal that did not happen fails the comparison
// and shows the accepted value.
std::string error_message(const std::expected<std::string, PolicyError>& result) {
    return result ? std::string("accepted: ") + *result : result.error().message();
}

TEST(NormalizeDomainPattern, CanonicalTextOrRefusal) {
    // A port is checked and then dropped: "a.b:443" gives "a.b", while an empty port or 99999,
    // above the limit of 65535, refuses the whole pattern. Upper case and one trailing dot go as
    // well. An IP literal may carry a zone, with "%25" read as "%", but not behind a wildcard
    // prefix.
    const TextCase cases[] = {
        {" *.Example.COM. ", "*.example.com"},
        {"**.a.b", "**.a.b"},
        {"*", "*"},
        {"**", "**"},
        {"*.", std::nullopt},
        {"**.", std::nullopt},
        {"a.b:443", "a.b"},
        {"*.a.b:443", "*.a.b"},
        {"[::1]:80", "::1"},
        {"a.b:", std::nullopt},
        {"a.b:99999", std::nullopt},
        {"http://a.b", std::nullopt},
        {"a.b/x", std::nullopt},
        {"a.b#x", std::nullopt},
        {"a b", std::nullopt},
        {"a\tb", std::nullopt},
        {"a\u00a0b", std::nullopt},  // Unicode white space
        {"a\x7f"
         "b",
         std::nullopt},
        {"a..b", std::nullopt},
        {"a@b.c", std::nullopt},
        {"10.0.0.1%en0", "10.0.0.1%en0"},
        {"FE80::1%25EN0", "fe80::1%en0"},
        {"*.10.0.0.1%x", std::nullopt},
        {"", std::nullopt},
        {" \u3000 ", std::nullopt},
        // Names as a client sends them: each non-ASCII label as its A-label.
        {"B\u00fccher.test", "xn--bcher-kva.test"},
        {"*.b\u00fccher.test", "*.xn--bcher-kva.test"},
        {"**.\u4f8b\u3048.b\u00fccher.test:443", "**.xn--r8jz45g.xn--bcher-kva.test"},
        {"XN--BCHER-KVA.test", "xn--bcher-kva.test"},
        {"a*.test", "a*.test"},  // ASCII globs keep their meaning
        {"[a-c]_x.{d,e}.test", "[a-c]_x.{d,e}.test"},
        {"b\u00fc*.test", std::nullopt},  // non-ASCII mixed with a glob
        {"*.b\u00fc?.test", std::nullopt},
        {"[\u00fc].test", std::nullopt},
        {"{\u00fc,a}.test", std::nullopt},
        {"b\u00fc_cher.test", std::nullopt},  // a label with no A-label
        {"\u05d0a.test", std::nullopt},
        {"b\u00fc\u3002test", std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        const auto result = normalize_domain_pattern(input);
        if (expected) {
            // Comparing the expected object with a string is false when it holds an error, so a
            // refusal fails here without a separate check.
            EXPECT_EQ(result, *expected) << input;
        } else {
            EXPECT_FALSE(result) << input;
        }
    }
    // The error shows the pattern without its surrounding white space.
    EXPECT_EQ(error_message(normalize_domain_pattern("  a..b\t")), "invalid domain pattern: a..b");
    // The message keeps the non-ASCII letter as it was written and does not turn it into an
    // A-label.
    EXPECT_EQ(error_message(normalize_domain_pattern(" b\u00fc*.test ")),
              "invalid domain pattern: b\u00fc*.test");
}

TEST(NormalizeDomain, AcceptsDnsNamesAndIpLiteralsOnly) {
    // Wildcards and a hyphen at either end of a label are refused here, while an underscore
    // passes. A label may have 63 bytes and the whole name 253: three labels of 63, one of 61 and
    // three dots make 189 + 61 + 3 = 253, and one byte more is refused.
    const TextCase cases[] = {
        {"A.B.", "a.b"},
        {"a_b.c", "a_b.c"},
        {"b\u00fccher.de", "xn--bcher-kva.de"},
        {"xn--bcher-kva.de", "xn--bcher-kva.de"},
        {"x\u00b2.de", "x2.de"},  // mapped by UTS #46 as a client maps it
        {"10.0.0.1", "10.0.0.1"},
        {"fe80::1%25en0", "fe80::1%en0"},
        {"[::1]:443", "::1"},
        {"-a.b", std::nullopt},
        {"a-.b", std::nullopt},
        {"*.a.b", std::nullopt},
        {"a?.b", std::nullopt},
        {"a\xff.b", std::nullopt},
        {std::string(63, 'a') + ".b", std::string(63, 'a') + ".b"},
        {std::string(64, 'a') + ".b", std::nullopt},
        {std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
             std::string(61, 'a'),
         std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
             std::string(61, 'a')},  // 253 bytes
        {std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
             std::string(62, 'a'),
         std::nullopt},  // 254 bytes
    };
    for (const auto& [input, expected] : cases) {
        const auto result = normalize_domain(input);
        if (expected) {
            EXPECT_EQ(result, *expected) << input;
        } else {
            EXPECT_FALSE(result) << input;
        }
    }
    // Pattern failures show the trimmed text, name failures the host as given.
    EXPECT_EQ(error_message(normalize_domain(" a b ")), "invalid domain pattern: a b");
    EXPECT_EQ(error_message(normalize_domain(" -a.b ")), "invalid domain pattern:  -a.b ");
}

TEST(DomainMatcher, KindsAndMatching) {
    struct MatchCase {
        std::string pattern;
        std::string host;
        bool matches;
    };
    const MatchCase cases[] = {
        {"*", "anything.at.all", true},
        {"a.b", "a.b", true},
        {"a.b", "x.a.b", false},
        {"a*.b", "ax.b", true},
        {"a*.b", "ax.y.b", true},  // a whole-host star crosses dots
        {"a?.b", "ax.b", true},
        {"a?.b", "a\u00e9.b", false},  // "?" is one byte
        {"a??.b", "a\u00e9.b", true},
        {"*.a.b", "x.a.b", true},
        {"*.a.b", "y.x.a.b", true},
        {"*.a.b", "a.b", false},
        {"*.a.b", "xa.b", false},
        {"**.a.b", "a.b", true},
        {"**.a.b", "y.x.a.b", true},
        {"**.a.b", "b", false},
        {"*.a*.b", "x.ay.b", true},
        {"*.a*.b", "x.y.b", false},
        {"{x,y}.b", "y.b", true},
        {"[a-c].b", "B.b", true},  // ASCII case is ignored, in classes too
        {"A.b", "a.B", true},
        {"a\\*.b", "a*.b", true},  // a backslash escapes
        {"a\\*.b", "ax.b", false},
    };
    for (const auto& [pattern, host, matches] : cases) {
        const auto matcher = compile_domain_matcher(pattern);
        ASSERT_TRUE(matcher) << pattern;
        EXPECT_EQ(matcher->matches(host), matches) << pattern << " / " << host;
    }
    // A lone "*" has a kind of its own, but a lone "**" is compiled as a whole-host glob like
    // "a*.b".
    EXPECT_EQ(compile_domain_matcher("*")->kind(), DomainMatcher::Kind::Any);
    EXPECT_EQ(compile_domain_matcher("a*.b")->kind(), DomainMatcher::Kind::Glob);
    EXPECT_EQ(compile_domain_matcher("**")->kind(), DomainMatcher::Kind::Glob);
    const auto apex = compile_domain_matcher("**.a.b");
    // The prefix is not stored as a glob: "**.a.b" keeps one glob for "a" and one for "b", hence
    // two. The apex flag records that the bare "a.b" matches, and it is what sets this matcher
    // apart from "*.a.b".
    EXPECT_EQ(apex->kind(), DomainMatcher::Kind::Labels);
    EXPECT_TRUE(apex->apex());
    EXPECT_EQ(apex->globs().size(), 2u);
    EXPECT_FALSE(compile_domain_matcher("*.a.b")->apex());
}

TEST(DomainMatcher, GlobSyntaxErrorsShowThePattern) {
    // In "*.x.[b" just the last label is broken, yet the error must show the full pattern and not
    // the label that failed to compile.
    for (const std::string pattern : {"[a.b", "*.x.[b", "a}.b", "{a.b", "a\\"}) {
        const auto matcher = compile_domain_matcher(pattern);
        ASSERT_FALSE(matcher) << pattern;
        EXPECT_EQ(matcher.error(), PolicyError::invalid_domain_pattern(pattern));
        EXPECT_EQ(matcher.error().message(), "invalid domain pattern: " + pattern);
    }
}

}  // namespace
