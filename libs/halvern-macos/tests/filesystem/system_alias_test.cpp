// Tests of the system alias tables and their rewriting.
#include "halvern_macos/filesystem/system_alias.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace halvern_macos::filesystem;

struct AliasCase {
    std::string path;
    std::string expected;
};

// Passing the table explicitly fixes which aliases apply. An alias must match a whole component,
// so "/tmp/work" is rewritten but "/tmpx/a" is not. Repeated slashes, "." and a trailing slash are
// dropped from the result, while relative, empty and already rewritten paths come back unchanged.
TEST(SystemAlias, MacosTableReplacesWholeLeadingComponents) {
    const std::vector<AliasCase> cases = {
        {"/tmp", "/private/tmp"},
        {"/tmp/", "/private/tmp"},
        {"/tmp/work", "/private/tmp/work"},
        {"/var/folders/x", "/private/var/folders/x"},
        {"//var//folders/./x/", "/private/var/folders/x"},
        {"/etc/hosts", "/private/etc/hosts"},
        {"/bin/sh", "/usr/bin/sh"},
        {"/sbin", "/usr/sbin"},
        {"/lib/x", "/usr/lib/x"},
        {"/variable", "/variable"},
        {"/tmpx/a", "/tmpx/a"},
        {"/private/tmp/a", "/private/tmp/a"},
        {"/usr/bin", "/usr/bin"},
        {"tmp/a", "tmp/a"},
        {"/", "/"},
        {"", ""},
        {"/tmp/**/*.log", "/private/tmp/**/*.log"},
    };
    for (const AliasCase& c : cases) {
        // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed path tells
        // which row failed.
        EXPECT_EQ(normalize_system_alias(c.path, macos_system_aliases()), c.expected) << c.path;
    }
}

// The one-argument overload takes no table, so these rows pin its default: "/tmp/work" stays as it
// is here, where the macOS table gives "/private/tmp/work".
TEST(SystemAlias, HostTableIsLinuxMergedUsr) {
    const std::vector<AliasCase> cases = {
        {"/bin/sh", "/usr/bin/sh"},
        {"/sbin", "/usr/sbin"},
        {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"},
        {"/lib64/ld.so", "/usr/lib64/ld.so"},
        {"/lib6", "/lib6"},
        // /tmp, /var and /etc are real directories on Linux.
        {"/tmp/work", "/tmp/work"},
        {"/var/tmp", "/var/tmp"},
        {"/etc", "/etc"},
    };
    for (const AliasCase& c : cases) {
        EXPECT_EQ(normalize_macos_system_alias(c.path), c.expected) << c.path;
    }
}

}  // namespace
