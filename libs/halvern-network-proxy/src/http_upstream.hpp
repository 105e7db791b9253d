#pragma once

// The upstream side of the HTTP/1 proxy session: the connection driver that carries one
// forwarded request to its origin and the response back, and the CONNECT tunnel. Internal:
// never included by a public header.
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "activity.hpp"
#include "http_message.hpp"
#include "protocol_tasks.hpp"
#include "relay.hpp"
#include "streams.hpp"

namespace halvern_network_proxy::http {

using detail::Deadline;
using tcp = asio::ip::tcp;

namespace internal {

// Body pieces between the session and an upstream connection driver: a piece, the empty piece
// at the end of the body, or the error that ended it. Unbuffered: a send completes once the
// receiver has taken the piece, which lives in the exchange's `PieceBuffers` (see there).
using BodyChannel = asio::experimental::channel<void(error_code, asio::const_buffer)>;

// What a forwarded request and its upstream connection driver share. The driver alone reads
// and writes the upstream stream; the session alone the client stream. The driver owns this
// through a shared handle, so it stays sound however long an aborted driver takes to unwind.
struct UpstreamExchange {
    UpstreamExchange(const asio::any_io_executor& executor,
                     std::unique_ptr<streams::UpstreamStream> connected,
                     std::shared_ptr<activity::HttpActivity> activity, std::size_t header_limit)
        : upstream(std::move(connected)),
          activity(activity),
          stream(*upstream, std::move(activity)),
          source{stream, buffer, header_limit},
          request_body(executor, 0),
          header_bytes(header_limit),
          response_body(executor, 0) {}
    UpstreamExchange(const UpstreamExchange&) = delete;
    UpstreamExchange& operator=(const UpstreamExchange&) = delete;

    // Nobody wants the exchange any more: everything in flight on either side ends, and the
    // upstream connection is closed (it is never reused).
    void release() {
        released = true;
        upstream->close();
        for (BodyChannel* channel : {&request_body, &response_body}) {
            channel->cancel();
            channel->close();
        }
        head_ready.notify();
    }

    void deliver_head(Result result) {
        if (!head_result) {
            head_result = std::move(result);
            head_ready.notify();
        }
    }

    std::unique_ptr<streams::UpstreamStream> upstream;
    std::shared_ptr<activity::HttpActivity> activity;
    relay::TrackedStream stream;
    beast::flat_buffer buffer;
    Source source;

    std::string request_head;
    // How much of the head the socket took before the driver's own writes began.
    std::size_t head_sent = 0;
    bool request_has_body = false;
    Framing request_framing = Framing::Length;
    BodyChannel request_body;
    // The request body's pieces, filled by the session: held here, not by the session, since a
    // send of one may still be with the kernel when an aborted session is gone.
    PieceBuffers request_buffers;
    std::string request_scratch;

    bool head_request = false;
    std::size_t header_bytes = 0;
    std::optional<bhttp::response_parser<bhttp::buffer_body>> response;
    // A copy of the final response head, untouched by the body (and its trailers) that follow.
    bhttp::response_header<> response_head;
    std::optional<Result> head_result;
    activity::Notifier head_ready;
    BodyChannel response_body;
    PieceBuffers response_buffers;

    bool released = false;
};

// Releases the exchange whichever way the forwarded request ends.
struct ExchangeRelease {
    explicit ExchangeRelease(std::shared_ptr<UpstreamExchange> shared)
        : exchange(std::move(shared)) {}
    ExchangeRelease(const ExchangeRelease&) = delete;
    ExchangeRelease& operator=(const ExchangeRelease&) = delete;
    ~ExchangeRelease() { exchange->release(); }
    std::shared_ptr<UpstreamExchange> exchange;
};

// The upstream connection driver: runs the client connection of one forwarded request to its
// end. An error before the response head is the request's, answered to the client, and the
// connection then ends cleanly; an upstream failure during the response body ends it with
// `HttpConnection`.
asio::awaitable<TaskResult> drive_upstream(std::shared_ptr<UpstreamExchange> exchange);

// The engine's pending upgrade of a CONNECT request: the raw client connection, with the bytes
// read behind the request head still in its buffer, once the 200 has been written.
class PendingUpgrade {
  public:
    using Connection = std::shared_ptr<streams::BufferedIngress>;

    void complete(Connection connection) { settle(std::move(connection)); }
    void fail(std::string reason) { settle(std::unexpected(std::move(reason))); }

    asio::awaitable<std::expected<Connection, std::string>> wait() {
        const bool settled = co_await ready_.wait_for([this] { return outcome_.has_value(); });
        if (!settled) {
            co_return std::unexpected("the wait for the upgrade was cancelled");
        }
        co_return *outcome_;
    }

  private:
    void settle(std::expected<Connection, std::string> outcome) {
        if (!outcome_) {
            outcome_ = std::move(outcome);
            ready_.notify();
        }
    }

    std::optional<std::expected<Connection, std::string>> outcome_;
    activity::Notifier ready_;
};

// The CONNECT tunnel task: waits for the upgrade, then relays until either side ends or a
// limit ends it.
asio::awaitable<TaskResult> tunnel(tcp::socket upstream,
                                   std::shared_ptr<activity::HttpActivity> activity,
                                   detail::Duration idle, std::shared_ptr<PendingUpgrade> upgrade,
                                   std::uint64_t limit);

}  // namespace internal

}  // namespace halvern_network_proxy::http
