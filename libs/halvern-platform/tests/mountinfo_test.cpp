/*
 * Runs a table of mountinfo fields through the unescaper and compares each result with the
 * expected path.
 */
#include "halvern_platform/mountinfo.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Mountinfo, UnescapesTheKernelsOctalEscapesOnly) {
    // An escape is a backslash and three octal digits that fit in a byte: \040 is 4 * 8 = 32, a
    // space, while \400 would be 256 and stays as written.
    const struct Case {
        std::string_view field;
        std::string_view path;
    } cases[] = {
        {"/plain/path", "/plain/path"},
        {"/with\\040space", "/with space"},
        {"/tab\\011and\\012line", "/tab\tand\nline"},
        {"/back\\134slash", "/back\\slash"},
        {"/end\\04", "/end\\04"},      // cut short
        {"/not\\08x", "/not\\08x"},    // not octal
        {"/wide\\400", "/wide\\400"},  // more than a byte
        {"\\040\\040", "  "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(halvern_platform::unescape_mountinfo_field(c.field), c.path) << c.field;
    }
}

}  // namespace
