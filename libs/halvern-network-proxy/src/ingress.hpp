#pragma once

// Writing and checking the ingress preamble on any Asio stream.
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <expected>

#include "asio_support.hpp"
#include "halvern_network_proxy/gateway.hpp"

namespace halvern_network_proxy::authentication {

namespace asio = boost::asio;

// The host's side: the whole preamble, then done (the streams we write to do not buffer).
template <typename Stream>
asio::awaitable<std::expected<void, halvern_sys::IoError>> write_preamble(
    const GatewayIngressKey& key, Stream& stream) {
    const auto preamble = key.preamble();
    auto [error, written] =
        co_await asio::async_write(stream, asio::buffer(preamble), detail::kAwaitTuple);
    if (error) {
        co_return std::unexpected(detail::to_io_error(error));
    }
    if (written != preamble.size()) {
        co_return std::unexpected(halvern_sys::IoError::with_message(
            halvern_sys::IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    co_return std::expected<void, halvern_sys::IoError>{};
}

// Reads all 37 bytes before comparing anything, and writes nothing back: every failure looks
// the same to the peer and to the caller.
template <typename Stream>
asio::awaitable<std::expected<void, GatewayError>> verify(const GatewayIngressKey& key,
                                                          Stream& stream) {
    std::array<std::uint8_t, kPreambleBytes> received{};
    auto [head_error, head] =
        co_await asio::async_read(stream, asio::buffer(received.data(), 5), detail::kAwaitTuple);
    if (head_error || head != 5) {
        co_return std::unexpected(GatewayError::authentication_failed());
    }
    auto [key_error, key_bytes] = co_await asio::async_read(
        stream, asio::buffer(received.data() + 5, kKeyBytes), detail::kAwaitTuple);
    if (key_error || key_bytes != kKeyBytes) {
        co_return std::unexpected(GatewayError::authentication_failed());
    }
    if (!key.matches(received)) {
        co_return std::unexpected(GatewayError::authentication_failed());
    }
    co_return std::expected<void, GatewayError>{};
}

}  // namespace halvern_network_proxy::authentication
