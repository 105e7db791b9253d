#include "halvern_policy/local_ipc.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

namespace {

using halvern_policy::PolicyError;
using halvern_policy::local_ipc::LocalIpcEndpoint;

constexpr std::string_view unsafe = "named pipe name is empty or contains an unsafe component";
constexpr std::string_view foreign = "named pipe must use the local \\\\.\\pipe\\ namespace";
constexpr std::string_view too_long = "named pipe name exceeds the supported length";

TEST(NamedPipe, ChecksPrefixThenNameThenLength) {
    const std::string prefix = "\\\\.\\pipe\\";
    struct Case {
        std::string text;
        std::optional<std::string_view> reason;  // nothing: accepted
    };
    const Case cases[] = {
        {prefix + "tool", std::nullopt},
        {prefix, unsafe},
        {prefix + "a\\b", unsafe},
        {prefix + "a/b", unsafe},
        {prefix + ".", unsafe},
        {prefix + "..", unsafe},
        {prefix + "a:b", unsafe},
        {prefix + std::string("a\0b", 3), unsafe},
        {prefix + "b\u00e4r", unsafe},
        {"\\\\?\\pipe\\x", foreign},
        {"//./pipe/x", foreign},
        {"\\\\.\\pipe", foreign},
        {"\\\\.\\pipe\\" + std::string(256 - prefix.size(), 'x'), std::nullopt},
        {"\\\\.\\pipe\\" + std::string(257 - prefix.size(), 'x'), too_long},
        {"\\\\?\\pipe\\" + std::string(300, 'x'), foreign},  // the prefix is judged first
    };
    for (const auto& [text, reason] : cases) {
        const auto endpoint = LocalIpcEndpoint::windows_named_pipe(text);
        if (!reason) {
            EXPECT_TRUE(endpoint) << text;
            continue;
        }
        ASSERT_FALSE(endpoint) << text;
        EXPECT_EQ(endpoint.error(),
                  PolicyError::invalid_local_ipc_endpoint(text, std::string(*reason)));
    }
    // The endpoint is quoted, the reason is not.
    EXPECT_EQ(
        LocalIpcEndpoint::windows_named_pipe("\\\\?\\pipe\\x").error().message(),
        R"(invalid local-IPC endpoint "\\\\?\\pipe\\x": named pipe must use the local \\.\pipe\ namespace)");
}

TEST(NamedPipe, IsStoredInCanonicalForm) {
    const auto upper = LocalIpcEndpoint::windows_named_pipe("\\\\.\\PIPE\\Tool");
    const auto lower = LocalIpcEndpoint::windows_named_pipe("\\\\.\\pipe\\tool");
    ASSERT_TRUE(upper && lower);
    EXPECT_EQ(upper->pipe_text(), "\\\\.\\pipe\\tool");
    EXPECT_EQ(*upper, *lower);
    EXPECT_EQ(upper->hash(), lower->hash());
    EXPECT_TRUE(upper->validate());
    // A pipe handed in unchecked is judged by validate, and left as it is.
    const LocalIpcEndpoint raw(LocalIpcEndpoint::WindowsNamedPipe{"\\\\.\\pipe\\a:b"});
    EXPECT_EQ(raw.validate().error().reason(), unsafe);
    EXPECT_EQ(raw.pipe_text(), "\\\\.\\pipe\\a:b");
}

TEST(UnixSocket, ChecksThePathAndComparesByComponents) {
    EXPECT_EQ(LocalIpcEndpoint::unix_socket("").error(), PolicyError::empty_path());
    EXPECT_EQ(LocalIpcEndpoint::unix_socket(std::string("/a\0b", 4)).error(),
              PolicyError::path_contains_nul(std::string("/a\0b", 4)));
    EXPECT_EQ(LocalIpcEndpoint::unix_socket("run/a.sock").error(),
              PolicyError::expected_absolute("run/a.sock"));
    EXPECT_EQ(LocalIpcEndpoint::unix_socket("/run/../a.sock").error(),
              PolicyError::parent_traversal("/run/../a.sock"));

    const auto plain = LocalIpcEndpoint::unix_socket("/run/a.sock");
    const auto doubled = LocalIpcEndpoint::unix_socket("/run//a.sock");
    ASSERT_TRUE(plain && doubled);
    EXPECT_EQ(doubled->socket_path(), "/run//a.sock");  // kept as given
    EXPECT_EQ(*plain, *doubled);
    EXPECT_NE(*plain, *LocalIpcEndpoint::unix_socket("/run/b.sock"));
    const std::unordered_set<LocalIpcEndpoint> set{*plain, *doubled};
    EXPECT_EQ(set.size(), 1u);

    // A socket and a pipe never compare equal.
    EXPECT_NE(LocalIpcEndpoint(LocalIpcEndpoint::UnixSocket{"x"}),
              LocalIpcEndpoint(LocalIpcEndpoint::WindowsNamedPipe{"x"}));

    const LocalIpcEndpoint raw(LocalIpcEndpoint::UnixSocket{"/run/../a.sock"});
    EXPECT_EQ(raw.validate().error(), PolicyError::invalid_local_ipc_endpoint(
                                          "/run/../a.sock", "parent traversal is not allowed"));
    // Only traversal is judged there.
    EXPECT_TRUE(LocalIpcEndpoint(LocalIpcEndpoint::UnixSocket{"rel"}).validate());
}

}  // namespace
