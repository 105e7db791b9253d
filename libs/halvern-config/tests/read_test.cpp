/*
 * These tests give TOML text to `read_document` and compare either the typed configuration or the
 * exact error message. `read_ok` serves the first kind and throws on a fault; `read_error` and
 * `expect_messages` serve the second, one short document per case. Because messages are compared
 * whole, the wording, the order of the listed names and the choice of which fault is reported
 * first are all part of the tested behaviour. Much of the rest concerns the difference between an
 * absent value and an empty one, and the several forms in which TOML may spell the same value.
 */
#include "halvern_config/read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace halvern_config::model;
using halvern_config::read_document;

// Throws with the reader's message when the text is refused, so callers can use the result
// unchecked. The configuration is moved out and returned by value; keep it in a variable before
// taking references into it.
RawConfig read_ok(const std::string& text) {
    auto result = read_document(text);
    if (!result)
        throw std::runtime_error("read failed: " + result.error().message);
    return std::move(*result);
}

// Accepted text yields `(read)` instead of a message, so a case that should have been refused
// fails with a visible mismatch and not by touching an error that does not exist.
std::string read_error(const std::string& text) {
    auto result = read_document(text);
    return result ? std::string("(read)") : result.error().message;
}

// The document must hold at least one profile, since the first entry is dereferenced without a
// check. The reference points into `config`, so `config` has to outlive it.
const RawProfile& only_profile(const RawConfig& config) {
    return config.profiles.begin()->second;
}

// A document paired with the whole message that refusing it must produce, without the position
// that `render` adds.
struct Case {
    std::string document;
    std::string message;
};

// Uses a non-fatal expectation and prints the document, so one run shows every case that fails,
// each with its input.
void expect_messages(const std::vector<Case>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(read_error(c.document), c.message) << c.document;
}

// The tail of the message for an unknown key in a profile. The names stand in the order that the
// array form uses for its elements, so adding a key affects both.
constexpr const char* profile_keys =
    "one of `description`, `inherits`, `workspace_roots`, `filesystem`, `network`, `local_ipc`, "
    "`command`, `approval`, `runtime`, `platforms`";
// An overlay takes the keys of a profile without `inherits` and `platforms`, so it can neither
// inherit nor hold overlays of its own.
constexpr const char* overlay_keys =
    "one of `description`, `workspace_roots`, `filesystem`, `network`, `local_ipc`, `command`, "
    "`approval`, `runtime`";

TEST(ConfigRender, ShowsTheRefusedValueToTheByte) {
    std::string text = "default_profile = \"p\"\n[profiles.p]\n";
    for (int i = 3; i <= 10; ++i)
        text += "# filler line\n";
    text += "[profiles.p.platforms.macos]\n";
    text += "\"d\xc3\xa9j\xc3\xa0\" = 1\n";
    auto result = read_document(text);
    ASSERT_FALSE(result);
    // The marker counts characters, not bytes: the quoted key takes eight bytes but gets six
    // carets. An unknown key is marked at the key itself.
    EXPECT_EQ(result.error().render(text),
              "TOML parse error at line 12, column 1\n"
              "   |\n"
              "12 | \"d\xc3\xa9j\xc3\xa0\" = 1\n"
              "   | ^^^^^^\n"
              "unknown field `d\xc3\xa9j\xc3\xa0`, expected " +
                  std::string(overlay_keys) + "\n");

    std::string deep = "[profiles.p]\n";
    for (int i = 2; i <= 11; ++i)
        deep += "# filler line\n";
    deep += "workspace_roots = { \"/\xc3\xa9t\xc3\xa9\" = \"yes please\" }\n";
    result = read_document(deep);
    ASSERT_FALSE(result);
    // The column counts characters too. The value starts at column 30, although the two accented
    // letters before it put it at byte 32. For a wrong type the value is marked, here with twelve
    // carets including the quotes.
    EXPECT_EQ(result.error().render(deep),
              "TOML parse error at line 12, column 30\n"
              "   |\n"
              "12 | workspace_roots = { \"/\xc3\xa9t\xc3\xa9\" = \"yes please\" }\n"
              "   |                              ^^^^^^^^^^^^\n"
              "invalid type: string \"yes please\", expected a boolean\n");
}

