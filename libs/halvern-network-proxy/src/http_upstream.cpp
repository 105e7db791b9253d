// The upstream side of the HTTP/1 proxy session: the driver's steps and the tunnel's relay.
#include "http_upstream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <optional>
#include <string_view>
#include <utility>

namespace halvern_network_proxy::http::internal {

using detail::kAwaitTuple;

namespace {

std::string_view text_of(asio::const_buffer piece) {
    return {static_cast<const char*>(piece.data()), piece.size()};
}

// The request head, then the body pieces the session hands over.
asio::awaitable<Result> send_request(UpstreamExchange& exchange) {
    std::string& scratch = exchange.request_scratch;
    scratch.assign(exchange.request_head, exchange.head_sent);
    // A first piece already waiting leaves in the same write as the head.
    std::optional<std::pair<error_code, asio::const_buffer>> ready;
    if (exchange.request_has_body) {
        exchange.request_body.try_receive(
            [&ready](error_code error, asio::const_buffer piece) { ready.emplace(error, piece); });
    }
    if (ready && !ready->first) {
        append_piece(scratch, exchange.request_framing, text_of(ready->second));
    }
    if (auto sent = co_await write_text(exchange.stream, scratch); !sent) {
        co_return std::unexpected(GatewayError::http_connection(sent.error().message()));
    }
    if (ready && ready->first) {
        co_return std::unexpected(GatewayError::http_connection(ready->first.message()));
    }
    if (!exchange.request_has_body || (ready && ready->second.size() == 0)) {
        co_return Result{};
    }
    for (;;) {
        auto [error, piece] = co_await exchange.request_body.async_receive(kAwaitTuple);
        if (error) {
            co_return std::unexpected(GatewayError::http_connection(error.message()));
        }
        if (auto sent = co_await write_piece(exchange.stream, exchange.request_framing,
                                             text_of(piece), scratch);
            !sent) {
            co_return std::unexpected(GatewayError::http_connection(sent.error().message()));
        }
        if (piece.size() == 0) {
            co_return Result{};
        }
    }
}

// The final response head, interim (1xx other than 101) heads skipped; a fresh parser for each
// head, since a parser reads one message.
asio::awaitable<Result> read_response_head(UpstreamExchange& exchange) {
    for (;;) {
        auto& parser = exchange.response.emplace();
        apply_limits(parser, exchange.header_bytes);
        parser.skip(exchange.head_request);
        const error_code error = co_await read_head(exchange.source, parser, nullptr);
        if (error == bhttp::error::bad_value) {
            co_return std::unexpected(GatewayError::invalid_http_response(
                "Connection header contains an invalid field name"));
        }
        if (error) {
            co_return std::unexpected(GatewayError::http_connection(error.message()));
        }
        const unsigned status = parser.get().result_int();
        // The parser takes any three digits; a status below 100 is no HTTP status, and passed
        // on it would reach the client as a shorter, unparseable number.
        if (status < 100) {
            co_return std::unexpected(
                GatewayError::invalid_http_response("status code is below 100"));
        }
        if (status / 100 != 1 || status == 101) {
            exchange.response_head = parser.get().base();
            co_return Result{};
        }
    }
}

// The final head's outcome, told apart from the sending's by its type.
struct HeadRead {
    Result result;
};

asio::awaitable<HeadRead> read_final_head(UpstreamExchange& exchange) {
    // Not inside the braces: g++ 12 destroys a co_await's temporaries twice there.
    Result result = co_await read_response_head(exchange);
    co_return HeadRead{std::move(result)};
}

struct StopSendingOnHead {
    asio::cancellation_type_t operator()(const std::exception_ptr&, const HeadRead&) const {
        return asio::cancellation_type::terminal;
    }
    asio::cancellation_type_t operator()(const std::exception_ptr&, const Result&) const {
        return asio::cancellation_type::none;
    }
};

// Hands the response body to the session piece by piece; ends when the session stops taking it.
asio::awaitable<TaskResult> send_response_body(UpstreamExchange& exchange) {
    for (;;) {
        const asio::mutable_buffer chunk = exchange.response_buffers.take();
        auto [error, count] = co_await read_body_some(exchange.source, *exchange.response, chunk);
        if (error) {
            if (exchange.released) {
                co_return TaskResult{};
            }
            co_await exchange.response_body.async_send(error, asio::const_buffer(), kAwaitTuple);
            co_return std::unexpected(GatewayError::http_connection(error.message()));
        }
        auto [refused] = co_await exchange.response_body.async_send(
            error_code(), asio::const_buffer(chunk.data(), count), kAwaitTuple);
        if (refused || count == 0) {
            co_return TaskResult{};
        }
    }
}

// Offers a bodiless request's head to the socket without waiting; true when it took all of it.
// Whatever it took counts as activity, as a tracked write would.
asio::awaitable<bool> send_head_at_once(UpstreamExchange& exchange) {
    if (exchange.request_has_body) {
        co_return false;
    }
    const std::string& head = exchange.request_head;
    auto [error, count] =
        co_await exchange.upstream->write_now(asio::buffer(head.data(), head.size()));
    if (error || count == 0) {
        co_return false;  // the driver's own write meets the same state and reports it
    }
    exchange.activity->record();
    exchange.head_sent = count;
    co_return exchange.head_sent == head.size();
}

// The final head, read either alone (the whole request is already out, so nothing can hold the
// origin's answer back) or while the request goes out.
asio::awaitable<HeadRead> exchange_request(UpstreamExchange& exchange) {
    if (co_await send_head_at_once(exchange)) {
        co_return co_await read_final_head(exchange);
    }
    // The request goes out while the response head is read: a final head ends the sending at
    // once, however much of the body is still to come. A request that fails to go out decides
    // nothing by itself: the origin may still answer, and otherwise the read fails too.
    const auto executor = co_await asio::this_coro::executor;
    auto [order, send_failure, sent, read_failure, read] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, send_request(exchange), asio::deferred),
            asio::co_spawn(executor, read_final_head(exchange), asio::deferred))
            .async_wait(StopSendingOnHead(), asio::use_awaitable);
    static_cast<void>(order);
    static_cast<void>(send_failure);
    static_cast<void>(sent);
    if (read_failure) {
        co_return HeadRead{
            std::unexpected(GatewayError::http_connection("upstream response reading failed"))};
    }
    co_return std::move(read);
}

}  // namespace

