/*
 * Feeds small TOML documents through loading and profile resolution, then checks the resolved
 * policy fields or the exact error text. The two helpers at the top carry nearly all cases: one
 * returns the resolved profile or its error, the other flattens that result to a string. Both
 * resolve for macOS and ask for profile "p" unless a test names another. The first tests cover how
 * one profile body becomes a policy, the later ones how inherited profiles merge and which faults
 * come to light.
 */
#include "halvern_config/resolve.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace halvern_config;
using halvern_policy::network::DomainMode;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::UnixSocketMode;
using model::PlatformId;

// A document that fails to load throws instead of returning its error, so an error seen by a test
// is known to come from resolution and not from parsing.
std::expected<ResolvedProfile, ConfigError> resolve(const std::string& text,
                                                    const std::string& name = "p") {
    auto config = Config::from_toml(text);
    if (!config)
        throw std::runtime_error("load failed: " + config.error().message());
    return config->resolve_for_platform(name, PlatformId::Macos);
}

// Success becomes the text "(resolved)", so one string comparison covers both outcomes and an
// unexpected success shows up as a readable mismatch.
std::string resolve_error(const std::string& text, const std::string& name = "p") {
    auto result = resolve(text, name);
    return result ? "(resolved)" : result.error().message();
}

TEST(PolicyBuilder, StartsFromTheDefaults) {
    auto resolved = resolve("[profiles.p]\n");
    ASSERT_TRUE(resolved);
    const auto& fs = resolved->policy.filesystem;
    EXPECT_EQ(fs.mode, halvern_policy::filesystem::FilesystemMode::Restricted);
    EXPECT_TRUE(fs.rules.empty());
    // The .git entry is present although the profile names no protected path.
    EXPECT_EQ(fs.protected_relative_paths, std::vector<std::string>{".git"});
    // Zero can only mean that no depth was set, because a document that writes glob_scan_max_depth
    // = 0 is rejected in a later test.
    EXPECT_EQ(fs.glob_scan_max_depth, 0u);
    EXPECT_EQ(resolved->policy.network.mode, NetworkMode::Disabled);
    EXPECT_FALSE(resolved->command.has_value());
    EXPECT_EQ(resolved->gateway, build::GatewayConfig::defaults());
    EXPECT_EQ(resolved->approval_mode, model::PermissionMode::Disabled);
    EXPECT_EQ(resolved->approval_persistence, model::ApprovalPersistence::Session);
    EXPECT_EQ(resolved->approval_timeout_ms, 10000u);
}

// The resulting modes depend on the network mode, the domain mode and the sockets together, so
// each row pins all three results for one combination.
TEST(PolicyBuilder, DerivesTheStartingNetworkModes) {
    struct Case {
        std::string body;
        NetworkMode mode;
        DomainMode domains;
        UnixSocketMode sockets;
    };
    // The trailing newline lets this fragment stand alone or follow a network line in the same
    // profile table.
    const std::string socket = "local_ipc = { unix_sockets = ['/run/a.sock'] }\n";
    // An explicit mode of 'disabled' plus a socket still gives Enabled, with domains left
    // Disabled. Mode 'enabled' alone opens domains but no sockets, and a written domain_mode takes
    // precedence over that derived value. A named pipe leaves all three modes Disabled.
    const Case cases[] = {
        {"", NetworkMode::Disabled, DomainMode::Disabled, UnixSocketMode::Disabled},
        // A socket alone opens that socket, not the internet.
        {socket, NetworkMode::Enabled, DomainMode::Disabled, UnixSocketMode::Restricted},
        {"network = { mode = 'disabled' }\n" + socket, NetworkMode::Enabled, DomainMode::Disabled,
         UnixSocketMode::Restricted},
        {"network = { mode = 'enabled' }\n", NetworkMode::Enabled, DomainMode::Enabled,
         UnixSocketMode::Disabled},
        {"network = { mode = 'enabled' }\n" + socket, NetworkMode::Enabled, DomainMode::Enabled,
         UnixSocketMode::Restricted},
        {"network = { mode = 'enabled', domain_mode = 'restricted' }\n", NetworkMode::Enabled,
         DomainMode::Restricted, UnixSocketMode::Disabled},
        {"network = { mode = 'external' }\n", NetworkMode::External, DomainMode::Disabled,
         UnixSocketMode::Disabled},
        {"local_ipc = { named_pipes = ['\\\\.\\pipe\\tool'] }\n", NetworkMode::Disabled,
         DomainMode::Disabled, UnixSocketMode::Disabled},
    };
    for (const auto& c : cases) {
        auto resolved = resolve("[profiles.p]\n" + c.body);
        // The streamed operands are evaluated only when the assertion fails, so error() is not
        // called on a result that holds a value.
        ASSERT_TRUE(resolved) << c.body << resolved.error().message();
        EXPECT_EQ(resolved->policy.network.mode, c.mode) << c.body;
        EXPECT_EQ(resolved->policy.network.domain_mode, c.domains) << c.body;
        EXPECT_EQ(resolved->policy.network.unix_socket_mode, c.sockets) << c.body;
    }
    // One configured socket must appear once in the general local IPC list and once in the socket
    // list.
    auto with_socket = resolve("[profiles.p]\n" + socket);
    EXPECT_EQ(with_socket->policy.network.local_ipc_rules().size(), 1u);
    EXPECT_EQ(with_socket->policy.network.unix_socket_rules().size(), 1u);
}

