/*
 * Checks joining and parent lookup with tables of inputs and expected texts. Each row runs through
 * both variants of the operation, so the rows where the two expected columns differ show what sets
 * the variants apart.
 */
#include "halvern_path/join.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct JoinCase {
    const char* directory;
    const char* name;
    const char* joined;
    const char* keeping_absolute;
};

TEST(Join, PutsOneSeparatorBetweenDirectoryAndName) {
    const JoinCase cases[] = {
        {"/opt/halvern", "helper", "/opt/halvern/helper", "/opt/halvern/helper"},
        {"/opt/halvern/", "helper", "/opt/halvern/helper", "/opt/halvern/helper"},
        {"/", "tmp", "/tmp", "/tmp"},
        {"", "helper", "helper", "helper"},
        {"relative", "a/b", "relative/a/b", "relative/a/b"},
        {"/base", "/etc/passwd", "/base//etc/passwd", "/etc/passwd"},
    };
    // Only the row with an absolute name separates the two: the plain join gives
    // "/base//etc/passwd", the other returns "/etc/passwd" alone.
    for (const JoinCase& c : cases) {
        EXPECT_EQ(halvern_path::join(c.directory, c.name), c.joined) << c.directory;
        EXPECT_EQ(halvern_path::join_keeping_absolute(c.directory, c.name), c.keeping_absolute)
            << c.directory;
    }
}

// nullopt means there is no parent, while an empty string is the parent of a lone relative name
// such as "a".
struct ParentCase {
    const char* path;
    std::optional<std::string> by_text;
    std::optional<std::string> by_components;
};

TEST(Parent, ByTextKeepsWhatIsWrittenAndByComponentsRebuilds) {
    const ParentCase cases[] = {
        {"/a/b", "/a", "/a"},
        {"/a/b/", "/a", "/a"},
        {"/a//b", "/a", "/a"},
        {"/a/./b", "/a/.", "/a"},
        {"/a", "/", "/"},
        {"a", "", ""},
        {"a/b", "a", "a"},
        {"./a", ".", ""},
        {"/", std::nullopt, std::nullopt},
        {"//", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"/a/..", "/a", "/a"},
    };
    // The results part at "." pieces: for "/a/./b" the text cut leaves "/a/." and the rebuilt path
    // is "/a". For "./a" they are "." and the empty string.
    for (const ParentCase& c : cases) {
        EXPECT_EQ(halvern_path::parent_directory(c.path), c.by_text) << c.path;
        EXPECT_EQ(halvern_path::parent_by_components(c.path), c.by_components) << c.path;
    }
}

}  // namespace
