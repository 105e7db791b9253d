// Tests of reading generated profiles into rules.
#include "profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "generated_profile.hpp"
#include "halvern_macos/seatbelt/fixed_text.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using namespace halvern_sandbox_exec;
using generated::GeneratedProfile;
using halvern_macos::filesystem::MacosFilesystemPlan;
using halvern_macos::network::MacosNetworkPlan;
using halvern_policy::AccessMode;
using halvern_policy::SandboxPolicy;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::path::PathPattern;
using halvern_policy::path::PathSelector;
using Paths = std::vector<std::string>;

// Checks how parse_profile reads the text and definitions of a generated sandbox profile into
// ProfileRules. A test describes a policy or a bare plan, the generator turns it into a
// GeneratedProfile, and parse_ok hands its two parts to the parser, so what is compared is the way
// through both. The fixture gives each test real directories to name in its rules. The last test
// goes the other way: it edits a profile that parses, one change at a time, and expects the
// refusal that belongs to that change.
FilesystemRule rule(PathSelector selector, AccessMode access) {
    return FilesystemRule::from_target(std::move(selector), access).value();
}

// A failed parse is recorded without ending the test, and an empty rule set comes back so that the
// caller can go on. The error is asked for only when the expectation fails, as the streamed
// message is evaluated only then.
ProfileRules parse_ok(const GeneratedProfile& profile) {
    auto rules = parse_profile(profile.text, profile.definitions);
    EXPECT_TRUE(rules) << rules.error().message();
    return rules ? std::move(*rules) : ProfileRules{};
}

// The parameter type is spelled out in full because the using-declaration above makes a bare
// PathPattern mean the policy's glob type, not the parsed pattern that the rules hold.
std::vector<std::string> expressions(const std::vector<halvern_sandbox_exec::PathPattern>& list) {
    std::vector<std::string> out;
    for (const auto& pattern : list) {
        out.push_back(pattern.expression());
    }
    return out;
}

class Profile : public ::testing::Test {
  protected:
    // Creating docs creates w on the way, as it is the parent; other lies beside w, so it stands
    // for a place outside the workspace.
    Profile() : w(dir.join("w")), docs(dir.join("w/docs")), other(dir.join("other")) {
        std::filesystem::create_directories(docs);
        std::filesystem::create_directories(other);
    }

    // Has to stay the first member: members are initialized in the order of their declaration, and
    // the three paths below are made with dir.join.
    halvern_sys::testing::TemporaryDirectory dir;
    std::string w;
    std::string docs;
    std::string other;
};

TEST_F(Profile, EmptyRestrictedPlanGrantsNothing) {
    // The empty lists below would also hold for the fallback that parse_ok returns, so it is the
    // expectation inside parse_ok that shows the profile was really read.
    const ProfileRules rules = parse_ok(generated::generate_from_plans({}, {}));
    EXPECT_FALSE(rules.read_everything);
    EXPECT_TRUE(rules.read_roots.empty());
    EXPECT_TRUE(rules.write_roots.empty());
    EXPECT_TRUE(rules.hidden_paths.empty());
    EXPECT_EQ(rules.network, NetworkMode::Disabled);
    EXPECT_FALSE(rules.unix_sockets);
}