asio::awaitable<TaskResult> drive_upstream(std::shared_ptr<UpstreamExchange> exchange) {
    HeadRead read = co_await exchange_request(*exchange);
    Result head = std::move(read.result);
    if (!head) {
        exchange->deliver_head(std::move(head));
        exchange->release();
        co_return TaskResult{};
    }
    exchange->deliver_head(Result{});
    co_return co_await send_response_body(*exchange);
}

asio::awaitable<TaskResult> tunnel(tcp::socket upstream,
                                   std::shared_ptr<activity::HttpActivity> activity,
                                   detail::Duration idle, std::shared_ptr<PendingUpgrade> upgrade,
                                   std::uint64_t limit) {
    auto client = co_await upgrade->wait();
    if (!client) {
        co_return std::unexpected(GatewayError::http_upgrade(std::move(client.error())));
    }
    // The buffered stream delivers the bytes read behind the CONNECT head first.
    streams::IngressByteStream client_raw(**client);
    relay::TrackedStream client_stream(client_raw, activity);
    streams::TcpByteStream upstream_raw(upstream);
    relay::TrackedStream upstream_stream(upstream_raw, activity);
    co_return co_await relay::copy_bidirectional(client_stream, upstream_stream, idle, limit);
}

}  // namespace halvern_network_proxy::http::internal
