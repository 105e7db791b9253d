/*
 * Checks how an inherited set of variables becomes the set a command receives. Names and patterns
 * compare by lowered characters while their spelling is kept, and a spec combines a base, filters
 * and overrides. Applying a spec first refuses input from a broader base, then merges spellings of
 * one name, and lets filters and overrides decide what remains. The spec tests mostly run through
 * small helpers that expect success.
 */
#include "halvern_command/environment.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace halvern_command::environment;
using halvern_command::error::CommandError;
using namespace std::string_literals;
using Variables = std::map<std::string, std::string>;

// For patterns that must be accepted; value() throws on a refused one.
EnvironmentPattern pattern(const std::string& text) {
    return EnvironmentPattern::create(text).value();
}

// The default base is the broadest one, so only a spec that inherits everything accepts this input
// unless a test passes a narrower base.
EnvironmentInput input(Variables variables, EnvironmentBase base = EnvironmentBase::All) {
    return EnvironmentInput{std::move(variables), base};
}

// The input has base All, so the spec must require All too; with a narrower one apply_to returns
// an error and value() throws.
Variables apply_spec(const EnvironmentSpec& spec, Variables variables) {
    return spec.apply_to(input(std::move(variables))).value().variables;
}

TEST(EnvironmentName, ValidationOrder) {
    EXPECT_EQ(validate_name("").error().message(), "environment variable name must not be empty");
    // NUL is checked before "=", though its kind comes later.
    EXPECT_EQ(validate_name("A=\0"s).error().kind(),
              CommandError::Kind::EnvironmentNameContainsNul);
    EXPECT_EQ(validate_name("A=B").error().message(),
              "environment variable name must not contain '='");
    EXPECT_TRUE(validate_name("PATH"));
    // A name need not be UTF-8; this lone byte is accepted.
    EXPECT_TRUE(validate_name("\xff"));
}

TEST(EnvironmentNameKey, CaseInsensitiveWithoutMergingDistinctTexts) {
    EXPECT_EQ(EnvironmentNameKey("PATH"), EnvironmentNameKey("Path"));
    EXPECT_EQ(EnvironmentNameKey("PATH"), EnvironmentNameKey("path"));
    // Equal keys must hash alike, or a hashed container would miss a name stored under another
    // spelling.
    EXPECT_EQ(EnvironmentNameKey("PATH").hash(), EnvironmentNameKey("path").hash());
    // İ lowers to i + U+0307 as one group; the two characters written out are two groups.
    EXPECT_NE(EnvironmentNameKey("\xc4\xb0"), EnvironmentNameKey("i\xcc\x87"));
    EXPECT_NE(EnvironmentNameKey("\xc3\x9f"), EnvironmentNameKey("ss"));  // no case folding
    EXPECT_EQ(EnvironmentNameKey("A\xff"), EnvironmentNameKey("A\xff"));
    EXPECT_NE(EnvironmentNameKey("A\xff"), EnvironmentNameKey("a\xff"));  // raw bytes as given
    EXPECT_EQ(EnvironmentNameKey("A\xff").form(), EnvironmentNameKey::Form::Raw);
}

TEST(EnvironmentNameKey, FoldedKeysSortCharacterByCharacterBeforeRawKeys) {
    EXPECT_LT(EnvironmentNameKey("B"), EnvironmentNameKey("c"));
    // Both start with the group "a" once lowered, so the shorter key sorts first. By bytes "AB"
    // would come first, as 0x41 is below 0x61.
    EXPECT_LT(EnvironmentNameKey("a"), EnvironmentNameKey("AB"));
    // By bytes the order would be reversed, 0xE2 being above 0x80; the form of the key decides
    // before its content does.
    EXPECT_LT(EnvironmentNameKey("\xe2\x82\xac"), EnvironmentNameKey("\x80"));  // € before raw
    // Both keys are raw here. 0x7F is below 0x80 only as unsigned bytes; as signed ones 0x80 would
    // be negative and sort first.
    EXPECT_LT(EnvironmentNameKey("\x7f\xff"), EnvironmentNameKey("\x80"));      // unsigned bytes
}

TEST(EnvironmentPattern, Checks) {
    EXPECT_EQ(EnvironmentPattern::create("").error().message(),
              "environment variable pattern must not be empty");
    // Both forbidden characters are present and "=" stands first, yet the NUL is the one reported.
    EXPECT_EQ(EnvironmentPattern::create("=\0"s).error().message(),
              "environment variable pattern must not contain a NUL character");
    EXPECT_EQ(EnvironmentPattern::create("A=*").error().message(),
              "environment variable pattern must not contain '='");
    // Equality ignores case, but text() still returns the pattern as it was written.
    EXPECT_EQ(pattern("path*"), pattern("PATH*"));
    EXPECT_EQ(pattern("PATH*").text(), "PATH*");
    EXPECT_LT(pattern("A"), pattern("ab"));
}

