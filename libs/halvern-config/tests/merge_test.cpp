/*
 * Each test here writes small profiles as TOML text, reads them, merges them in a chosen order and
 * checks the resulting layer field by field. They all go through `merged`, which runs the real
 * reader, so a change in what `read_document` accepts can fail these tests too. The cases pin down
 * which entries count as equal, whose spelling is kept, and which settings a change of mode
 * clears. The expected values depend on the order of the names, since a later profile is applied
 * over the earlier ones.
 */
#include "halvern_config/merge.hpp"

#include <gtest/gtest.h>

#include <string>

#include "halvern_config/read.hpp"

namespace {

using namespace halvern_config;
using namespace halvern_config::model;

// Merges the profiles named in `order` of the document, each with its macos overlay.
RawPlatformProfile merged(const std::string& text, std::vector<std::string> order,
                          bool windows = false) {
    auto config = read_document(text);
    // An unreadable document throws here, so a mistake in a test's TOML shows up with the reader's
    // message and not as a failed merge expectation.
    if (!config)
        throw std::runtime_error("read failed: " + config.error().message);
    merge::ProfileMerger merger(windows);
    // A name that the document lacks throws from `at`. The platform is fixed to macOS, so overlays
    // for other systems must leave no trace in the result.
    for (const auto& name : order)
        merger.apply(config->profiles.at(name), PlatformId::Macos);
    // `finish` is called on an rvalue, so the merger counts as spent and nothing may be applied to
    // it afterwards.
    return std::move(merger).finish();
}

// Seven rules go in and four come out. `/w/` and `/w` name one target, as do the two root rules,
// whose `path` plays no part in the comparison, and `rel` and `./rel`, which meet within profile b
// itself. The glob `/w` stays apart from the absolute path `/w` because the kind of target is part
// of a rule's identity. A replaced rule keeps its old position but takes the later path and
// access.
TEST(ProfileMerge, ReplacesEqualRulesInPlace) {
    const auto layer = merged(
        "[[profiles.a.filesystem.rules]]\ntarget = 'absolute'\npath = '/w/'\naccess = 'read'\n"
        "[[profiles.a.filesystem.rules]]\ntarget = 'root'\naccess = 'read'\n"
        "[[profiles.b.filesystem.rules]]\ntarget = 'absolute'\npath = '/w'\naccess = 'write'\n"
        "[[profiles.b.filesystem.rules]]\ntarget = 'root'\npath = 'ignored'\naccess = 'deny'\n"
        "[[profiles.b.filesystem.rules]]\ntarget = 'absolute-glob'\npattern = '/w'\naccess = "
        "'deny'\n"
        "[[profiles.b.filesystem.rules]]\ntarget = 'absolute'\npath = 'rel'\naccess = 'deny'\n"
        "[[profiles.b.filesystem.rules]]\ntarget = 'absolute'\npath = './rel'\naccess = 'read'\n",
        {"a", "b"});
    const auto& rules = layer.filesystem->rules;
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[0].path, "/w");
    EXPECT_EQ(rules[0].access, RawAccessMode::Write);
    EXPECT_EQ(rules[1].target, RawFilesystemTarget::Root);
    EXPECT_EQ(rules[1].access, RawAccessMode::Deny);
    EXPECT_EQ(rules[2].target, RawFilesystemTarget::AbsoluteGlob);
    EXPECT_EQ(rules[3].path, "./rel");
    EXPECT_EQ(rules[3].access, RawAccessMode::Read);
}

TEST(ProfileMerge, ResetsLocalSettingsWhenTheModeLeavesRestricted) {
    const std::string text =
        "[profiles.a.filesystem]\nadditional_protected_paths = ['.git', 'keep']\n"
        "glob_scan_max_depth = 3\nsecurity = { dangerously_allow_git_write = true }\n"
        "rules = [{ target = 'root', access = 'read' }]\n"
        "[profiles.b.filesystem]\nmode = 'unrestricted'\n"
        "[profiles.c.filesystem]\nmode = 'restricted'\nadditional_protected_paths = ['.git/']\n"
        "rules = [{ target = 'tmpdir', access = 'write' }]\n";
    // Profile b writes nothing but a mode, and that alone clears a's rules, protected paths, scan
    // depth and security table.
    const auto reset = merged(text, {"a", "b"});
    EXPECT_EQ(reset.filesystem->mode, RawFilesystemMode::Unrestricted);
    EXPECT_TRUE(reset.filesystem->rules.empty());
    EXPECT_TRUE(reset.filesystem->additional_protected_paths.empty());
    EXPECT_FALSE(reset.filesystem->glob_scan_max_depth.has_value());
    EXPECT_FALSE(reset.filesystem->security.has_value());
    // Going back to restricted brings nothing back: c starts from the cleared state, so a's root
    // rule and `keep` are gone and `.git/` stands in c's own spelling.
    const auto again = merged(text, {"a", "b", "c"});
    ASSERT_EQ(again.filesystem->rules.size(), 1u);
    EXPECT_EQ(again.filesystem->rules[0].target, RawFilesystemTarget::Tmpdir);
    EXPECT_EQ(again.filesystem->additional_protected_paths, std::vector<std::string>{".git/"});
    // Without the reset the first written form of a protected path stays.
    EXPECT_EQ(merged(text, {"a", "c"}).filesystem->additional_protected_paths,
              (std::vector<std::string>{".git", "keep"}));
}