// The first two values are both 2^64 - 1, in decimal and in hexadecimal with separators, which is
// above the largest signed 64-bit integer. Parsing through a signed type would lose them.
TEST(ConfigRead, ReadsNumbersAtFullWidth) {
    const RawConfig config = read_ok(
        "[profiles.a.filesystem]\nglob_scan_max_depth = 18446744073709551615\n"
        "[profiles.b.filesystem]\nglob_scan_max_depth = 0xFFFF_FFFF_FFFF_FFFF\n"
        "[profiles.c.command.timeout]\nmilliseconds = 0\n");
    EXPECT_EQ(config.profiles.at("a").filesystem->glob_scan_max_depth, UINT64_MAX);
    EXPECT_EQ(config.profiles.at("b").filesystem->glob_scan_max_depth, UINT64_MAX);
    // A written zero must arrive as a present 0; an absent optional would not compare equal to it.
    EXPECT_EQ(config.profiles.at("c").command->timeout->milliseconds, 0u);
}

TEST(ConfigRead, RefusesNumbersByWidthAndKind) {
    const std::string depth = "[profiles.p.filesystem]\nglob_scan_max_depth = ";
    const std::string ms = "[profiles.p.command.timeout]\nmilliseconds = ";
    // The message depends on how wide the integer is. -1 fits in 64 bits and is an invalid value,
    // while 2^64 and the number just below the smallest signed 64-bit integer are reported as
    // `i128`. 2^128 - 1 still fits `u128`, and one more is an overflow. The scan depth expects
    // `usize` and the milliseconds expect `u64`, so the two names must not be swapped.
    expect_messages({
        {depth + "18446744073709551616",
         "invalid type: integer `18446744073709551616` as i128, expected usize"},
        {depth + "-9223372036854775809",
         "invalid type: integer `-9223372036854775809` as i128, expected usize"},
        {depth + "0xFFFF_FFFF_FFFF_FFFF_FFFF_FFFF_FFFF_FFFF",
         "invalid type: integer `340282366920938463463374607431768211455` as u128, expected usize"},
        {depth + "340282366920938463463374607431768211456", "integer number overflowed"},
        {depth + "-1", "invalid value: integer `-1`, expected usize"},
        {depth + "2.0", "invalid type: floating point `2.0`, expected usize"},
        {depth + "1e999", "floating-point number overflowed"},
        {depth + "\"4\"", "invalid type: string \"4\", expected usize"},
        {depth + "1979-05-27", "invalid type: map, expected usize"},
        {depth + "[]", "invalid type: sequence, expected usize"},
        {ms + "-1", "invalid value: integer `-1`, expected u64"},
        {ms + "1.5", "invalid type: floating point `1.5`, expected u64"},
        {ms + "true", "invalid type: boolean `true`, expected u64"},
    });
}

TEST(ConfigRead, ReportsFaultsInByteOrderOfTheKeys) {
    // Keys are visited in byte order, not in the order written, and the first fault ends the
    // reading. Capitals sort before small letters, so `Description` is reported before the bad
    // `description`, while `zzz` sorts after it and is never reached. Missing fields are looked
    // for once the present keys have passed, with `target` ahead of `access`.
    expect_messages({
        // An unknown key is reported before a missing one.
        {"[[profiles.p.filesystem.rules]]\nglob = 'x'\n",
         "unknown field `glob`, expected one of `target`, `path`, `pattern`, `access`, "
         "`missing_path`, `read_only_subpaths`"},
        {"[[profiles.p.filesystem.rules]]\n", "missing field `target`"},
        {"[[profiles.p.filesystem.rules]]\ntarget = 'root'\n", "missing field `access`"},
        // `access` sorts before `pattern`.
        {"[[profiles.p.network.domains]]\npattern = 1\naccess = 'maybe'\n",
         "unknown variant `maybe`, expected `allow` or `deny`"},
        {"[[profiles.p.network.unix_sockets]]\naccess = 'allow'\npattern = '/s'\n",
         "unknown field `pattern`, expected `path` or `access`"},
        {"[profiles.p]\nDescription = 1\ndescription = 2\n",
         std::string("unknown field `Description`, expected ") + profile_keys},
        {"[profiles.p]\nzzz = 1\ndescription = 2\n",
         "invalid type: integer `2`, expected a string"},
        // Profiles are read in name order.
        {"[profiles.b]\ndescription = 1\n[profiles.a]\ndescription = true\n",
         "invalid type: boolean `true`, expected a string"},
        // A duplicate key beats any schema fault.
        {"[profiles.p]\nbogus = 1\n[profiles.p]\n", "duplicate key"},
    });
}