TEST(EnvironmentPattern, Matching) {
    struct Case {
        const char* pattern;
        std::string name;
        bool matches;
    };
    // A star may match nothing, so "LC_*" takes "LC_" and "a**b" takes "ab". The pattern must
    // cover the whole name: "*A*B" fails on "xaybz" because nothing in it can take the final "z",
    // while "*A*B*" succeeds.
    const Case cases[] = {
        {"LC_*", "LC_ALL", true},
        {"LC_*", "lc_ctype", true},
        {"LC_*", "LC_", true},
        {"LC_*", "XLC_", false},
        {"HOME", "Home", true},
        {"HOME", "HOMES", false},
        {"?ATH", "PATH", true},
        {"?ATH", "bath", true},
        {"?ATH", "PTH", false},
        {"?", "\xe2\x82\xac", true},  // one character of three bytes
        {"??", "\xe2\x82\xac", false},
        {"a**b", "ab", true},
        {"*A*B*", "xaybz", true},
        {"*A*B", "xaybz", false},
        {"[A]", "[a]", true},  // brackets are ordinary characters
        {"[A]", "A", false},
        {"\xc4\xb0", "i\xcc\x87", false},  // İ is one character, the name two
        {"\xc4\xb0X", "\xc4\xb0x", true},
        {"*", "\xff", false},  // names that are not UTF-8 never match
        {"*", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pattern(c.pattern).matches(c.name), c.matches) << c.pattern << " " << c.name;
    }
}

TEST(EnvironmentSpec, ConstructorsAndBaseCheck) {
    EXPECT_EQ(EnvironmentSpec::inherit_all().base, EnvironmentBase::All);
    EXPECT_EQ(EnvironmentSpec::inherit_core().base, EnvironmentBase::Core);
    EXPECT_EQ(EnvironmentSpec::empty().base, EnvironmentBase::None);
    EXPECT_EQ(EnvironmentSpec().base, EnvironmentBase::Core);

    // Input that is too broad is refused as a whole rather than cut down to the required base.
    auto refused = EnvironmentSpec::empty().apply_to(input({{"A", "1"}}, EnvironmentBase::Core));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "environment input base Core is broader than required base None");
    EXPECT_EQ(refused.error().required(), EnvironmentBase::None);

    auto narrower =
        EnvironmentSpec::inherit_core().apply_to(input({{"A", "1"}}, EnvironmentBase::None));
    ASSERT_TRUE(narrower);
    EXPECT_EQ(narrower->base, EnvironmentBase::None);  // the base is not narrowed
    EXPECT_EQ(narrower->variables, (Variables{{"A", "1"}}));
    // The check looks at the declared base and not at the variables, so even an empty input is
    // refused.
    EXPECT_FALSE(EnvironmentSpec::inherit_core().apply_to(input({}, EnvironmentBase::All)));
}

TEST(EnvironmentSpec, LastSpellingInByteOrderWins) {
    // "PATH" sorts before "Path" because "A" (0x41) is below "a" (0x61). Both have the same key,
    // so the later one replaces the earlier together with its spelling.
    EXPECT_EQ(apply_spec(EnvironmentSpec::inherit_all(), {{"PATH", "a"}, {"Path", "b"}}),
              (Variables{{"Path", "b"}}));
}