TEST(PolicyBuilder, ReportsRuleErrorsFilesystemFirst) {
    // The first prefix is followed by the path of the offending config field; the second wraps a
    // message that comes from the policy itself.
    const std::string p = "profile \"p\" has invalid ";
    const std::string policy = "profile \"p\" has an invalid policy: ";
    // The network line in this helper is itself invalid, as the case without filesystem rules
    // shows. Getting the filesystem message from these documents therefore proves that filesystem
    // rules are judged before the network.
    auto rule = [](const std::string& fields) {
        return "[profiles.p]\nnetwork = { mode = 'external', local_network_access = 'allow' }\n"
               "[[profiles.p.filesystem.rules]]\n" +
               fields + "\n";
    };
    struct Case {
        std::string document;
        std::string message;
    };
    // Several rows hold two faults to fix their order. The first glob row has a forbidden path and
    // lacks its pattern, and the path is reported; the second drops the path, and the missing
    // pattern appears. Likewise a scope target with a pattern and no path reports the pattern. In
    // the last row the command's fault wins over the gateway section.
    const Case cases[] = {
        {rule("target = 'absolute-glob'\npath = '/x'\naccess = 'deny'"),
         p + "filesystem.rules.path: not allowed for a glob target"},
        {rule("target = 'absolute-glob'\naccess = 'deny'"),
         p + "filesystem.rules.pattern: value is required"},
        {rule("target = 'absolute-glob'\npattern = '/x/*'\nmissing_path = 'skip'\naccess = 'deny'"),
         p + "filesystem.rules.missing_path: not allowed for a glob target"},
        {rule("target = 'absolute-glob'\npattern = '/x/*'\naccess = 'write'"),
         policy + "filesystem glob rules support only deny access; requested Write"},
        {rule("target = 'absolute'\npattern = '*'\naccess = 'read'"),
         p + "filesystem.rules.pattern: not allowed for a scope target"},
        {rule("target = 'absolute'\naccess = 'read'"),
         p + "filesystem.rules.path: path is required"},
        {rule("target = 'root'\npath = '/'\naccess = 'read'"),
         p + "filesystem.rules.path: path is not allowed for this target"},
        {rule("target = 'absolute'\npath = 'rel'\naccess = 'read'"),
         policy + "path must be absolute: rel"},
        {rule("target = 'workspace'\npath = '/abs'\naccess = 'read'"),
         policy + "path must be workspace-relative: /abs"},
        {rule("target = 'root'\naccess = 'write'\nread_only_subpaths = [{ target = "
              "'workspace-glob' }]"),
         p + "filesystem.rules.read_only_subpaths: unsupported selector WorkspaceGlob"},
        {"[profiles.p]\nfilesystem = { glob_scan_max_depth = 0, mode = 'unrestricted' }\n",
         p + "filesystem.glob_scan_max_depth: must be greater than zero"},
        {"[profiles.p]\nnetwork = { mode = 'external', local_network_access = 'allow' }\n",
         policy + "external network policies cannot contain local settings"},
        // A Unicode label mixed with a glob character has no one A-label form.
        {"[profiles.p.network]\nmode = 'enabled'\n"
         "domains = [{ pattern = 'b\u00fc*.test', access = 'deny' }]\n",
         policy + "invalid domain pattern: b\u00fc*.test"},
        {"[profiles.p.command]\nprogram = 'x'\ntimeout = {}\n[profiles.p.network.gateway]\n"
         "dns_timeout_ms = 0\n",
         p + "command.timeout.mode: value is required"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_error(c.document), c.message) << c.document;

    // The git switch removes .git even though the profile also lists it as an additional path,
    // which leaves only "keys".
    auto git = resolve(
        "[profiles.p.filesystem]\nadditional_protected_paths = ['.git', 'keys']\n"
        "security = { dangerously_allow_git_write = true }\n");
    ASSERT_TRUE(git);
    EXPECT_EQ(git->policy.filesystem.protected_relative_paths, std::vector<std::string>{"keys"});
}

// The merge order is base, x, y, p, with later profiles overriding earlier ones. The description
// goes from "base" to "x" to "y on macos", since y's macOS section applies and its Windows section
// does not.
TEST(ProfileResolution, MergesADiamondOnceInPostOrder) {
    const std::string text =
        "[profiles.base]\ndescription = 'base'\nworkspace_roots = { '/b' = true, '/p' = true }\n"
        "command = { program = 'tool', args = ['base'] }\n"
        "[profiles.x]\ninherits = ['base']\ndescription = 'x'\n"
        "[profiles.y]\ninherits = ['base']\ncommand = { args = ['y'] }\n"
        "approval = { mode = 'preflight' }\n"
        "[profiles.y.platforms.macos]\ndescription = 'y on macos'\n"
        "[profiles.y.platforms.windows]\ndescription = 'y on windows'\n"
        "[profiles.p]\ninherits = ['x', 'y']\nworkspace_roots = { '/p' = false, '/a' = true }\n"
        "runtime = { executable_roots = ['/opt/b', '/opt/a'] }\n";
    auto resolved = resolve(text);
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(resolved->description, "y on macos");
    // Argument lists replace each other instead of being joined, while the program "tool" still
    // comes from base.
    EXPECT_EQ(resolved->command->command.args(), std::vector<std::string>{"y"});
    // Workspace roots merge by key: p turns off the inherited /p and adds /a, /b survives from
    // base, and the result is ordered by path. Executable roots keep their written order.
    EXPECT_EQ(resolved->workspace_roots, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(resolved->executable_roots, (std::vector<std::string>{"/opt/b", "/opt/a"}));
    EXPECT_EQ(resolved->approval_mode, model::PermissionMode::Preflight);
    EXPECT_EQ(resolved->approval_persistence, model::ApprovalPersistence::Session);
}

// The document loads despite its broken profiles; a fault appears only when the requested
// profile's chain leads to it.
TEST(ProfileResolution, ReportsCyclesAndMissingParentsOnlyWhenReached) {
    const std::string text =
        "default_profile = 'ok'\n"
        "[profiles.ok]\n"
        "[profiles.a]\ninherits = ['b']\n[profiles.b]\ninherits = ['a']\n"
        "[profiles.c]\ninherits = ['a']\n"
        "[profiles.self]\ninherits = ['self']\n"
        "[profiles.orphan]\ninherits = ['ok', 'gone']\n"
        "[profiles.cmd.command]\nstdio = {}\n";
    // The walk is c, a, b, a, but the message starts at the repeated profile, so c is left out.
    EXPECT_EQ(resolve_error(text, "c"), "profile inheritance cycle: a -> b -> a");
    EXPECT_EQ(resolve_error(text, "self"), "profile inheritance cycle: self -> self");
    EXPECT_EQ(resolve_error(text, "orphan"), "unknown profile: gone");
    EXPECT_EQ(resolve_error(text, "nowhere"), "unknown profile: nowhere");
    // An empty stdio table is enough to make a command exist, and a command then needs a program.
    EXPECT_EQ(resolve_error(text, "cmd"), "profile \"cmd\" command has no program");
    EXPECT_EQ(resolve_error(text, "ok"), "(resolved)");

    auto config = Config::from_toml(text);
    EXPECT_TRUE(config->resolve_default_for_platform(PlatformId::Macos));
    auto no_default = Config::from_toml("[profiles.a]\n");
    // The name before the double colon is looked up only among namespaces and types, so the helper
    // function called resolve does not get in the way here.
    EXPECT_EQ(
        resolve::resolve_default_for_platform(*no_default, PlatformId::Macos).error().message(),
        "no default profile is configured");
}

TEST(ProfileResolution, NamesTheRequestedProfileForInheritedFaults) {
    // The bad limit is written in base, yet the message names p, the profile that was asked for.
    EXPECT_EQ(resolve_error("[profiles.base.network.gateway]\nrelay_byte_limit = 0\n"
                            "[profiles.p]\ninherits = ['base']\n"),
              "profile \"p\" has invalid network.gateway.relay_byte_limit: 0 must be representable "
              "and greater than zero");
    // Values are checked after merging: p replaces the inherited 0 with 5000, so the 0 is never
    // judged.
    EXPECT_EQ(resolve_error("[profiles.base.network.gateway]\nrelay_byte_limit = 0\n"
                            "[profiles.p]\ninherits = ['base']\n"
                            "network.gateway.relay_byte_limit = 5000\n"),
              "(resolved)");
}

}  // namespace
