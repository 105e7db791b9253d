// The HTTP/1 proxy session. Beast parses request and response heads and bodies; the gateway
// writes its own heads and body framing, so that what crosses is exactly what the header rules
// let through.
#include "http_session.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>

#include "activity.hpp"
#include "connect.hpp"
#include "http_rules.hpp"
#include "relay.hpp"

namespace halvern_network_proxy::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using detail::Deadline;
using detail::error_code;
using Result = std::expected<void, GatewayError>;

namespace {

constexpr std::size_t kBodyChunkBytes = 16384;

std::string_view view(beast::string_view value) {
    return {value.data(), value.size()};
}

// Where a parser's bytes come from: the stream fills the buffer, the parser takes from it.
struct Source {
    streams::ByteStream& stream;
    beast::flat_buffer& buffer;
};

// Reads more bytes into the buffer; 0 at the end of the stream.
asio::awaitable<streams::IoResult> fill(Source& source) {
    auto space = source.buffer.prepare(kBodyChunkBytes);
    auto result = co_await source.stream.read_some(space);
    source.buffer.commit(result.first ? 0 : result.second);
    co_return result;
}

// Reads until the parser holds a complete head. `nothing` is set when the stream ended before
// a single byte of the message arrived (a clean end between requests).
template <bool isRequest>
asio::awaitable<error_code> read_head(Source& source,
                                      bhttp::parser<isRequest, bhttp::buffer_body>& parser,
                                      bool* nothing) {
    bool received = false;
    for (;;) {
        if (source.buffer.size() > 0) {
            received = true;
            error_code error;
            const std::size_t used = parser.put(source.buffer.data(), error);
            source.buffer.consume(used);
            if (parser.is_header_done()) {
                co_return error_code();
            }
            if (error && error != bhttp::error::need_more) {
                co_return error;
            }
            if (used > 0 && source.buffer.size() > 0) {
                continue;
            }
        }
        auto [error, count] = co_await fill(source);
        if (error) {
            co_return error;
        }
        if (count == 0) {
            if (!received && nothing != nullptr) {
                *nothing = true;
            }
            co_return bhttp::error::partial_message;
        }
    }
}

// The next piece of the body into `out`; 0 bytes once the body is complete.
template <bool isRequest>
asio::awaitable<streams::IoResult> read_body_some(
    Source& source, bhttp::parser<isRequest, bhttp::buffer_body>& parser,
    asio::mutable_buffer out) {
    auto& body = parser.get().body();
    body.data = out.data();
    body.size = out.size();
    for (;;) {
        if (parser.is_done()) {
            break;
        }
        if (source.buffer.size() > 0) {
            error_code error;
            const std::size_t used = parser.put(source.buffer.data(), error);
            source.buffer.consume(used);
            if (error == bhttp::error::need_buffer) {
                break;
            }
            if (error && error != bhttp::error::need_more) {
                co_return streams::IoResult{error, 0};
            }
            if (body.size < out.size() || parser.is_done()) {
                break;
            }
            if (used > 0 && source.buffer.size() > 0) {
                continue;
            }
        }
        auto [error, count] = co_await fill(source);
        if (error) {
            co_return streams::IoResult{error, 0};
        }
        if (count == 0) {
            error_code eof_error;
            parser.put_eof(eof_error);
            if (eof_error) {
                co_return streams::IoResult{eof_error, 0};
            }
            break;
        }
    }
    co_return streams::IoResult{error_code(), out.size() - body.size};
}

asio::awaitable<Result> write_text(streams::ByteStream& stream, const std::string& text) {
    auto written = co_await streams::write_all(stream, asio::buffer(text));
    if (!written) {
        co_return std::unexpected(GatewayError::io(std::move(written.error())));
    }
    co_return Result{};
}

std::string head_fields(const Fields& fields) {
    std::string text;
    for (const auto& field : fields) {
        text += view(field.name_string());
        text += ": ";
        text += view(field.value());
        text += "\r\n";
    }
    return text;
}

// How a body is framed on the way out.
enum class Framing { None, Length, Chunked, UntilClose };

// Copies a body from `source` to `sink` under the exchange's budget and the idle period, one
// frame at a time (a guarded body).
template <bool isRequest>
asio::awaitable<Result> copy_body(Source& source,
                                  bhttp::parser<isRequest, bhttp::buffer_body>& parser,
                                  streams::ByteStream& sink, Framing framing,
                                  relay::TransferBudget& budget, detail::Duration idle) {
    std::vector<std::uint8_t> chunk(kBodyChunkBytes);
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        streams::IoResult piece;
        bool idle_passed = false;
        {
            detail::LimitGuard guard(executor, Deadline::after(idle),
                                     [&source] { source.stream.cancel(); });
            piece = co_await read_body_some(source, parser, asio::buffer(chunk));
            idle_passed = guard.fired();
        }
        if (idle_passed) {
            co_return std::unexpected(GatewayError::relay_timed_out());
        }
        if (piece.first) {
            co_return std::unexpected(GatewayError::http_connection(piece.first.message()));
        }
        if (piece.second == 0) {
            if (framing == Framing::Chunked) {
                co_return co_await write_text(sink, "0\r\n\r\n");
            }
            co_return Result{};
        }
        if (auto counted = budget.add(piece.second); !counted) {
            co_return std::unexpected(std::move(counted.error()));
        }
        if (framing == Framing::Chunked) {
            if (auto sent = co_await write_text(sink, fmt::format("{:x}\r\n", piece.second));
                !sent) {
                co_return sent;
            }
        }
        auto written = co_await streams::write_all(sink, asio::buffer(chunk.data(), piece.second));
        if (!written) {
            co_return std::unexpected(GatewayError::io(std::move(written.error())));
        }
        if (framing == Framing::Chunked) {
            if (auto sent = co_await write_text(sink, "\r\n"); !sent) {
                co_return sent;
            }
        }
    }
}