TEST(ConfigRead, ChecksTheArrayFormLengths) {
    // The length in the message is the position of the first element that may not be left out, not
    // always the number given. `profiles.p = []` reports 3 because the description, the inherited
    // names and the workspace roots may be missing but the filesystem may not. `['restricted', 4]`
    // also reports 3, though it has two elements. The array form is stricter than the table form,
    // where a timeout may hold `milliseconds` alone. The last case is an array as well: its one
    // table lands in the place of the description.
    expect_messages({
        {"profiles.p = ['d', [], {}, {}, {}]",
         "invalid length 5, expected struct RawProfile with 10 elements"},
        {"profiles.p = []", "invalid length 3, expected struct RawProfile with 10 elements"},
        {"profiles.p.platforms.macos = ['d', {}, {}, {}, {}, {}, {}]",
         "invalid length 7, expected struct RawPlatformProfile with 8 elements"},
        {"profiles.p.platforms.macos = []",
         "invalid length 2, expected struct RawPlatformProfile with 8 elements"},
        {"profiles.p.filesystem = ['restricted', 4]",
         "invalid length 3, expected struct RawFilesystem with 5 elements"},
        {"profiles.p.filesystem.rules = [['root', '/', 'x', 'read']]",
         "invalid length 4, expected struct RawFilesystemRule with 6 elements"},
        {"profiles.p.filesystem.rules = [{target = 'root', access = 'read', "
         "read_only_subpaths = [['root']]}]",
         "invalid length 1, expected struct RawSelector with 2 elements"},
        {"profiles.p.network.gateway = [1, 2, 3, 4, 5, 6, 7, 8, 9]",
         "invalid length 9, expected struct RawGatewayConfig with 10 elements"},
        {"profiles.p.network = ['enabled', 'enabled', 'enabled', 'allow']",
         "invalid length 4, expected struct RawNetwork with 7 elements"},
        {"profiles.p.network.domains = [[]]",
         "invalid length 0, expected struct RawDomainRule with 2 elements"},
        {"profiles.p.command.stdio = ['null']",
         "invalid length 1, expected struct RawStdio with 3 elements"},
        {"profiles.p.command.environment = []",
         "invalid length 0, expected struct RawEnvironment with 4 elements"},
        {"profiles.p.command.timeout = ['limit']",
         "invalid length 1, expected struct RawTimeout with 2 elements"},
        {"profiles.p.approval = ['preflight']",
         "invalid length 1, expected struct RawApproval with 4 elements"},
        {"[[profiles.p]]\n", "invalid type: map, expected a string"},
    });
}

