#include "halvern_path/within_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvern_path/lexical.hpp"

namespace {

using halvern_path::WithinIndex;

// Every spelling that `is_within` treats apart: absolute and relative, ".", "..", repeated and
// trailing separators, the root, the empty path, names that share a prefix of bytes.
const std::vector<std::string> kPaths = {
    "",      ".",     "/",       "//", "/a",  "/a/",   "/a//b", "/a/./b/", "/a/b/c",   "/ab",
    "/a/bc", "/a/..", "/a/../a", "a",  "a/b", "./a/b", "a/..",  "/b",      "/a/b/c/d", "/./a",
};

TEST(WithinIndex, AnswersAsIsWithinAskedOfEveryBase) {
    WithinIndex index;
    for (std::size_t id = 0; id < kPaths.size(); ++id) {
        index.insert(kPaths[id], id);
    }
    // A base filed twice under different numbers answers with both.
    index.insert("/a/", kPaths.size());
    for (const std::string& path : kPaths) {
        std::vector<std::size_t> expected;
        for (std::size_t id = 0; id < kPaths.size(); ++id) {
            if (halvern_path::is_within(path, kPaths[id])) {
                expected.push_back(id);
            }
        }
        if (halvern_path::is_within(path, "/a/")) {
            expected.push_back(kPaths.size());
        }
        EXPECT_EQ(index.containing(path), expected) << path;
        EXPECT_EQ(index.any_contains(path), !expected.empty()) << path;
    }
}

TEST(WithinIndex, AnEmptyIndexContainsNothing) {
    const WithinIndex index;
    EXPECT_TRUE(index.containing("/a").empty());
    EXPECT_FALSE(index.any_contains("a"));
}

}  // namespace