TEST_F(Profile, WritableWorkspaceKeepsItsProtectedPathsAndReadScopesOut) {
    SandboxPolicy policy;
    policy.filesystem =
        FilesystemPolicy::restricted({rule(PathSelector::workspace_root(), AccessMode::Write),
                                      rule(PathSelector::absolute(docs), AccessMode::Read),
                                      rule(PathSelector::absolute(other), AccessMode::Read)});
    // The list {w} is what the workspace_root() selector stands for; the other two rules name
    // their directories themselves.
    const ProfileRules rules = parse_ok(generated::generate_from_policy(policy, {w}));
    // Write access brings read access with it, so w is counted next to docs and other. That docs
    // already lies inside w does not merge the two. The entries are looked up one by one because
    // their order is not part of the expectation.
    EXPECT_EQ(rules.read_roots.size(), 3u);
    // The second field of a Root is false for a directory; ExecutableRootsAndFileRoots has the
    // plain file for which it is true.
    EXPECT_NE(std::ranges::find(rules.read_roots, Root{docs, false}), rules.read_roots.end());
    EXPECT_NE(std::ranges::find(rules.read_roots, Root{w, false}), rules.read_roots.end());
    EXPECT_NE(std::ranges::find(rules.read_roots, Root{other, false}), rules.read_roots.end());
    EXPECT_EQ(rules.write_roots, (std::vector<Root>{{w, false}}));
    // No rule of this policy mentions .git: a restricted filesystem protects that name unless it
    // is told otherwise, as the next test does.
    EXPECT_EQ(rules.hidden_paths, (Paths{w + "/.git"}));
    // A read scope inside the write root stays read-only.
    EXPECT_EQ(rules.read_only_paths, (Paths{docs}));
    // The protected name at any depth below the write root.
    ASSERT_EQ(rules.hidden_patterns.size(), 2u);
    // Either of the two patterns may be the one for the name itself, so the order in which they
    // are written is left open.
    EXPECT_TRUE(rules.hidden_patterns[0].matches(w + "/a/b/.git") ||
                rules.hidden_patterns[1].matches(w + "/a/b/.git"));
    // What lies below a nested .git must be hidden as well, not only the directory entry: here
    // a/.git/config.
    EXPECT_TRUE(std::ranges::any_of(rules.hidden_patterns, [&](const auto& pattern) {
        return pattern.matches(w + "/a/.git/config");
    }));
    // The hidden names are matched by their full paths, so moving w itself would carry them to
    // paths that these rules do not cover.
    EXPECT_NE(std::ranges::find(rules.guarded_directories, w), rules.guarded_directories.end());
    EXPECT_EQ(rules.network, NetworkMode::Disabled);
}

TEST_F(Profile, DenyGlobsBecomeHiddenPatternsWithTheirGuards) {
    SandboxPolicy policy;
    // Git protection is switched off here so that the one glob is the only source of hidden
    // entries; otherwise .git would add a path and patterns of its own and the counts below would
    // not hold.
    policy.filesystem = FilesystemPolicy::restricted(
                            {rule(PathSelector::workspace_root(), AccessMode::Write),
                             FilesystemRule::from_target(
                                 PathPattern::create("*.key", false).value(), AccessMode::Deny)
                                 .value()})
                            .dangerously_allow_git_write();
    const ProfileRules rules = parse_ok(generated::generate_from_policy(policy, {w}));
    EXPECT_TRUE(rules.hidden_paths.empty());
    // Fatal, since the lines below index the list.
    ASSERT_EQ(rules.hidden_patterns.size(), 1u);
    // The glob was given without a directory and is taken relative to the workspace root, so *.key
    // covers id.key directly in w.
    EXPECT_TRUE(rules.hidden_patterns[0].matches(w + "/id.key"));
    EXPECT_FALSE(rules.hidden_patterns[0].matches(w + "/id.pub"));
    // What is hidden is not listed again as read-only.
    EXPECT_TRUE(rules.read_only_patterns.empty()) << expressions(rules.read_only_patterns).size();
    // Its ancestors, up to "/", are guarded against removal.
    EXPECT_TRUE(std::ranges::any_of(rules.guarded_patterns,
                                    [&](const auto& pattern) { return pattern.matches(w); }));
    EXPECT_TRUE(std::ranges::any_of(rules.guarded_patterns,
                                    [](const auto& pattern) { return pattern.matches("/"); }));
}