TEST(ConfigRead, ReadsTheArrayForms) {
    // Elements are matched by position, and surplus ones are ignored whatever their type: the
    // sixth of `filesystem`, the 9 in `stdio` and the 1.5 in the domain rule. Trailing elements
    // with a default may be left out, so five of the seven for `network` are enough.
    const RawConfig config = read_ok(
        "[profiles.a]\n"
        "filesystem = ['restricted', 4, [], [], [], 'ignored']\n"
        "network = ['enabled', 'restricted', 'restricted', 'deny', {}]\n"
        "local_ipc = []\n"
        "command = ['/bin/tool', [], '/w', ['none'], ['null', 'pipe', 'inherit', 9], "
        "['limit', 5000]]\n"
        "approval = ['preflight', 5000, 'deny', 'session']\n"
        "runtime = []\n"
        "[profiles.b]\n"
        "filesystem.rules = [['workspace', 'src', 'p', 'write', 'skip']]\n"
        "network.domains = [['example.com', 'allow', 1.5]]\n"
        "[profiles.c]\n"
        "platforms.macos = ['d', {}, {}, {}, {}, {}, {}, {}]\n");
    const RawProfile& a = config.profiles.at("a");
    EXPECT_EQ(a.filesystem->glob_scan_max_depth, 4u);
    // An empty array counts as a written security table, so the table is present while its flag is
    // not.
    ASSERT_TRUE(a.filesystem->security.has_value());
    EXPECT_FALSE(a.filesystem->security->dangerously_allow_git_write.has_value());
    EXPECT_EQ(a.network->domain_mode, RawDomainMode::Restricted);
    EXPECT_TRUE(a.network->gateway.has_value());
    // Here an empty array is enough to make the section present, unlike for a profile or an
    // environment.
    EXPECT_TRUE(a.local_ipc.has_value());
    EXPECT_TRUE(a.command->args.has_value());
    EXPECT_TRUE(a.command->args->empty());
    EXPECT_EQ(a.command->environment->inherit, RawEnvironmentBase::None);
    EXPECT_EQ(a.command->stdio->stdin_mode, RawStdioMode::Null);
    EXPECT_EQ(a.command->stdio->stdout_mode, RawStdioMode::Pipe);
    EXPECT_EQ(a.command->stdio->stderr_mode, RawStdioMode::Inherit);
    EXPECT_EQ(a.command->timeout->milliseconds, 5000u);
    EXPECT_EQ(a.approval->mode, PermissionMode::Preflight);
    EXPECT_EQ(a.approval->on_timeout, ApprovalTimeoutAction::Deny);
    // The fifth element fills `missing_path`; the sixth, `read_only_subpaths`, may be omitted.
    const auto& rule = config.profiles.at("b").filesystem->rules.at(0);
    EXPECT_EQ(rule.target, RawFilesystemTarget::Workspace);
    EXPECT_EQ(rule.pattern, "p");
    EXPECT_EQ(rule.missing_path, RawMissingPathBehavior::Skip);
    EXPECT_EQ(config.profiles.at("b").network->domains.at(0).pattern, "example.com");
    EXPECT_EQ(config.profiles.at("c").platforms.at(PlatformId::Macos).description, "d");
}

TEST(ConfigRead, AcceptsKeywordsAsStringsOrOneKeyTables) {
    // A keyword may also be the one key of a table whose value is an empty table or an empty
    // array. Both spellings must give the same enum value as the plain string.
    const RawConfig config = read_ok(
        "[[profiles.p.filesystem.rules]]\ntarget = 'root'\naccess = { deny = {} }\n"
        "[[profiles.p.filesystem.rules]]\ntarget = { tmpdir = [] }\naccess = 'write'\n");
    const auto& rules = only_profile(config).filesystem->rules;
    EXPECT_EQ(rules.at(0).access, RawAccessMode::Deny);
    EXPECT_EQ(rules.at(1).target, RawFilesystemTarget::Tmpdir);

    const std::string rule = "[[profiles.p.filesystem.rules]]\ntarget = 'root'\naccess = ";
    // The one-key form has to hold exactly one key, and that key's value must be an empty table or
    // array; a value of another type and a filled one get different messages. Keywords match
    // exactly, including case and hyphens. `external` is refused here although it is a valid
    // `mode` of the network, because `domain_mode` has its own list. The list reads as a single
    // name, as two joined by `or`, or as `one of` from three upwards.
    expect_messages({
        {rule + "{ deny = 1 }", "expected table, found integer"},
        {rule + "{ deny = 'x' }", "expected table, found string"},
        {rule + "{ deny = 1979-05-27 }", "expected table, found datetime"},
        {rule + "{ deny = { a = 1 } }", "expected empty table"},
        {rule + "{ deny = [1] }", "expected empty array"},
        {rule + "{}", "wanted exactly 1 element, found 0 elements"},
        {rule + "{ deny = {}, read = {} }", "wanted exactly 1 element, more than 1 element"},
        {rule + "{ Deny = {} }", "unknown variant `Deny`, expected one of `read`, `write`, `deny`"},
        {rule + "1", "wanted string or table"},
        {rule + "['deny']", "wanted string or table"},
        {rule + "1979-05-27", "wanted string or table"},
        {"[profiles.p.command.environment]\ninherit = 'Core'",
         "unknown variant `Core`, expected one of `all`, `core`, `none`"},
        {"[profiles.p.command.timeout]\nmode = 'backend_default'",
         "unknown variant `backend_default`, expected one of `backend-default`, `limit`, "
         "`disabled`"},
        {"[profiles.p.network]\ndomain_mode = 'external'",
         "unknown variant `external`, expected one of `disabled`, `enabled`, `restricted`"},
        {"[profiles.p.approval]\nmode = 'Preflight'",
         "unknown variant `Preflight`, expected one of `disabled`, `preflight`, `on-demand`, "
         "`preflight-and-on-demand`"},
        {"[profiles.p.approval]\non_timeout = 'allow'", "unknown variant `allow`, expected `deny`"},
        {"[profiles.p.platforms.Linux]",
         "unknown variant `Linux`, expected one of `linux`, "
         "`macos`, `windows`"},
    });
}