// An empty table on top must not count as false: `on` then `empty` stays true, while `on` then
// `off` becomes false.
TEST(ProfileMerge, KeepsTheThreeSecurityStatesApart) {
    const std::string text =
        "[profiles.on.filesystem]\nsecurity = { dangerously_allow_git_write = true }\n"
        "[profiles.empty.filesystem]\nsecurity = {}\n"
        "[profiles.off.filesystem]\nsecurity = { dangerously_allow_git_write = false }\n"
        "[profiles.none.filesystem]\n";
    EXPECT_EQ(merged(text, {"on", "empty"}).filesystem->security->dangerously_allow_git_write,
              true);
    EXPECT_EQ(merged(text, {"on", "off"}).filesystem->security->dangerously_allow_git_write, false);
    const auto empty = merged(text, {"none", "empty"});
    // The table and the flag inside it are both optional and are checked separately, since
    // `security = {}` must come out present but without a flag, unlike a profile that never writes
    // it.
    ASSERT_TRUE(empty.filesystem->security.has_value());
    EXPECT_FALSE(empty.filesystem->security->dangerously_allow_git_write.has_value());
    EXPECT_FALSE(merged(text, {"none"}).filesystem->security.has_value());
}

TEST(ProfileMerge, ExternalNetworkDropsRulesAndLocalIpcButKeepsTheGateway) {
    const std::string text =
        "[profiles.a.network]\nmode = 'enabled'\ndomain_mode = 'restricted'\n"
        "local_network_access = 'allow'\ngateway = { dns_timeout_ms = 5, http_header_bytes = 9000 "
        "}\n"
        "domains = [{ pattern = 'Example.com', access = 'allow' },"
        " { pattern = 'B\u00fccher.test', access = 'allow' }]\n"
        "unix_sockets = [{ path = '/run/a', access = 'allow' }]\n"
        "[profiles.a.local_ipc]\nunix_sockets = ['/run/ipc']\nnamed_pipes = ['\\\\.\\pipe\\Tool']\n"
        "[profiles.b.network]\ndomains = [{ pattern = ' example.COM. ', access = 'deny' },"
        " { pattern = 'xn--bcher-kva.test', access = 'deny' }]\n"
        "gateway = { dns_timeout_ms = 7 }\n"
        "[profiles.b.local_ipc]\nnamed_pipes = ['\\\\.\\PIPE\\tool']\n"
        "[profiles.x.network]\nmode = 'external'\n";
    // Domain patterns compare without regard to case, outer spaces or a final dot, so `
    // example.COM. ` takes the place of `Example.com` and brings its own spelling. Named pipes
    // also compare without case.
    const auto keyed = merged(text, {"a", "b"});
    ASSERT_EQ(keyed.network->domains.size(), 2u);
    EXPECT_EQ(keyed.network->domains[0].pattern, " example.COM. ");
    EXPECT_EQ(keyed.network->domains[0].access, RawDomainAccess::Deny);
    // The Unicode rule and its A-label merge as one, as the later profile writes it.
    EXPECT_EQ(keyed.network->domains[1].pattern, "xn--bcher-kva.test");
    EXPECT_EQ(keyed.network->domains[1].access, RawDomainAccess::Deny);
    // The gateway merges key by key: b's 7 replaces 5, while the 9000 that b does not mention
    // carries over.
    EXPECT_EQ(keyed.network->gateway->dns_timeout_ms, 7u);
    EXPECT_EQ(keyed.network->gateway->http_header_bytes, 9000u);
    EXPECT_EQ(keyed.local_ipc->named_pipes, std::vector<std::string>{"\\\\.\\PIPE\\tool"});

    // Profile x holds only a mode, so whatever is missing below was cleared by the switch to
    // external and not by a competing value.
    const auto external = merged(text, {"a", "x"});
    EXPECT_EQ(external.network->mode, RawNetworkMode::External);
    EXPECT_TRUE(external.network->domains.empty());
    EXPECT_TRUE(external.network->unix_sockets.empty());
    EXPECT_FALSE(external.network->domain_mode.has_value());
    EXPECT_FALSE(external.network->local_network_access.has_value());
    // The section must be absent, not merely empty, although it lies outside `network`.
    EXPECT_FALSE(external.local_ipc.has_value());
    EXPECT_EQ(external.network->gateway->dns_timeout_ms, 5u);
}