// The profile writes a quote of an expression as \" and leaves every other backslash alone; a
// name's line feed, and the characters that start comments and expressions elsewhere, stand in
// an expression as they are.
TEST_F(Profile, ExpressionsKeepTheirQuotesAndBackslashes) {
    // The plan is filled in directly, without a policy, so the globs reach the generator exactly
    // as written here, already absolute.
    MacosFilesystemPlan plan;
    plan.read_roots = {w};
    // Once C++ has read its own escapes, the second name is back\slash\"end: a backslash of the
    // name stands right before a quote. That is the hard case, because the profile also writes a
    // plain quote as \", and the reader must undo one without eating the other.
    plan.deny_globs = {w + "/q\"uote*", w + "/back\\slash\\\"end", w + "/l\nm;#(x)*"};
    const ProfileRules rules = parse_ok(generated::generate_from_plans(plan, {}));
    // The patterns come back in the order of deny_globs, which the indexes below rely on.
    ASSERT_EQ(rules.hidden_patterns.size(), 3u);
    EXPECT_TRUE(rules.hidden_patterns[0].matches(w + "/q\"uote.txt"));
    // Each refused name is the hidden one with a single special character left out, so an
    // expression that lost this character in writing or reading would match it and fail the test.
    EXPECT_FALSE(rules.hidden_patterns[0].matches(w + "/quote.txt"));
    EXPECT_TRUE(rules.hidden_patterns[1].matches(w + "/back\\slash\\\"end"));
    // Only the backslash before the quote is missing here; the one after "back" is still in place.
    EXPECT_FALSE(rules.hidden_patterns[1].matches(w + "/back\\slash\"end"));
    EXPECT_TRUE(rules.hidden_patterns[2].matches(w + "/l\nm;#(x).txt"));
    EXPECT_FALSE(rules.hidden_patterns[2].matches(w + "/lm;#(x).txt"));
}

TEST_F(Profile, UnrestrictedFilesystemAndNetwork) {
    SandboxPolicy policy;
    policy.filesystem.mode = halvern_policy::filesystem::FilesystemMode::Unrestricted;
    // Without protected names the policy has no path left to deny, and the filesystem is open as a
    // whole.
    policy.filesystem.protected_relative_paths.clear();
    policy.network.mode = halvern_policy::network::NetworkMode::Enabled;
    policy.network.domain_mode = halvern_policy::network::DomainMode::Enabled;
    policy.network.unix_socket_mode = halvern_policy::network::UnixSocketMode::Enabled;
    policy.network.local_network_access = true;
    const ProfileRules rules = parse_ok(generated::generate_from_policy(policy, {}));
    EXPECT_TRUE(rules.read_everything);
    EXPECT_TRUE(rules.write_everything);
    // Preferences go with an open filesystem only: the last test expects the same text to be
    // refused when it is added to a restricted profile.
    EXPECT_TRUE(rules.preferences);
    EXPECT_EQ(rules.network, NetworkMode::Unrestricted);
    EXPECT_TRUE(rules.safe_services);
    EXPECT_TRUE(rules.unix_sockets);
    // Set next to unix_sockets when every socket is allowed; with single paths, as in the next
    // test, unix_sockets is true and this one false.
    EXPECT_TRUE(rules.all_unix_sockets);
}

TEST_F(Profile, ProxiedNetworkWithUnixSocketPaths) {
    SandboxPolicy policy;
    policy.filesystem =
        FilesystemPolicy::restricted({rule(PathSelector::workspace_root(), AccessMode::Read)});
    policy.network.mode = halvern_policy::network::NetworkMode::Enabled;
    policy.network.domain_mode = halvern_policy::network::DomainMode::Restricted;
    // The network policy is moved through with_domain and assigned back, so the modes set before
    // it are kept in the result. The Unix socket below is added in the same way.
    policy.network = std::move(policy.network)
                         .with_domain("example.com", halvern_policy::network::RuleAccess::Allow)
                         .value();
    policy.network.unix_socket_mode = halvern_policy::network::UnixSocketMode::Restricted;
    policy.network =
        std::move(policy.network)
            .with_unix_socket(other + "/agent.sock", halvern_policy::network::RuleAccess::Allow)
            .value();
    // The last argument is the gateway's port; it must come back unchanged from the profile text
    // as gateway_port.
    const ProfileRules rules = parse_ok(generated::generate_from_policy(policy, {w}, 49152));
    // Restricting the domains is what makes the network proxied: the test above leaves them open
    // and gets Unrestricted.
    EXPECT_EQ(rules.network, NetworkMode::Proxied);
    EXPECT_EQ(rules.gateway_port, 49152);
    EXPECT_TRUE(rules.unix_sockets);
    EXPECT_FALSE(rules.all_unix_sockets);
    // The socket's file is never created, so a path is allowed by name alone, and it lies outside
    // the workspace.
    EXPECT_EQ(rules.unix_socket_paths, (Paths{other + "/agent.sock"}));
}

