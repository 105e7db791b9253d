/*
 * Checks that text_from_child brings a forked child's text back whole, leaves the parent's umask
 * alone and reports a nonzero exit in brackets.
 */
#include "halvern_sys_testing/child_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

using halvern_sys::testing::text_from_child;

TEST(TextFromChild, GivesTheBodysTextAndKeepsTheParentsState) {
    const mode_t before = ::umask(022);
    const std::string text = text_from_child([] {
        ::umask(0777);
        // More than a pipe holds, so the parent must read while the child writes.
        return std::string(200000, 'x') + std::to_string(::getpid());
    });
    ASSERT_GT(text.size(), 200000u);
    EXPECT_EQ(text.substr(0, 200000), std::string(200000, 'x'));
    EXPECT_NE(text.substr(200000), std::to_string(::getpid()));
    // umask returns the mask it replaces, so this call both checks that 022 survived and restores
    // the original.
    EXPECT_EQ(::umask(before), 022);
}

TEST(TextFromChild, SaysWhenTheChildDidNotExitNormally) {
    // An exit code sits in the second byte of a wait status: 3 * 256 = 768.
    EXPECT_EQ(text_from_child([]() -> std::string { std::_Exit(3); }),
              "[the child ended with wait status 768]");
}

}  // namespace