// What became of one request.
enum class Outcome { KeepOpen, Close };

class Session {
  public:
    Session(std::shared_ptr<const gateway::GatewayInner> inner, streams::BufferedIngress& ingress,
            std::shared_ptr<activity::HttpActivity> activity)
        : inner_(std::move(inner)),
          ingress_(ingress),
          activity_(std::move(activity)),
          raw_socket_(ingress.stream),
          tracked_socket_(raw_socket_, activity_),
          raw_buffered_(ingress),
          tracked_buffered_(raw_buffered_, activity_),
          client_source_{tracked_socket_, ingress.buffer} {}

    asio::awaitable<Result> run() {
        for (;;) {
            bhttp::request_parser<bhttp::buffer_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(
                std::min<std::size_t>(config().http_header_bytes, UINT32_MAX)));
            parser.body_limit(boost::none);
            bool nothing = false;
            bool timed_out = false;
            error_code error;
            {
                detail::LimitGuard guard(co_await asio::this_coro::executor,
                                         Deadline::after(config().handshake_timeout),
                                         [this] { raw_socket_.cancel(); });
                error = co_await read_head(client_source_, parser, &nothing);
                timed_out = guard.fired();
            }
            if (nothing) {
                co_return Result{};
            }
            if (timed_out) {
                co_return std::unexpected(GatewayError::http_connection("request head timed out"));
            }
            if (error == bhttp::error::bad_value) {
                // Beast refuses a malformed Connection token list itself; the header rules
                // answer that with 400, and the unparsed rest ends the connection.
                count_request();
                co_await write_text(tracked_socket_,
                                    error_response(400, "invalid proxy request\n", false));
                co_return Result{};
            }
            if (error) {
                co_return std::unexpected(GatewayError::http_connection(error.message()));
            }
            const std::size_t count = count_request();
            if (count > config().max_requests_per_connection) {
                co_await write_text(tracked_socket_,
                                    error_response(429, "request limit exceeded\n", true));
                co_return Result{};
            }
            // Not a conditional expression: g++ 12 miscompiles co_await inside ?:.
            std::expected<Outcome, GatewayError> outcome = Outcome::KeepOpen;
            if (parser.get().method() == bhttp::verb::connect) {
                outcome = co_await handle_connect(parser);
            } else {
                outcome = co_await forward(parser);
            }
            if (!outcome) {
                if (tunnel_result_) {
                    co_return std::move(*tunnel_result_);
                }
                if (fatal_) {
                    co_return std::unexpected(std::move(outcome.error()));
                }
                const ErrorReply reply = response_for_error(outcome.error());
                if (auto sent = co_await write_text(
                        tracked_socket_, error_response(reply.status, reply.text, false));
                    !sent) {
                    co_return std::unexpected(
                        GatewayError::http_connection(sent.error().message()));
                }
                // Body bytes the request carried are never read as the next request.
                if (!parser.is_done() || !parser.keep_alive()) {
                    co_return Result{};
                }
                continue;
            }
            if (tunnel_result_) {
                co_return std::move(*tunnel_result_);
            }
            if (*outcome == Outcome::Close || !parser.keep_alive()) {
                co_return Result{};
            }
        }
    }

  private:
    const config::GatewayConfig& config() const { return inner_->config; }

    std::size_t count_request() {
        if (request_count_ != SIZE_MAX) {
            ++request_count_;
        }
        return request_count_;
    }

    asio::awaitable<std::expected<Outcome, GatewayError>> handle_connect(
        bhttp::request_parser<bhttp::buffer_body>& parser) {
        const auto& request = parser.get();
        if (auto body = reject_connect_body(request.base()); !body) {
            co_return std::unexpected(std::move(body.error()));
        }
        const std::string_view target = view(request.target());
        if (target.empty() || target.front() == '/') {
            co_return std::unexpected(
                GatewayError::invalid_http_request("CONNECT requires authority-form target"));
        }
        auto authority = Authority::parse(target, std::nullopt);
        if (!authority) {
            co_return std::unexpected(std::move(authority.error()));
        }
        auto upstream = co_await connect::connect(inner_, std::move(*authority));
        if (!upstream) {
            co_return std::unexpected(std::move(upstream.error()));
        }
        activity_->arm();
        if (auto sent = co_await write_text(tracked_socket_, "HTTP/1.1 200 OK\r\n\r\n"); !sent) {
            tunnel_result_ = std::unexpected(GatewayError::http_connection(sent.error().message()));
            co_return Outcome::Close;
        }
        // The tunnel: bytes read behind the CONNECT head go upstream first.
        streams::TcpByteStream upstream_raw(*upstream);
        relay::TrackedStream upstream_stream(upstream_raw, activity_);
        tunnel_result_ = co_await relay::copy_bidirectional(tracked_buffered_, upstream_stream,
                                                            config().relay_idle_timeout,
                                                            config().relay_byte_limit);
        co_return Outcome::Close;
    }

    asio::awaitable<std::expected<Outcome, GatewayError>> forward(
        bhttp::request_parser<bhttp::buffer_body>& parser) {
        auto& request = parser.get();
        const std::string target(view(request.target()));
        auto authority = ordinary_authority(target);
        if (!authority) {
            co_return std::unexpected(std::move(authority.error()));
        }
        if (auto host = validate_host_header(request.base(), *authority); !host) {
            co_return std::unexpected(std::move(host.error()));
        }
        auto upstream = co_await connect::connect(inner_, *authority);
        if (!upstream) {
            co_return std::unexpected(std::move(upstream.error()));
        }
        relay::TransferBudget budget(config().relay_byte_limit);
        Fields headers = request.base();
        if (auto sanitized = sanitize_request_headers(headers, *authority); !sanitized) {
            co_return std::unexpected(std::move(sanitized.error()));
        }
        const auto origin = origin_form(target);
        if (!origin) {
            co_return std::unexpected(GatewayError::invalid_http_request(
                "request target cannot be converted to origin form"));
        }
        activity_->arm();

        streams::TcpByteStream upstream_raw(*upstream);
        relay::TrackedStream upstream_stream(upstream_raw, activity_);
        beast::flat_buffer upstream_buffer;
        Source upstream_source{upstream_stream, upstream_buffer};
        std::optional<bhttp::response_parser<bhttp::buffer_body>> response;
        const bool head_request = request.method() == bhttp::verb::head;

        const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
        const bool length_known = parser.content_length().has_value();
        std::string head = fmt::format("{} {} HTTP/{}.{}\r\n", view(request.method_string()),
                                       *origin, request.version() / 10, request.version() % 10);
        head += head_fields(headers);
        if (has_body && !length_known) {
            head += "transfer-encoding: chunked\r\n";
        }
        head += "\r\n";

        // The response-head limit runs from the hand-over of the request, however far its body
        // has got by then.
        bool header_timed_out = false;
        std::expected<void, GatewayError> exchanged;
        {
            detail::LimitGuard guard(co_await asio::this_coro::executor,
                                     Deadline::after(config().response_header_timeout),
                                     [&upstream_raw] { upstream_raw.cancel(); });
            exchanged = co_await send_request(parser, head, has_body,
                                              length_known ? Framing::Length : Framing::Chunked,
                                              upstream_stream, budget);
            if (exchanged) {
                exchanged = co_await read_response_head(upstream_source, response, head_request);
            }
            header_timed_out = guard.fired();
        }
        if (header_timed_out) {
            co_return std::unexpected(
                GatewayError::response_header_timed_out(authority->host, authority->port));
        }
        if (!exchanged) {
            co_return std::unexpected(std::move(exchanged.error()));
        }
        auto& head_in = response->get();
        if (auto cleaned = remove_response_hop_by_hop_headers(head_in.base()); !cleaned) {
            co_return std::unexpected(std::move(cleaned.error()));
        }

        const unsigned status = head_in.result_int();
        const bool no_body = request.method() == bhttp::verb::head || status / 100 == 1 ||
                             status == 204 || status == 304;
        Framing framing = Framing::None;
        if (!no_body) {
            if (response->content_length()) {
                framing = Framing::Length;
            } else if (request.version() >= 11) {
                framing = Framing::Chunked;
            } else {
                framing = Framing::UntilClose;
            }
        }
        std::string reply = fmt::format("HTTP/1.{} {} {}\r\n", request.version() >= 11 ? 1 : 0,
                                        status, view(head_in.reason()));
        reply += head_fields(head_in.base());
        if (framing == Framing::Chunked) {
            reply += "transfer-encoding: chunked\r\n";
        }
        reply += "\r\n";
        // From here on the reply has begun: failures end the connection instead of a reply.
        fatal_ = true;
        if (auto sent = co_await write_text(tracked_socket_, reply); !sent) {
            co_return std::unexpected(GatewayError::http_connection(sent.error().message()));
        }
        if (framing != Framing::None) {
            auto copied = co_await copy_body(upstream_source, *response, tracked_socket_, framing,
                                             budget, config().relay_idle_timeout);
            if (!copied) {
                co_return std::unexpected(GatewayError::http_connection(copied.error().message()));
            }
        }
        fatal_ = false;
        co_return framing == Framing::UntilClose || status == 101 ? Outcome::Close
                                                                  : Outcome::KeepOpen;
    }

    asio::awaitable<Result> send_request(bhttp::request_parser<bhttp::buffer_body>& parser,
                                         const std::string& head, bool has_body, Framing framing,
                                         streams::ByteStream& upstream,
                                         relay::TransferBudget& budget) {
        if (auto sent = co_await write_text(upstream, head); !sent) {
            co_return std::unexpected(GatewayError::http_connection(sent.error().message()));
        }
        if (!has_body) {
            co_return Result{};
        }
        const auto expect = parser.get().find(bhttp::field::expect);
        if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
            if (auto sent = co_await write_text(tracked_socket_, "HTTP/1.1 100 Continue\r\n\r\n");
                !sent) {
                co_return std::unexpected(GatewayError::http_connection(sent.error().message()));
            }
        }
        auto copied = co_await copy_body(client_source_, parser, upstream, framing, budget,
                                         config().relay_idle_timeout);
        if (!copied) {
            co_return std::unexpected(GatewayError::http_connection(copied.error().message()));
        }
        co_return Result{};
    }

    // The final response head, interim (1xx other than 101) heads skipped; a fresh parser for
    // each head, since a parser reads one message.
    asio::awaitable<Result> read_response_head(
        Source& source, std::optional<bhttp::response_parser<bhttp::buffer_body>>& parser,
        bool head_request) {
        for (;;) {
            parser.emplace();
            parser->header_limit(static_cast<std::uint32_t>(
                std::min<std::size_t>(config().http_header_bytes, UINT32_MAX)));
            parser->body_limit(boost::none);
            parser->skip(head_request);
            const error_code error = co_await read_head(source, *parser, nullptr);
            if (error == bhttp::error::bad_value) {
                co_return std::unexpected(GatewayError::invalid_http_response(
                    "Connection header contains an invalid field name"));
            }
            if (error) {
                co_return std::unexpected(GatewayError::http_connection(error.message()));
            }
            const unsigned status = parser->get().result_int();
            if (status / 100 != 1 || status == 101) {
                co_return Result{};
            }
        }
    }

    std::shared_ptr<const gateway::GatewayInner> inner_;
    streams::BufferedIngress& ingress_;
    std::shared_ptr<activity::HttpActivity> activity_;
    streams::IngressSocketStream raw_socket_;
    relay::TrackedStream tracked_socket_;
    streams::IngressByteStream raw_buffered_;
    relay::TrackedStream tracked_buffered_;
    Source client_source_;
    std::size_t request_count_ = 0;
    std::optional<Result> tunnel_result_;
    bool fatal_ = false;
};