TEST(ProfileMerge, MergesTheCommand) {
    const std::string text =
        "[profiles.a.command]\nprogram = 'tool'\nargs = ['-a']\n"
        "timeout = { mode = 'limit', milliseconds = 5000 }\n"
        "environment = { set = { PATH = '/bin' }, filters = { 'LC_*' = 'include' } }\n"
        "[profiles.keep.command]\ntimeout = { mode = 'limit' }\n"
        "[profiles.off.command]\ntimeout = { mode = 'disabled' }\nargs = []\n"
        "environment = { remove = ['path'], filters = { 'lc_*' = 'exclude' } }\n"
        "[profiles.same.command.environment]\nset = { HOME = '/h' }\nremove = ['home']\n";
    // A timeout that repeats the mode without a duration keeps the earlier 5000, and arguments
    // that are not written stay as they were.
    const auto keep = merged(text, {"a", "keep"});
    EXPECT_EQ(keep.command->timeout->mode, RawTimeoutMode::Limit);
    EXPECT_EQ(keep.command->timeout->milliseconds, 5000u);
    EXPECT_EQ(keep.command->args, std::vector<std::string>{"-a"});

    // Any mode that takes no duration must not inherit one, so the 5000 goes when `disabled`
    // arrives. An empty `args` list is a value and replaces `-a`, whereas the unwritten `program`
    // survives.
    const auto off = merged(text, {"a", "off"});
    EXPECT_EQ(off.command->timeout->mode, RawTimeoutMode::Disabled);
    EXPECT_FALSE(off.command->timeout->milliseconds.has_value());
    ASSERT_TRUE(off.command->args.has_value());
    EXPECT_TRUE(off.command->args->empty());
    EXPECT_EQ(off.command->program, "tool");
    const auto& environment = *off.command->environment;
    // Variable names compare without case here: removing `path` deletes the earlier `PATH`.
    // Likewise the filter `lc_*` replaces `LC_*` instead of standing beside it.
    EXPECT_TRUE(environment.set.empty());
    EXPECT_EQ(environment.remove, std::vector<std::string>{"path"});
    ASSERT_EQ(environment.filters.size(), 1u);
    EXPECT_EQ(environment.filters.begin()->first, "lc_*");
    EXPECT_EQ(environment.filters.begin()->second, RawEnvironmentFilterAction::Exclude);

    // When one profile both sets and removes a variable, the removal wins, and it stays listed so
    // that it is still known after the merge.
    const auto same = merged(text, {"same"});
    EXPECT_TRUE(same.command->environment->set.empty());
    EXPECT_EQ(same.command->environment->remove, std::vector<std::string>{"home"});
}

TEST(ProfileMerge, WithdrawsWorkspaceRootsAndAppliesOverlaysAfterTheirProfile) {
    const auto layer = merged(
        "[profiles.a]\nworkspace_roots = { '/w/' = true, '/v' = true }\ndescription = 'a'\n"
        "[profiles.a.platforms.macos]\ndescription = 'a on macos'\n"
        "[profiles.a.platforms.windows]\ndescription = 'a on windows'\n"
        "[profiles.b]\nworkspace_roots = { '/w' = false }\n"
        "[profiles.b.platforms.macos.runtime]\nexecutable_roots = ['/opt', '/opt/']\n",
        {"a", "b"});
    // The macOS overlay follows its own profile, so it beats a's plain description; b writes none
    // that could replace it.
    EXPECT_EQ(layer.description, "a on macos");
    // A withdrawn root stays in the map as false under the later spelling, rather than being
    // erased.
    EXPECT_EQ(layer.workspace_roots, (std::map<std::string, bool>{{"/v", true}, {"/w", false}}));
    // Equal paths within a single list also collapse, and the last spelling stays.
    EXPECT_EQ(layer.runtime->executable_roots, std::vector<std::string>{"/opt/"});
}

}  // namespace
