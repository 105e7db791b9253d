/*
 * Tests the builders that turn a profile's raw gateway and command sections into checked requests.
 * Each case writes a small TOML body, reads it as profile "p", passes the section to the builder
 * and compares either the result or the exact error text. The helpers use read_document rather
 * than the full configuration load, so the builders also see input that loading would refuse.
 * Several cases hold two faults at once to pin down which is reported first.
 */
#include "halvern_config/build.hpp"

#include <gtest/gtest.h>

#include <string>

#include "halvern_config/read.hpp"

namespace {

using namespace halvern_config;
using halvern_command::request::StdioMode;
using halvern_command::request::TimeoutPolicy;
using halvern_text::Duration;

// The body lands directly under the [profiles.p] header, so it may start with keys of that profile
// or open a subtable such as [profiles.p.network]. A body that can't be read throws, which keeps a
// mistake in the test's TOML from passing as a builder error.
model::RawProfile profile_of(const std::string& body) {
    auto config = read_document("[profiles.p]\n" + body);
    if (!config)
        throw std::runtime_error("read failed: " + config.error().message);
    return config->profiles.at("p");
}

// A profile with no network section and one whose network has no gateway both reach the builder as
// an empty optional.
std::expected<build::GatewayConfig, ConfigError> gateway(const std::string& body) {
    const auto profile = profile_of(body);
    return build::build_gateway_config(profile.network ? profile.network->gateway : std::nullopt,
                                       "p");
}

// Takes only the inside of the inline table. Success returns "(built)", which matches none of the
// expected messages, so a case that wrongly builds shows up as a plain text difference.
std::string gateway_error(const std::string& table) {
    auto result = gateway("network.gateway = { " + table + " }\n");
    return result ? "(built)" : result.error().message();
}

TEST(GatewayBuilder, AppliesTheDefaults) {
    // Three ways of saying nothing: no network section, an empty one, and an empty gateway table.
    // All must give the same defaults.
    for (const char* body : {"", "[profiles.p.network]\n", "network.gateway = {}\n"}) {
        auto config = gateway(body);
        ASSERT_TRUE(config) << body;
        EXPECT_EQ(*config, build::GatewayConfig::defaults()) << body;
        EXPECT_EQ(config->handshake_timeout, Duration::from_secs(10));
        EXPECT_EQ(config->relay_idle_timeout, Duration::from_secs(300));
        // The default is 1024 * 1024 * 1024 bytes, or 1 GiB.
        EXPECT_EQ(config->relay_byte_limit, 1'073'741'824u);
    }
}

TEST(GatewayBuilder, ConvertsAndKeepsEveryValue) {
    // The connect timeout is the largest unsigned 64-bit value, beyond the signed range, so it
    // shows that neither the reader nor the conversion narrows it. The connection count is 2^61 -
    // 1, the largest accepted, and 8192 is the smallest accepted header limit.
    auto config = gateway(
        "network.gateway = { handshake_timeout_ms = 1500, dns_timeout_ms = 1, "
        "connect_timeout_ms = 18446744073709551615, max_concurrent_connections = "
        "2305843009213693951, http_header_bytes = 8192, relay_byte_limit = 'unlimited' }\n");
    ASSERT_TRUE(config) << config.error().message();
    // 1500 ms splits into 1 whole second and a remainder of 500 ms, which is 500,000,000 ns.
    EXPECT_EQ(config->handshake_timeout.secs(), 1u);
    EXPECT_EQ(config->handshake_timeout.subsec_nanos(), 500'000'000u);
    EXPECT_EQ(config->dns_timeout, Duration::from_millis(1));
    EXPECT_EQ(config->connect_timeout, Duration::from_millis(UINT64_MAX));
    EXPECT_EQ(config->max_concurrent_connections, 2305843009213693951u);
    EXPECT_EQ(config->http_header_bytes, 8192u);
    // The word 'unlimited' is stored as 0, although a 0 written in the document is refused; only
    // the word leads to this value.
    EXPECT_EQ(config->relay_byte_limit, 0u);
}

TEST(GatewayBuilder, RefusesZeroAndOutOfBoundsValuesInOrder) {
    const std::string zero = "0 must be representable and greater than zero";
    struct Case {
        std::string table;
        std::string message;
    };
    // The bounds are tested one step outside the accepted range: 8191 against a minimum of 8192,
    // and 2^61 against a maximum of 2^61 - 1. The last case shows two things: a zero header limit
    // gets the zero message rather than the minimum one, and it is reported ahead of a zero
    // relay_byte_limit.
    const Case cases[] = {
        {"handshake_timeout_ms = 0",
         "profile \"p\" has invalid network.gateway.handshake_timeout_ms: " + zero},
        {"relay_idle_timeout_ms = 0",
         "profile \"p\" has invalid network.gateway.relay_idle_timeout_ms: " + zero},
        {"max_requests_per_connection = 0",
         "profile \"p\" has invalid network.gateway.max_requests_per_connection: " + zero},
        {"max_resolved_addresses = 0",
         "profile \"p\" has invalid network.gateway.max_resolved_addresses: " + zero},
        {"relay_byte_limit = 0",
         "profile \"p\" has invalid network.gateway.relay_byte_limit: " + zero},
        {"http_header_bytes = 8191",
         "profile \"p\" has an invalid network gateway: HTTP header limit 8191 is below the "
         "minimum 8192"},
        {"max_concurrent_connections = 2305843009213693952",
         "profile \"p\" has an invalid network gateway: maximum concurrent connections "
         "2305843009213693952 exceeds the maximum 2305843009213693951"},
        // The connection bound is checked before a later zero.
        {"max_concurrent_connections = 2305843009213693952, handshake_timeout_ms = 5, "
         "max_requests_per_connection = 0",
         "profile \"p\" has an invalid network gateway: maximum concurrent connections "
         "2305843009213693952 exceeds the maximum 2305843009213693951"},
        {"http_header_bytes = 0, relay_byte_limit = 0",
         "profile \"p\" has invalid network.gateway.http_header_bytes: " + zero},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gateway_error(c.table), c.message) << c.table;
}

// There are three outcomes: an error, success with no request because the profile has no command,
// and success with a request.
std::expected<std::optional<build::CommandRequest>, ConfigError> command(const std::string& body) {
    return build::build_command(profile_of(body).command, "p");
}

// "(built)" also covers a profile without a command, so this helper can't tell that case from a
// built request.
std::string command_error(const std::string& body) {
    auto result = command(body);
    return result ? "(built)" : result.error().message();
}

TEST(CommandBuilder, BuildsTheRequestWithItsDefaults) {
    auto none = command("");
    // A missing command section is not an error, so the outer result succeeds while the inner
    // optional stays empty.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    auto plain = command("command = { program = 'tool' }\n");
    ASSERT_TRUE(plain && plain->has_value());
    // The first dereference opens the expected, the second the optional inside it.
    const auto& request = **plain;
    EXPECT_EQ(request.command.program(), "tool");
    EXPECT_TRUE(request.command.args().empty());
    EXPECT_FALSE(request.working_directory.has_value());
    EXPECT_EQ(request.environment, halvern_command::environment::EnvironmentSpec::inherit_core());
    EXPECT_EQ(request.stdin, StdioMode::Null);
    EXPECT_EQ(request.stdout, StdioMode::Pipe);
    EXPECT_EQ(request.stderr, StdioMode::Pipe);
    EXPECT_EQ(request.timeout, TimeoutPolicy::backend_default());

    auto full = command(
        "[profiles.p.command]\n"
        "program = '/bin/tool'\nargs = ['-v', '']\nworking_directory = 'src'\n"
        "stdio = { stdout = 'inherit' }\n"
        "environment = { inherit = 'none', filters = { 'LC_*' = 'include' }, "
        "set = { HOME = '/h' }, remove = ['home'] }\n");
    ASSERT_TRUE(full && full->has_value()) << full.error().message();
    const auto& r = **full;
    // The empty argument is kept as an argument in its own right; only an empty program name is
    // refused.
    EXPECT_EQ(r.command.args(), (std::vector<std::string>{"-v", ""}));
    EXPECT_EQ(r.working_directory, "src");
    // The stdio table sets stdout alone, so stdin and stderr keep the defaults seen in the plain
    // request.
    EXPECT_EQ(r.stdin, StdioMode::Null);
    EXPECT_EQ(r.stdout, StdioMode::Inherit);
    EXPECT_EQ(r.stderr, StdioMode::Pipe);
    EXPECT_EQ(r.environment.base, halvern_command::environment::EnvironmentBase::None);
    EXPECT_EQ(r.environment.filters.size(), 1u);
    // `remove` comes after `set`, so the removal of the same name in another case wins.
    ASSERT_EQ(r.environment.overrides.size(), 1u);
    // The surviving entry carries the spelling from `remove`, "home", not "HOME" from `set`. A
    // full load refuses a name that is in both lists; the builder gets to see it here because
    // profile_of skips those checks.
    EXPECT_EQ(r.environment.overrides.begin()->first, "home");
    EXPECT_EQ(r.environment.overrides.begin()->second.kind(),
              halvern_command::environment::EnvironmentOverride::Kind::Remove);
}

// Covers the combinations of mode and milliseconds. A policy in a case means the build must
// succeed with it; otherwise the message must match.
TEST(CommandBuilder, FollowsTheTimeoutMatrix) {
    struct Case {
        std::string table;
        std::optional<TimeoutPolicy> policy;
        std::string message;
    };
    const std::string required =
        "profile \"p\" has invalid command.timeout.mode: value is required";
    const std::string only_limit =
        "profile \"p\" has invalid command.timeout.milliseconds: only valid with mode = \"limit\"";
    // A missing mode is reported even when milliseconds is present, since the mode decides whether
    // a number is allowed at all. A limit of 0 is valid here, unlike the gateway timeouts, and
    // becomes a limit of zero duration.
    const Case cases[] = {
        {"{}", std::nullopt, required},
        {"{ milliseconds = 5 }", std::nullopt, required},
        {"{ mode = 'backend-default' }", TimeoutPolicy::backend_default(), ""},
        {"{ mode = 'backend-default', milliseconds = 5 }", std::nullopt, only_limit},
        {"{ mode = 'limit' }", std::nullopt,
         "profile \"p\" has invalid command.timeout.milliseconds: value is required for limit"},
        {"{ mode = 'limit', milliseconds = 0 }", TimeoutPolicy::limit(Duration{}), ""},
        {"{ mode = 'limit', milliseconds = 1500 }",
         TimeoutPolicy::limit(Duration::from_millis(1500)), ""},
        {"{ mode = 'disabled' }", TimeoutPolicy::disabled(), ""},
        {"{ mode = 'disabled', milliseconds = 5 }", std::nullopt, only_limit},
    };
    for (const auto& c : cases) {
        auto result = command("command = { program = 'x', timeout = " + c.table + " }\n");
        // The ASSERT comes before the dereference because reading through a failed result would be
        // undefined; it ends the whole test, so later cases don't run after such a failure.
        if (c.policy) {
            ASSERT_TRUE(result) << c.table << ": " << result.error().message();
            EXPECT_EQ((*result)->timeout, *c.policy) << c.table;
        } else {
            ASSERT_FALSE(result) << c.table;
            EXPECT_EQ(result.error().message(), c.message) << c.table;
        }
    }
}

// The order pinned here is program, arguments, working directory, then environment, with filters
// ahead of set, and the timeout after the environment.
TEST(CommandBuilder, ReportsTheFirstFaultInOrder) {
    const std::string invalid = "profile \"p\" has an invalid command: ";
    struct Case {
        std::string command;
        std::string message;
    };
    const Case cases[] = {
        {"{}", "profile \"p\" command has no program"},
        {"{ stdio = {} }", "profile \"p\" command has no program"},
        {"{ program = '', args = [\"\\u0000\"] }", invalid + "command program must not be empty"},
        {"{ program = \"x\\u0000\" }",
         invalid + "command program must not contain a NUL character"},
        {"{ program = 'x', args = [\"a\\u0000\"], working_directory = '' }",
         invalid + "command argument must not contain a NUL character"},
        {"{ program = 'x', working_directory = 'a/../b' }",
         invalid + "working directory must not contain parent traversal: a/../b"},
        {"{ program = 'x', working_directory = '', environment = { set = { '' = '' } } }",
         invalid + "working directory must not be empty"},
        {"{ program = 'x', environment = { filters = { 'A=*' = 'include' }, set = { '' = '' } } }",
         invalid + "environment variable pattern must not contain '='"},
        {"{ program = 'x', environment = { set = { A = \"v\\u0000\" } }, timeout = {} }",
         invalid + "environment variable value must not contain a NUL character"},
        {"{ program = 'x', environment = { remove = ['A=B'] } }",
         invalid + "environment variable name must not contain '='"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(command_error("command = " + c.command + "\n"), c.message) << c.command;
}

}  // namespace