asio::awaitable<Result> connection_branch(Session& session) {
    co_return co_await session.run();
}

asio::awaitable<void> idle_branch(activity::HttpActivity& activity, detail::Duration period) {
    co_await activity.wait_until_idle(period);
}

}  // namespace

ErrorReply response_for_error(const GatewayError& error) {
    using Kind = GatewayError::Kind;
    switch (error.kind()) {
        case Kind::UnsupportedPolicy:
        case Kind::InvalidResolvedTarget:
        case Kind::PolicyDenied:
        case Kind::ExternallyEnforced:
        case Kind::PolicyEvaluation:
            return {403, "destination denied\n"};
        case Kind::ConnectionLimitReached:
            return {429, "connection limit exceeded\n"};
        case Kind::InvalidHttpRequest:
        case Kind::InvalidAuthority:
            return {400, "invalid proxy request\n"};
        case Kind::InvalidHttpResponse:
            return {502, "invalid upstream response\n"};
        case Kind::DnsTimedOut:
        case Kind::ConnectTimedOut:
        case Kind::ResponseHeaderTimedOut:
            return {504, "upstream timed out\n"};
        case Kind::RelayByteLimitExceeded:
            return {413, "transfer limit exceeded\n"};
        default:
            return {502, "upstream failed\n"};
    }
}

std::string error_response(unsigned status, std::string_view text, bool close) {
    return fmt::format("HTTP/1.1 {} {}\r\ncontent-length: {}\r\n{}\r\n{}", status,
                       view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))),
                       text.size(), close ? "connection: close\r\n" : "", text);
}

asio::awaitable<Result> serve(std::shared_ptr<const gateway::GatewayInner> inner,
                              streams::BufferedIngress& ingress) {
    const auto executor = co_await asio::this_coro::executor;
    auto activity = activity::HttpActivity::create();
    const detail::Duration idle = inner->config.relay_idle_timeout;
    Session session(std::move(inner), ingress, activity);
    // The connection and the watchdog race; whichever ends first decides.
    auto [order, connection_failure, connection_result, idle_failure] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, connection_branch(session), asio::deferred),
            asio::co_spawn(executor, idle_branch(*activity, idle), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) {
        co_return std::unexpected(GatewayError::relay_timed_out());
    }
    if (connection_failure) {
        co_return std::unexpected(GatewayError::protocol_task("connection task failed"));
    }
    co_return connection_result;
}

}  // namespace halvern_network_proxy::http
