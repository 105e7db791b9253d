/*
 * Checks that ErasedChild forwards a concrete child's calls through the SandboxChild interface,
 * and that it turns the child's own errors into SandboxExecutionError with a prefix for the failed
 * operation. The child under test holds a real pipe descriptor, so handing over the stream can be
 * followed by its number.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "halvern_backend_api/child.hpp"

namespace {

using halvern_backend_api::execution::ErasedChild;
using halvern_backend_api::execution::SandboxChild;
using halvern_backend_api::execution::SandboxExecutionError;
using halvern_sys::UniqueFd;

struct FakeError {
    std::string text;
    std::string message() const { return text; }
};

// A child whose every operation fails, with one piped standard output.
class FailingChild {
  public:
    using Error = FakeError;

    // Takes ownership of the descriptor, so the caller must not close it as well.
    explicit FailingChild(int fd) : stdout_(UniqueFd(fd)) {}

    std::uint32_t id() const { return 42; }
    const UniqueFd* stdin() const { return nullptr; }
    const UniqueFd* stdout() const { return stdout_ ? &*stdout_ : nullptr; }
    const UniqueFd* stderr() const { return nullptr; }
    std::optional<UniqueFd> take_stdin() { return std::nullopt; }
    // The exchange leaves stdout_ empty. A plain move would leave the optional engaged around a
    // moved-from descriptor, and stdout() would go on returning a pointer.
    std::optional<UniqueFd> take_stdout() { return std::exchange(stdout_, std::nullopt); }
    std::optional<UniqueFd> take_stderr() { return std::nullopt; }
    std::expected<std::optional<int>, FakeError> try_wait() {
        return std::unexpected(FakeError{"no status"});
    }
    std::expected<int, FakeError> wait() { return std::unexpected(FakeError{"no wait"}); }
    std::expected<void, FakeError> kill() { return std::unexpected(FakeError{"still there"}); }
    halvern_text::Deadline end_deadline() const { return halvern_text::Deadline::never(); }

  private:
    std::optional<UniqueFd> stdout_;
};

TEST(ErasedChild, PassesStreamsThroughAndPrefixesErrors) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[1]);
    ErasedChild<FailingChild> erased{FailingChild(fds[0])};
    // Calls go through the base reference so that the erased interface is what gets tested.
    SandboxChild& child = erased;

    EXPECT_EQ(child.id(), 42U);
    ASSERT_NE(child.stdout(), nullptr);
    std::optional<UniqueFd> taken = child.take_stdout();
    ASSERT_TRUE(taken);
    // The same descriptor number shows that the stream was moved out rather than duplicated.
    EXPECT_EQ(taken->get(), fds[0]);
    EXPECT_FALSE(child.take_stdout());
    EXPECT_EQ(child.stdout(), nullptr);

    EXPECT_EQ(child.try_wait().error().message(), "sandbox status check failed: no status");
    EXPECT_EQ(child.wait().error().message(), "sandbox wait failed: no wait");
    const SandboxExecutionError killed = child.kill().error();
    EXPECT_EQ(killed.message(), "sandbox termination failed: still there");
    EXPECT_EQ(killed.kind(), SandboxExecutionError::Kind::Termination);
    // The original error stays reachable by its exact type; asking for another type gives null.
    ASSERT_NE(killed.inner_as<FakeError>(), nullptr);
    EXPECT_EQ(killed.inner_as<FakeError>()->text, "still there");
    EXPECT_EQ(killed.inner_as<std::string>(), nullptr);
}

}  // namespace