TEST(EnvironmentSpec, FiltersAndOverrides) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, EnvironmentFilterAction>> filters;
        std::vector<std::pair<const char*, EnvironmentOverride>> overrides;
        Variables inherited;
        Variables expected;
    };
    const auto include = EnvironmentFilterAction::Include;
    const auto exclude = EnvironmentFilterAction::Exclude;
    // The cases fix the order of the steps: exclusions act before overrides, inclusions after
    // them. So "build_id" is set although "BUILD_*" excludes that name, while "FOO" is set and
    // then dropped because only "PATH" is included. A single filter of either kind also drops
    // names that are not UTF-8, even an exclusion of "X" that matches nothing.
    const Case cases[] = {
        {"no filters keep raw names",
         {},
         {},
         {{"A", "1"}, {"\xff", "2"}},
         {{"A", "1"}, {"\xff", "2"}}},
        {"include * drops raw names",
         {{"*", include}},
         {},
         {{"A", "1"}, {"\xff", "2"}},
         {{"A", "1"}}},
        {"exclude drops raw names",
         {{"X", exclude}},
         {},
         {{"A", "1"}, {"\xff", "2"}},
         {{"A", "1"}}},
        {"a set override survives exclusion",
         {{"BUILD_*", exclude}},
         {{"build_id", EnvironmentOverride::set("7")}},
         {{"BUILD_ID", "1"}, {"BUILD_TAG", "2"}, {"HOME", "/h"}},
         {{"HOME", "/h"}, {"build_id", "7"}}},
        {"inclusion drops a set override",
         {{"PATH", include}},
         {{"FOO", EnvironmentOverride::set("1")}},
         {{"PATH", "/bin"}, {"HOME", "/h"}},
         {{"PATH", "/bin"}}},
        {"a remove override takes any spelling",
         {},
         {{"path", EnvironmentOverride::remove()}},
         {{"PATH", "/bin"}, {"HOME", "/h"}},
         {{"HOME", "/h"}}},
        {"a set override replaces under its spelling",
         {},
         {{"path", EnvironmentOverride::set("/x")}},
         {{"PATH", "/bin"}},
         {{"path", "/x"}}},
        {"include and exclude",
         {{"LC_*", include}, {"LC_ALL", exclude}},
         {},
         {{"LC_ALL", "C"}, {"LC_CTYPE", "C"}, {"HOME", "/h"}},
         {{"LC_CTYPE", "C"}}},
    };
    for (const Case& c : cases) {
        // The base must be All, since apply_spec supplies input of that base.
        EnvironmentSpec spec = EnvironmentSpec::inherit_all();
        for (const auto& [text, action] : c.filters) {
            spec.add_filter(pattern(text), action);
        }
        // Overrides go through add_override, which keeps the map of values and the map of
        // spellings in step.
        for (const auto& [name, change] : c.overrides) {
            spec.add_override(name, change);
        }
        EXPECT_EQ(apply_spec(spec, c.inherited), c.expected) << c.name;
    }
}

TEST(EnvironmentSpec, LaterOverrideReplacesAnySpelling) {
    EnvironmentSpec spec = EnvironmentSpec::inherit_all();
    spec.add_override("PATH", EnvironmentOverride::set("a"));
    spec.add_override("Path", EnvironmentOverride::set("b"));
    // The values are stored by exact spelling, so the old "PATH" entry has to be removed when
    // "Path" arrives. The second map leads from the key that ignores case to the spelling now in
    // use.
    EXPECT_EQ(spec.overrides.size(), 1U);
    EXPECT_EQ(spec.overrides.at("Path").value(), "b");
    EXPECT_EQ(spec.override_names.at(EnvironmentNameKey("path")), "Path");

    // The stored spelling is "Path"; removal by "PATH" has to find it through the key and clear
    // both maps, or a stale spelling would remain.
    remove_environment_name(spec.overrides, spec.override_names, "PATH");
    EXPECT_TRUE(spec.overrides.empty());
    EXPECT_TRUE(spec.override_names.empty());
}

TEST(EnvironmentSpec, EqualityIgnoresSpellingOnly) {
    // Builds specs with one override and one filter, so that each comparison below can change a
    // single part.
    const auto make = [](const char* override_name, const char* value, const char* filter,
                         EnvironmentFilterAction action) {
        EnvironmentSpec spec = EnvironmentSpec::inherit_core();
        spec.add_override(override_name, EnvironmentOverride::set(value));
        spec.add_filter(pattern(filter), action);
        return spec;
    };
    const auto include = EnvironmentFilterAction::Include;
    const EnvironmentSpec reference = make("PATH", "1", "LC_*", include);
    EXPECT_EQ(reference, make("path", "1", "lc_*", include));
    EXPECT_NE(reference, make("PATH", "2", "LC_*", include));
    EXPECT_NE(reference, make("PATH", "1", "LC_*", EnvironmentFilterAction::Exclude));
    EXPECT_NE(reference, make("HOME", "1", "LC_*", include));

    EnvironmentSpec removing = reference;
    // Replaces the set override for the same name, so the two specs differ only in setting against
    // removing.
    removing.add_override("PATH", EnvironmentOverride::remove());
    EXPECT_NE(reference, removing);
    EnvironmentSpec wider = reference;
    wider.base = halvern_command::environment::EnvironmentBase::All;
    EXPECT_NE(reference, wider);
}

}  // namespace
