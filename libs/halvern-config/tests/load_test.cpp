/*
 * Tests loading a whole configuration from TOML text, covering the checks that run once the
 * document has been read. Most tests feed a table of small documents to one helper and compare the
 * full error message, so wording, quoting and the order of checks are all fixed. Several tests end
 * with a document that must load, marking what loading deliberately accepts.
 */
#include <gtest/gtest.h>

#include <string>

#include "halvern_config/config.hpp"

namespace {

using halvern_config::Config;

// Success gives "(loaded)", which is no real message, so a document that wrongly loads fails the
// comparison visibly.
std::string load_error(const std::string& text) {
    auto result = Config::from_toml(text);
    return result ? "(loaded)" : result.error().message();
}

struct Case {
    std::string document;
    std::string message;
};

// The document is printed on a mismatch because all cases share this one line. EXPECT rather than
// ASSERT lets the remaining cases run.
void expect_messages(const std::vector<Case>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(load_error(c.document), c.message) << c.document;
}

TEST(ConfigLoad, WrapsReaderErrorsWithTheirLocation) {
    const std::string text = "[profiles.p]\n# two\ndescription = 5\n";
    auto result = Config::from_toml(text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "invalid TOML: TOML parse error at line 3, column 15\n"
              "  |\n"
              "3 | description = 5\n"
              "  |               ^\n"
              "invalid type: integer `5`, expected a string\n");
    ASSERT_TRUE(result.error().location().has_value());
    EXPECT_EQ(*result.error().location(), (halvern_config::error::TomlLocation{3, 15, 33, 1}));
}

// The first two cases also contain a badly named profile, which shows that the default profile is
// checked first: for valid spelling, then for existence. A name in inherits must follow the same
// spelling rule, as the case with 'x y' shows after three valid profile names.
TEST(ConfigLoad, ChecksNamesAndTheDefaultProfileFirst) {
    expect_messages({
        {"default_profile = ''\n[profiles.'bad name']", "invalid profile name: \"\""},
        {"default_profile = 'missing'\n[profiles.'bad name']", "unknown profile: missing"},
        {"[profiles.'a.b']", "invalid profile name: \"a.b\""},
        {"[profiles.'a b']", "invalid profile name: \"a b\""},
        {"[profiles._a]", "invalid profile name: \"_a\""},
        {"[profiles.-a]", "invalid profile name: \"-a\""},
        {"[profiles.'\xc3\xa9t\xc3\xa9']", "invalid profile name: \"\xc3\xa9t\xc3\xa9\""},
        {"[profiles.b_]\n[profiles.B_-]\n[profiles.'9']\ninherits = ['x y']",
         "invalid profile name: \"x y\""},
        // Upper case sorts first.
        {"[profiles.a.approval]\ntimeout_ms = 0\n[profiles.B.approval]\ntimeout_ms = 0",
         "profile \"B\" has invalid approval.timeout_ms: timeout must be greater than zero"},
    });
    auto config = Config::from_toml("default_profile = 'a'\n[profiles.a]\n[profiles.9-x_y]\n");
    ASSERT_TRUE(config);
    // Names come back sorted, not in document order: "9-x_y" is declared second but sorts ahead of
    // "a", since digits come before letters in ASCII.
    EXPECT_EQ(config->profile_names(), (std::vector<std::string>{"9-x_y", "a"}));
    EXPECT_EQ(config->default_profile(), "a");
}

// Base sections follow the host's path rules, and these messages expect a host with POSIX-style
// paths, while an overlay follows its own platform: C:\tools is refused under macos but accepted
// under windows. Messages name the same key for an overlay as for the base, without the platform.
// Of two equal paths, the later one is quoted, with backslashes escaped.
TEST(ConfigLoad, ChecksPathsOfEveryLayer) {
    const std::string p = "profile \"p\" has invalid ";
    expect_messages({
        {"[profiles.p.runtime]\nexecutable_roots = ['']",
         p + "runtime.executable_roots: path must not be empty"},
        {"[profiles.p.runtime]\nexecutable_roots = [\"/a\\u0000\"]",
         p + "runtime.executable_roots: path must not contain a NUL character"},
        {"[profiles.p.runtime]\nexecutable_roots = ['bin']",
         p + "runtime.executable_roots: path must be absolute: \"bin\""},
        {"[profiles.p.runtime]\nexecutable_roots = ['C:\\tools']",
         p + "runtime.executable_roots: path must be absolute: \"C:\\\\tools\""},
        {"[profiles.p.platforms.macos.runtime]\nexecutable_roots = ['C:\\tools']",
         p + "runtime.executable_roots: path must be absolute: \"C:\\\\tools\""},
        {"[profiles.p.runtime]\nexecutable_roots = ['/a/../b']",
         p + "runtime.executable_roots: path must not contain parent traversal: \"/a/../b\""},
        {"[profiles.p.runtime]\nexecutable_roots = ['/opt/x', '/opt//x/']",
         p + "runtime.executable_roots: duplicate path under native semantics: \"/opt//x/\""},
        {"[profiles.p.platforms.windows.runtime]\nexecutable_roots = ['C:\\Tools', 'c:/tools']",
         p + "runtime.executable_roots: duplicate path under native semantics: \"c:/tools\""},
        {"[profiles.p]\nworkspace_roots = { '' = true }",
         p + "workspace_roots: path must not be empty"},
        {"[profiles.p]\nworkspace_roots = { '/w/..' = true }",
         p + "workspace_roots: path must not contain parent traversal"},
        {"[profiles.p]\nworkspace_roots = { '/w' = true, '/w/' = false }",
         p + "workspace_roots: duplicate path under target path semantics \"/w/\""},
        {"[profiles.p.platforms.linux.approval]\ntimeout_ms = 0",
         p + "approval.timeout_ms: timeout must be greater than zero"},
        {"[profiles.p]\ninherits = ['a', 'b', 'a']", p + "inherits: duplicate parent \"a\""},
    });
    // Loading accepts a relative workspace root, a profile that inherits from itself and a parent
    // that doesn't exist. Code that follows inherits can't assume that the chain ends or that each
    // parent is present.
    EXPECT_TRUE(Config::from_toml(
        "[profiles.p]\nworkspace_roots = { src = true }\ninherits = ['p', 'nowhere']\n"
        "[profiles.p.platforms.windows.runtime]\nexecutable_roots = ['C:\\tools']\n"));
}

// Entries are compared after normalising. Paths ignore repeated and trailing slashes, and domain
// patterns ignore case, outer spaces and a final dot, so 'Example.COM.' equals ' example.com'.
// Access plays no part, so two rules for one target clash even when they disagree. A root rule is
// the same target with or without a path.
TEST(ConfigLoad, FindsRepeatedPolicyEntries) {
    const std::string p = "profile \"p\" has invalid ";
    expect_messages({
        {"[profiles.p.filesystem]\nrules = [{ target = 'absolute', path = '/a/', access = 'read' },"
         " { target = 'absolute', path = '/a', access = 'write' }]",
         p + "filesystem.rules: duplicate target under native path semantics"},
        {"[profiles.p.filesystem]\nrules = [{ target = 'root', access = 'read' },"
         " { target = 'root', path = 'x', access = 'deny' }]",
         p + "filesystem.rules: duplicate target under native path semantics"},
        {"[profiles.p.filesystem]\nadditional_protected_paths = ['.git', '.git/']",
         p + "filesystem.additional_protected_paths: duplicate path under native semantics"},
        {"[[profiles.p.network.domains]]\npattern = 'Example.COM.'\naccess = 'allow'\n"
         "[[profiles.p.network.domains]]\npattern = ' example.com'\naccess = 'deny'\n",
         p + "network.domains: duplicate normalized domain pattern"},
        // A Unicode name and its A-label are one name.
        {"[[profiles.p.network.domains]]\npattern = 'b\u00fccher.test'\naccess = 'allow'\n"
         "[[profiles.p.network.domains]]\npattern = 'xn--bcher-kva.test'\naccess = 'deny'\n",
         p + "network.domains: duplicate normalized domain pattern"},
        {"[profiles.p.network]\nunix_sockets = [['/run/a.sock', 'allow'], ['/run//a.sock', "
         "'deny']]",
         p + "network.unix_sockets: duplicate path under native semantics"},
        {"[profiles.p.platforms.windows.filesystem]\nadditional_protected_paths = ['A', 'a']",
         p + "filesystem.additional_protected_paths: duplicate path under native semantics"},
    });
    // 'A' and 'a' differ in the base section, where the windows overlay above treats them as
    // equal. An absolute path and an absolute glob with the same text are different targets.
    EXPECT_TRUE(
        Config::from_toml("[profiles.p.filesystem]\nadditional_protected_paths = ['A', 'a']\n"
                          "rules = [{ target = 'absolute', path = '/a', access = 'deny' },"
                          " { target = 'absolute-glob', pattern = '/a', access = 'deny' }]\n"));
}

// Variable names and filter patterns are compared without regard to case, even in the base
// section, where paths are case-sensitive. When a name is in both set and remove, the message
// quotes the spelling from remove.
TEST(ConfigLoad, ChecksOnlyTheProfilesOwnEnvironment) {
    const std::string p = "profile \"p\" has invalid ";
    expect_messages({
        {"[profiles.p.command.environment]\nfilters = { 'LC_*' = 'include', 'lc_*' = 'exclude' }",
         p + "command.environment.filters: duplicate pattern ignoring case \"lc_*\""},
        {"[profiles.p.command.environment]\nset = { PATH = '/a', path = '/b' }",
         p + "command.environment: duplicate set variable ignoring case \"path\""},
        {"[profiles.p.command.environment]\nremove = ['A', 'a']",
         p + "command.environment.remove: duplicate removed variable ignoring case \"a\""},
        {"[profiles.p.command.environment]\nset = { home = '/h' }\nremove = ['HOME']",
         p + "command.environment: variable \"HOME\" appears in both set and remove"},
    });
    // The same kinds of clash in a platform overlay don't stop the load, so code that applies an
    // overlay's environment must cope with names that differ only in case.
    EXPECT_TRUE(
        Config::from_toml("[profiles.p.platforms.macos.command.environment]\n"
                          "set = { PATH = '/a', path = '/b' }\nremove = ['PATH']\n"));
}

}  // namespace
