#pragma once

// Moving payload bytes under the byte limit and the idle limit.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "activity.hpp"
#include "halvern_network_proxy/error.hpp"
#include "streams.hpp"

namespace halvern_network_proxy::relay {

namespace asio = boost::asio;
using detail::Duration;
using streams::ByteStream;

// Counts `count` more bytes against `limit` (0 = unlimited). Passing the limit, or overflowing,
// fails and leaves the counter unchanged; reaching it exactly is allowed.
std::expected<void, GatewayError> add_transferred(std::atomic<std::uint64_t>& counter,
                                                  std::uint64_t count, std::uint64_t limit);

// The byte limit shared by the request body and the response body of one forwarded exchange.
class TransferBudget {
  public:
    explicit TransferBudget(std::uint64_t limit) : limit_(limit) {}
    std::expected<void, GatewayError> add(std::uint64_t count);

  private:
    std::atomic<std::uint64_t> used_{0};
    std::uint64_t limit_;
};

// One direction: read a chunk, count it, write it all, mark the write; at the end of the
// input, shut the output's sending side down.
asio::awaitable<std::expected<void, GatewayError>> copy_direction(
    ByteStream& from, ByteStream& to, std::atomic<std::uint64_t>& transferred, std::uint64_t limit,
    activity::IdleWatch& written);

// Both directions at once, with the idle wait; the first failure or the idle period ends it.
asio::awaitable<std::expected<void, GatewayError>> copy_bidirectional(ByteStream& client,
                                                                      ByteStream& upstream,
                                                                      Duration idle_period,
                                                                      std::uint64_t limit);

// A stream whose every non-empty read or write counts as session activity.
class TrackedStream final : public ByteStream {
  public:
    TrackedStream(ByteStream& inner, std::shared_ptr<activity::HttpActivity> activity)
        : inner_(inner), activity_(std::move(activity)) {}
    asio::awaitable<streams::IoResult> read_some(asio::mutable_buffer buffer) override;
    asio::awaitable<streams::IoResult> write_some(asio::const_buffer buffer) override;
    detail::error_code shutdown_send() override { return inner_.shutdown_send(); }
    void cancel() override { inner_.cancel(); }

  private:
    ByteStream& inner_;
    std::shared_ptr<activity::HttpActivity> activity_;
};

}  // namespace halvern_network_proxy::relay
