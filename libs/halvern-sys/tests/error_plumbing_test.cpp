// The propagate macro and the kind-table shape that every library's errors share.
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

#include "halvern_sys/kind_text.hpp"
#include "halvern_sys/try.hpp"

namespace {

using halvern_sys::field;
using halvern_sys::KindText;

std::expected<std::unique_ptr<int>, std::string> number(bool ok) {
    if (!ok) {
        return std::unexpected("no number");
    }
    return std::make_unique<int>(7);
}

std::expected<void, std::string> check(bool ok) {
    if (!ok) {
        return std::unexpected("refused");
    }
    return {};
}

int evaluations = 0;

std::expected<int, std::string> counted(bool ok) {
    ++evaluations;
    if (!ok) {
        return std::unexpected("counted");
    }
    return 1;
}

std::expected<int, std::string> twice(bool first, bool second) {
    // A move-only value comes out of the macro.
    std::unique_ptr<int> value = HALVERN_TRY(number(first));
    HALVERN_TRY(check(second));
    return *value * 2;
}

std::expected<int, std::size_t> wrapped(bool ok) {
    int value = 0;
    value = *HALVERN_TRY(number(ok), [](std::string error) { return error.size(); });
    return value;
}

TEST(Try, YieldsTheValueOrReturnsTheFirstError) {
    EXPECT_EQ(twice(true, true), 14);
    EXPECT_EQ(twice(false, true).error(), "no number");
    EXPECT_EQ(twice(true, false).error(), "refused");
}

TEST(Try, WrapsTheErrorWhenAskedTo) {
    EXPECT_EQ(wrapped(true), 7);
    EXPECT_EQ(wrapped(false).error(), std::string("no number").size());
}

TEST(Try, EvaluatesTheExpressionOnce) {
    evaluations = 0;
    auto sum = [](bool ok) -> std::expected<int, std::string> {
        return HALVERN_TRY(counted(ok)) + 1;
    };
    EXPECT_EQ(sum(true), 2);
    EXPECT_EQ(sum(false).error(), "counted");
    EXPECT_EQ(evaluations, 2);
}

enum class Kind { Plain, Quoted, Counted };

constexpr auto kTexts = std::to_array<KindText<Kind>>({
    {Kind::Plain, "Plain", "plain text with {{braces}}"},
    {Kind::Quoted, "Quoted", "cannot open {path:?}: {reason}"},
    {Kind::Counted, "Counted", "{count} of {path}"},
});
static_assert(halvern_sys::well_formed(kTexts, {"path", "reason", "count"}));

// Tables that list a kind out of order, or a message that names a field the family lacks or uses
// another format, are refused at compile time.
constexpr auto kOutOfOrder = std::to_array<KindText<Kind>>({
    {Kind::Quoted, "Quoted", "q"},
    {Kind::Plain, "Plain", "p"},
});
static_assert(!halvern_sys::well_formed(kOutOfOrder));
constexpr auto kUnknownField = std::to_array<KindText<Kind>>({{Kind::Plain, "Plain", "{name}"}});
static_assert(!halvern_sys::well_formed(kUnknownField, {"path"}));
constexpr auto kOtherFormat = std::to_array<KindText<Kind>>({{Kind::Plain, "Plain", "{path:>8}"}});
static_assert(!halvern_sys::well_formed(kOtherFormat, {"path"}));
constexpr auto kStrayBrace = std::to_array<KindText<Kind>>({{Kind::Plain, "Plain", "a } b"}});
static_assert(!halvern_sys::well_formed(kStrayBrace));

TEST(KindText, RendersTheKindsMessageFromNamedFields) {
    const std::string path = "a\"b\n";
    EXPECT_EQ(halvern_sys::render(kTexts, Kind::Plain), "plain text with {braces}");
    EXPECT_EQ(halvern_sys::render(kTexts, Kind::Plain, field("path", path)),
              "plain text with {braces}");
    EXPECT_EQ(halvern_sys::render(kTexts, Kind::Quoted, field("path", path),
                                  field("reason", std::string("gone"))),
              "cannot open \"a\\\"b\\n\": gone");
    EXPECT_EQ(halvern_sys::render(kTexts, Kind::Counted, field("path", path), field("count", 3)),
              "3 of a\"b\n");
    EXPECT_EQ(halvern_sys::text_of(kTexts, Kind::Counted).name, "Counted");
    // A std::string and a literal are quoted the house way (a control as \u{...}, a stray byte as
    // upper-case \xHH), as a string view is; fmt's own quoting differs on both.
    const std::string control = "a\x01\xff";
    const std::string quoted = "cannot open \"a\\u{1}\\xFF\": -";
    EXPECT_EQ(
        halvern_sys::render(kTexts, Kind::Quoted, field("path", control), field("reason", "-")),
        quoted);
    // A string view's field outlives the named argument made from it (the sanitized build sees a
    // field that does not).
    EXPECT_EQ(halvern_sys::render(kTexts, Kind::Counted, field("path", std::string_view(path)),
                                  field("count", 1)),
              "1 of a\"b\n");
}

TEST(KindText, QuotesEveryStringFieldTheOneWay) {
    // Bytes that fmt's own escaping would show otherwise ("\x01", "\xff").
    const std::string reason = "x\x01\xFF";
    const std::string expected = "cannot open \"x\\u{1}\\xFF\": x\x01\xFF";
    EXPECT_EQ(
        halvern_sys::render(kTexts, Kind::Quoted, field("path", reason), field("reason", reason)),
        expected);
    EXPECT_EQ(halvern_sys::render(kTexts, Kind::Quoted, field("path", reason.c_str()),
                                  field("reason", std::string_view(reason))),
              expected);
}

TEST(KindText, ShowsALossyFieldAsUtf8AndQuotesItsBytes) {
    const std::string path = "dir/a\xFF";
    EXPECT_EQ(halvern_sys::render(kTexts, Kind::Counted, halvern_sys::lossy_field("path", path),
                                  field("count", 1)),
              "1 of dir/a\xEF\xBF\xBD");
    EXPECT_EQ(halvern_sys::render(kTexts, Kind::Quoted, halvern_sys::lossy_field("path", path),
                                  field("reason", std::string("gone"))),
              "cannot open \"dir/a\\xFF\": gone");
}

}  // namespace
