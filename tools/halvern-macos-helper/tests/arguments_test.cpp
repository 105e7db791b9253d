// Tests of reading the helper's command line.
#include "arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using halvern_macos_helper::parse_arguments;

// Must agree with the 501 in the target of good_words(); the case with user/502 relies on the two
// differing.
constexpr uid_t euid = 501;

// One valid command line, which the tests copy and then spoil. The label in word 2 comes back as
// the end of the target in word 5, so a change to one needs the same change in the other.
std::vector<std::string> good_words() {
    return {"/opt/halvern/halvern-macos-helper",
            "--halvern-macos-helper",
            "org.halvern.helper.halvern-macos-launch-Ab3xYz",
            "4242",
            "987654321012",
            "user/501/org.halvern.helper.halvern-macos-launch-Ab3xYz",
            "/tmp/halvern-macos-launch-Ab3xYz"};
}

std::expected<halvern_macos_helper::Arguments, std::string> parse(
    const std::vector<std::string>& words) {
    // Views carry their length, so a word with a NUL inside reaches the parser whole.
    const std::vector<std::string_view> views(words.begin(), words.end());
    return parse_arguments(views, euid);
}

TEST(HelperArguments, ReadsTheSevenWords) {
    const auto arguments = parse(good_words());
    ASSERT_TRUE(arguments) << arguments.error();
    EXPECT_EQ(arguments->helper, "/opt/halvern/halvern-macos-helper");
    EXPECT_EQ(arguments->label, "org.halvern.helper.halvern-macos-launch-Ab3xYz");
    EXPECT_EQ(arguments->application_pid, 4242);
    // Past 32 bits, so a version cut to an int would show here.
    EXPECT_EQ(arguments->application_pid_version, 987654321012);
    EXPECT_EQ(arguments->target, "user/501/org.halvern.helper.halvern-macos-launch-Ab3xYz");
    EXPECT_EQ(arguments->storage, "/tmp/halvern-macos-launch-Ab3xYz");
}

TEST(HelperArguments, RefusesEveryWrongWord) {
    struct Case {
        std::size_t word;
        std::string value;
        std::string_view reason;
    };
    // The length 3 keeps the NUL inside the label; without it the string would be just "a". The
    // long runs of nines overflow: eleven exceed a 32-bit pid, twenty exceed 64 bits.
    const Case cases[] = {
        {1, "--helper", "second word"},
        {2, "", "label"},
        {2, "a/b", "label"},
        {2, "..", "label"},
        {2, std::string("a\0b", 3), "label"},
        {3, "0", "application pid"},
        {3, "-1", "application pid"},
        {3, "12a", "application pid"},
        {3, "99999999999", "application pid"},
        {3, "", "application pid"},
        {4, "-5", "application pid version"},
        {4, " 5", "application pid version"},
        {4, "99999999999999999999", "application pid version"},
        {5, "user/502/org.halvern.helper.halvern-macos-launch-Ab3xYz", "service target"},
        {5, "user/501/org.halvern.other", "service target"},
        {6, "tmp/halvern-macos-launch-Ab3xYz", "storage"},
        {6, "", "storage"},
    };
    for (const auto& test : cases) {
        // A fresh copy each round, so just one word is wrong.
        auto words = good_words();
        words[test.word] = test.value;
        const auto arguments = parse(words);
        ASSERT_FALSE(arguments) << test.word << " " << test.value;
        // A refusal alone proves little: a changed label also stops matching the target, so the
        // reason must name the word under test.
        EXPECT_NE(arguments.error().find(test.reason), std::string::npos) << arguments.error();
    }
}

TEST(HelperArguments, RefusesAnyOtherWordCount) {
    auto words = good_words();
    words.push_back("extra");
    EXPECT_FALSE(parse(words));
    // Drops "extra" and the storage path, leaving one word too few after the one too many above.
    words.resize(6);
    EXPECT_FALSE(parse(words));
    EXPECT_FALSE(parse({}));
}

}  // namespace