TEST(ConfigRead, ReadsTheRelayByteLimitUntagged) {
    const RawConfig config = read_ok(
        "profiles.a.network.gateway.relay_byte_limit = 'unlimited'\n"
        "profiles.b.network.gateway.relay_byte_limit = 0\n");
    // The limit is either the keyword or a number, and 0 stays a number that is distinct from
    // unlimited.
    EXPECT_EQ(config.profiles.at("a").network->gateway->relay_byte_limit,
              RawRelayByteLimit{RawRelayByteLimitMode::Unlimited});
    EXPECT_EQ(config.profiles.at("b").network->gateway->relay_byte_limit, RawRelayByteLimit{0u});
    // Whatever fits neither form gives the same message, with no hint of the actual type. The
    // one-key table that other keywords allow is refused here as well.
    for (const char* bad : {"'Unlimited'", "'none'", "-1", "1.5", "{ unlimited = {} }", "[]"}) {
        EXPECT_EQ(read_error(std::string("profiles.p.network.gateway.relay_byte_limit = ") + bad),
                  "data did not match any variant of untagged enum RawRelayByteLimit")
            << bad;
    }
}

TEST(ConfigRead, TreatsDateTimesAsTheRulesSay) {
    constexpr const char* dt = "1979-05-27T07:32:00Z";
    const RawConfig config =
        read_ok(std::string("[profiles.p.command.environment]\nset = ") + dt + "\n");
    // To most of the reader a date-time is a map with one private key that holds its text. A map
    // from strings to strings therefore accepts it as an ordinary entry.
    EXPECT_EQ(only_profile(config).command->environment->set.at("$__toml_private_datetime"), dt);
    // The same view explains these messages: a struct meets an unknown field, the platform map an
    // unknown platform, and the workspace roots a string where a boolean belongs. Fields that want
    // a string or a sequence report a map. Keyword fields are the exception, since they recognise
    // a date-time and refuse it as neither string nor table.
    expect_messages({
        {std::string("profiles.p = ") + dt,
         std::string("unknown field `$__toml_private_datetime`, expected ") + profile_keys},
        {std::string("profiles.p.command.timeout = ") + dt,
         "unknown field `$__toml_private_datetime`, expected `mode` or `milliseconds`"},
        {std::string("profiles.p.description = ") + dt, "invalid type: map, expected a string"},
        {std::string("profiles.p.platforms = ") + dt,
         "unknown variant `$__toml_private_datetime`, expected one of `linux`, `macos`, "
         "`windows`"},
        {"profiles.p.workspace_roots = 1979-05-27",
         "invalid type: string \"1979-05-27\", expected a boolean"},
        {"profiles.p.inherits = 07:32:00", "invalid type: map, expected a sequence"},
        {std::string("profiles.p.command.stdio.stdin = ") + dt, "wanted string or table"},
    });
}

