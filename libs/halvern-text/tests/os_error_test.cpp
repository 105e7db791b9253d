/*
 * Checks the text for two known errors; descriptions of unknown numbers differ between C
 * libraries, so only the suffix is matched there.
 */
#include "halvern_text/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(OsError, ShowsDescriptionAndNumber) {
    EXPECT_EQ(halvern_text::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(halvern_text::os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_NE(halvern_text::os_error_text(9999).find("(os error 9999)"), std::string::npos);
}

}  // namespace