TEST_F(Profile, ExecutableRootsAndFileRoots) {
    const std::string file = dir.join("tool.conf");
    std::filesystem::create_directories(dir.join("runtime"));
    {
        // An empty file is enough, but it has to exist before the profile is generated: nothing in
        // the plan marks which read root is a file and which a directory.
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fclose(f);
    }
    MacosFilesystemPlan plan;
    plan.read_roots = {dir.join("runtime"), file};
    plan.executable_roots = {dir.join("runtime")};
    const ProfileRules rules = parse_ok(generated::generate_from_plans(plan, {}));
    // Compared as a whole, so the order of the plan counts too. The executable root is still
    // listed as a read root, since the plan names it in both lists.
    EXPECT_EQ(rules.read_roots, (std::vector<Root>{{dir.join("runtime"), false}, {file, true}}));
    EXPECT_EQ(rules.executable_roots, (Paths{dir.join("runtime")}));
}

// The generator's profile with one change; each must be refused before anything runs.
TEST_F(Profile, RefusesAnythingTheGeneratorDoesNotWrite) {
    // One read root, one write root, one denied path and a proxied network give the cases below
    // something of each kind to break, under the definition names READ_ROOT_0 and WRITE_ROOT_0.
    MacosFilesystemPlan plan;
    plan.read_roots = {w};
    plan.write_roots = {w};
    plan.denied_paths = {w + "/.git"};
    MacosNetworkPlan network;
    network.mode = MacosNetworkPlan::Mode::Proxied;
    network.ingress_port = 8080;
    const GeneratedProfile profile = generated::generate_from_plans(plan, network);
    // The unchanged profile has to parse, or a refusal below could come from the starting text
    // instead of the change made to it.
    ASSERT_TRUE(parse_profile(profile.text, profile.definitions));
    const std::string base(halvern_macos::seatbelt::base_profile_text());

    // A complete input for the parser, with the part of the error message that tells this refusal
    // from the others.
    struct Case {
        const char* name;
        std::string text;
        Definitions definitions;
        const char* reason;
    };
    Definitions without_root = profile.definitions;
    without_root.erase("READ_ROOT_0");
    Definitions relative = profile.definitions;
    relative["WRITE_ROOT_0"] = "w";
    Definitions climbing = profile.definitions;
    // Begins with a slash but steps out of w through "..", and is refused with the same message as
    // the relative path above.
    climbing["WRITE_ROOT_0"] = w + "/../etc";
    std::string changed_base = profile.text;
    // The position is found in the base text and used in the profile, which works because the
    // profile begins with that text. Only the case of one letter changes, so the length stays the
    // same.
    changed_base[base.find("(deny default)") + 1] = 'D';
    // Leaves out the base text and the one character after it, so that the text starts with the
    // generated rules.
    const std::string tail = profile.text.substr(base.size() + 1);
    const std::string safe_services(halvern_macos::seatbelt::safe_services_profile_text());
    std::string without_services = profile.text;
    // Relies on the proxied network having put the services text into the profile: if it were not
    // found, erase would throw std::out_of_range.
    without_services.erase(without_services.find(safe_services), safe_services.size());
    // Most cases append to the valid profile, so the parser gets through all the generated rules
    // before it meets the change; the others alter the definitions, the base text or the services
    // text.
    const Case cases[] = {
        {"an unknown operation", profile.text + "(allow mach-lookup (global-name \"x\"))\n",
         profile.definitions, "unsupported profile form"},
        {"a path written into the text", profile.text + "(allow file-read* (subpath \"/etc\"))\n",
         profile.definitions, "unsupported profile form"},
        {"an unknown filter", profile.text + "(deny file-read* (prefix (param \"READ_ROOT_0\")))\n",
         profile.definitions, "unsupported profile form"},
        {"an allow of everything", profile.text + "(allow default)\n", profile.definitions,
         "unsupported profile form"},
        {"a second port", profile.text + "(allow network-outbound (remote ip \"localhost:22\"))\n",
         profile.definitions, "unsupported profile form"},
        {"a port that is not one", profile.text + "(allow network-outbound (remote ip \"*:80\"))\n",
         profile.definitions, "unsupported profile form"},
        {"a missing definition", profile.text, without_root, "has no definition"},
        {"a relative definition", profile.text, relative, "is not an absolute path"},
        {"a definition that climbs", profile.text, climbing, "is not an absolute path"},
        {"a changed base text", changed_base, profile.definitions,
         "does not start with the fixed base text"},
        {"no base text", tail, profile.definitions, "does not start with the fixed base text"},
        {"a comment", profile.text + "; hello\n", profile.definitions, "unexpected comment"},
        {"an unclosed form", profile.text + "(allow file-read*\n", profile.definitions,
         "a form is not closed"},
        {"a stray parenthesis", profile.text + ")\n", profile.definitions, "unexpected character"},
        {"a bare symbol", profile.text + "allow\n", profile.definitions,
         "unsupported profile form"},
        {"a string with a backslash",
         profile.text + "(deny file-read* (subpath (param \"A\\\\B\")))\n", profile.definitions,
         "a string holds a backslash"},
        {"a string with a line feed",
         profile.text + "(deny file-read* (subpath (param \"A\nB\")))\n", profile.definitions,
         "a string holds a line feed"},
        {"an unanchored expression", profile.text + "(deny file-read* (regex #\"/w/x\"))\n",
         profile.definitions, "unsupported regular expression"},
        {"the preferences text with a restricted filesystem",
         profile.text + std::string(halvern_macos::seatbelt::preferences_profile_text()),
         profile.definitions, "preferences are granted with a restricted filesystem"},
        {"a proxied network without its services text", without_services, profile.definitions,
         "the network services text does not match"},
        {"a directory guard of a tree no deny pattern reaches",
         profile.text +
             "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"^/x$\")))\n",
         profile.definitions, "keeps no deny pattern's names"},
        {"the Unix socket domain alone",
         profile.text + "(allow system-socket (socket-domain AF_UNIX))\n", profile.definitions,
         "Unix-socket rules and the Unix socket domain do not go together"},
        {"one direction of every Unix socket",
         profile.text + "(allow system-socket (socket-domain AF_UNIX))\n(allow network-bind (local "
                        "unix-socket))\n",
         profile.definitions, "only one direction of every Unix socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rules = parse_profile(c.text, c.definitions);
        // Fatal because the lines below need an error to look at; an accepted profile therefore
        // ends the loop, and SCOPED_TRACE names the case at which it happened.
        ASSERT_FALSE(rules);
        EXPECT_EQ(rules.error().kind(), ExecError::Kind::Profile);
        // Looks for a fragment, so a message may say more than the reason, such as which
        // definition it is about.
        EXPECT_NE(rules.error().message().find(c.reason), std::string::npos)
            << rules.error().message();
        // A message stays on one line whatever the profile holds, even for the string "A\nB" that
        // has a line feed of its own.
        EXPECT_EQ(rules.error().message().find('\n'), std::string::npos);
    }
}

}  // namespace