TEST(ConfigRead, RefusesWrongKindsAndUnknownKeys) {
    // Tables with fixed keys are named by their struct in the message, whereas free-form ones are
    // just `a map`. The two cases with escaped strings prove that quotes and control characters
    // are accepted, because the fault reported lies in a later key. A float is printed in
    // normalised form, so `1.0e3` appears as `1000.0`.
    expect_messages({
        {"profiles.p.inherits = 'base'", "invalid type: string \"base\", expected a sequence"},
        {"profiles.p.inherits = [1]", "invalid type: integer `1`, expected a string"},
        {"profiles.p.workspace_roots = ['/w']", "invalid type: sequence, expected a map"},
        {"profiles = 1", "invalid type: integer `1`, expected a map"},
        {"profiles.p = 'x'", "invalid type: string \"x\", expected struct RawProfile"},
        {"profiles.p.network = 'on'", "invalid type: string \"on\", expected struct RawNetwork"},
        {"profiles.p.network.gateway = true",
         "invalid type: boolean `true`, expected struct RawGatewayConfig"},
        {"profiles.p.filesystem.rules = {}", "invalid type: map, expected a sequence"},
        {"profiles.p.filesystem.rules = ['x']",
         "invalid type: string \"x\", expected struct RawFilesystemRule"},
        {"profiles.p.filesystem.security.allow_git_write = true",
         "unknown field `allow_git_write`, expected `dangerously_allow_git_write`"},
        {"profiles.p.local_ipc.named_pipes = [1]", "invalid type: integer `1`, expected a string"},
        {"profiles.p.platforms.macos.inherits = []",
         std::string("unknown field `inherits`, expected ") + overlay_keys},
        {"profiles.p.runtime.roots = []", "unknown field `roots`, expected `executable_roots`"},
        {"profiles.p.command.Program = 'x'",
         "unknown field `Program`, expected one of `program`, `args`, `working_directory`, "
         "`environment`, `stdio`, `timeout`"},
        {"other = 1", "unknown field `other`, expected `default_profile` or `profiles`"},
        {"profiles.p.description = \"tab\\there\\u0000\"\nprofiles.p.inherits = 'x'",
         "invalid type: string \"x\", expected a sequence"},
        {"default_profile = \"a\\\"b\\u0001\"\nprofiles = 'x'",
         "invalid type: string \"x\", expected a map"},
        {"default_profile = 1.0e3", "invalid type: floating point `1000.0`, expected a string"},
    });
}

TEST(ConfigRead, KeepsPresenceEmptinessAndOrder) {
    const RawConfig config = read_ok(
        "# only a profile\n"
        "[profiles.p]\n"
        "workspace_roots = { '/b' = false, '/a' = true }\n"
        "[profiles.p.filesystem]\n"
        "security = {}\n"
        "[profiles.p.command]\n"
        "[profiles.p.command.environment.set]\n"
        "b = '1'\nB = '2'\na = '3'\n"
        "[profiles.p.platforms.windows]\n"
        "[profiles.p.platforms.linux]\n"
        "description = 'only this'\n");
    // The reference stays valid because `config` is a named variable that lives to the end of the
    // test.
    const RawProfile& p = only_profile(config);
    EXPECT_FALSE(config.default_profile.has_value());
    // `/b` is written first, but the map iterates in key order.
    EXPECT_EQ(p.workspace_roots.begin()->first, "/a");
    EXPECT_TRUE(p.workspace_roots.begin()->second);
    EXPECT_FALSE(p.workspace_roots.at("/b"));
    ASSERT_TRUE(p.filesystem.has_value());
    ASSERT_TRUE(p.filesystem->security.has_value());
    EXPECT_FALSE(p.filesystem->security->dangerously_allow_git_write.has_value());
    // A section that is never mentioned stays absent, while a bare `[profiles.p.command]` header
    // makes its section present with `args` still unset. Merging relies on this difference.
    EXPECT_FALSE(p.network.has_value());
    ASSERT_TRUE(p.command.has_value());
    EXPECT_FALSE(p.command->args.has_value());
    std::string order;
    for (const auto& [name, value] : p.command->environment->set)
        order += name;
    // Names that differ only in case remain separate entries at this stage, and byte order puts
    // the capital first.
    EXPECT_EQ(order, "Bab");
    ASSERT_EQ(p.platforms.size(), 2u);
    // Platforms iterate in the order of their enum, so Linux comes before Windows although it is
    // written last.
    EXPECT_EQ(p.platforms.begin()->first, PlatformId::Linux);
    // A document without any keys is valid and gives a configuration with no profiles.
    EXPECT_TRUE(read_ok("# nothing but a comment\n").profiles.empty());
}

}  // namespace
