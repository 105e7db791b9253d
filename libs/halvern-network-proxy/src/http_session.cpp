// The HTTP/1 proxy session. Beast parses request and response heads and bodies; the gateway
// writes its own heads and body framing, so that what crosses is exactly what the header rules
// let through.
#include "http_session.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <optional>

#include "activity.hpp"
#include "connect.hpp"
#include "http_message.hpp"
#include "http_rules.hpp"
#include "http_upstream.hpp"
#include "protocol_tasks.hpp"
#include "recycling.hpp"
#include "relay.hpp"

namespace halvern_network_proxy::http {

using detail::kAwaitTuple;
using internal::append_piece;
using internal::apply_limits;
using internal::drive_upstream;
using internal::ExchangeRelease;
using internal::Framing;
using internal::head_fields;
using internal::PendingUpgrade;
using internal::read_body_some;
using internal::read_head;
using internal::Source;
using internal::tunnel;
using internal::UpstreamExchange;
using internal::write_piece;
using internal::write_text;

namespace {

// A message the parser refused, its head or its body's framing (rather than a stream that failed
// or ended early).
bool is_refused_by_parser(const error_code& error) {
    return error.category() == bhttp::make_error_code(bhttp::error::header_limit).category() &&
           error != bhttp::error::partial_message && error != bhttp::error::end_of_stream &&
           error != bhttp::error::short_read;
}

// A failed exchange as the session reports it: an engine error as it is, anything else as the
// engine error it caused.
GatewayError as_http_connection(GatewayError error) {
    if (error.kind() == GatewayError::Kind::HttpConnection) {
        return error;
    }
    return GatewayError::http_connection(error.message());
}

// The wait for a forwarded request's response head: whether a head (or the driver's failure to
// get one) arrived, and what it was.
struct HeadOutcome {
    bool arrived = false;
    Result result;
};

// Ends the race of a request body and its response head: the head's outcome decides at once and
// stops the body; a body that fails stops the wait; a body that is complete lets the wait go on.
struct StopTheOtherWhenDecided {
    asio::cancellation_type_t operator()(const std::exception_ptr&, const HeadOutcome&) const {
        return asio::cancellation_type::terminal;
    }
    asio::cancellation_type_t operator()(const std::exception_ptr& failure,
                                         const Result& pumped) const {
        return failure || !pumped ? asio::cancellation_type::terminal
                                  : asio::cancellation_type::none;
    }
};

// What became of one request.
enum class Outcome { KeepOpen, Close, Upgrade };

class Session {
  public:
    Session(std::shared_ptr<const gateway::GatewayInner> inner, streams::BufferedIngress& ingress,
            std::shared_ptr<activity::HttpActivity> activity, ProtocolTasks tasks)
        : inner_(std::move(inner)),
          ingress_(ingress),
          activity_(std::move(activity)),
          tasks_(std::move(tasks)),
          raw_socket_(ingress.stream),
          tracked_socket_(raw_socket_, activity_),
          client_source_{tracked_socket_, ingress.buffer, inner_->config.http_header_bytes},
          limit_(ingress.stream.get_executor()) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (upgrade_) {
            upgrade_->fail("connection closed before the upgrade");
        }
    }

    asio::awaitable<Result> run() {
        for (;;) {
            bhttp::request_parser<bhttp::buffer_body> parser;
            apply_limits(parser, config().http_header_bytes);
            bool nothing = false;
            bool timed_out = false;
            error_code error;
            {
                const auto guard = limit_.arm(Deadline::after(config().handshake_timeout),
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
            if (error && is_refused_by_parser(error)) {
                // The parser could not frame the request, so nothing after it can be read as
                // the next one: say why, then close.
                const bool too_large = error == bhttp::error::header_limit;
                co_await write_text(tracked_socket_,
                                    error_response(too_large ? 431 : 400,
                                                   too_large ? "request header too large\n"
                                                             : "invalid proxy request\n",
                                                   true));
                co_return std::unexpected(GatewayError::http_connection(error.message()));
            }
            if (error) {
                co_return std::unexpected(GatewayError::http_connection(error.message()));
            }
            if (!transfer_coding_is_framable(parser.get().base(), parser.get().version())) {
                // Beast reads a body of another coding as no body at all, and HTTP/1.0 has no
                // transfer coding: either way the body's bytes would be parsed as the next
                // request.
                count_request();
                co_await write_text(tracked_socket_,
                                    error_response(400, "invalid proxy request\n", true));
                co_return Result{};
            }
            const std::size_t count = count_request();
            if (count > config().max_requests_per_connection) {
                co_await write_text(tracked_socket_,
                                    error_response(429, "request limit exceeded\n", true));
                co_return Result{};
            }
            // The answer to the last request the limit allows says that the connection ends, so
            // that the client takes a new one for what it has still to ask instead of meeting
            // the refusal.
            const bool last_allowed = count == config().max_requests_per_connection;
            // A proxy does not honour an HTTP/1.0 client's keep-alive, and its answers do not
            // carry one: the client takes each answer to end the connection, and so it does.
            const bool persists_after = parser.keep_alive() && parser.get().version() >= 11;
            // Not a conditional expression: g++ 12 miscompiles co_await inside ?:.
            std::expected<Outcome, GatewayError> outcome = Outcome::KeepOpen;
            if (parser.get().method() == bhttp::verb::connect) {
                outcome = co_await handle_connect(parser);
            } else {
                outcome = co_await forward(parser, last_allowed);
            }
            if (!outcome) {
                if (fatal_) {
                    co_return std::unexpected(std::move(outcome.error()));
                }
                const ErrorReply reply = response_for_error(outcome.error());
                if (auto sent = co_await write_text(
                        tracked_socket_, error_response(reply.status, reply.text, last_allowed));
                    !sent) {
                    co_return std::unexpected(
                        GatewayError::http_connection(sent.error().message()));
                }
                // Body bytes the request carried are never read as the next request.
                if (!parser.is_done() || !persists_after) {
                    co_return Result{};
                }
            } else if (*outcome == Outcome::Upgrade) {
                co_return co_await hand_over_connection();
            } else if (*outcome == Outcome::Close || !persists_after) {
                co_return Result{};
            }
            // A client that sent more after the last allowed request, before it read that the
            // connection ends, still hears why it is not served; otherwise the connection ends.
            if (last_allowed && client_source_.buffer.size() == 0) {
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
        upgrade_ = std::make_shared<PendingUpgrade>();
        activity_->arm();
        tasks_.spawn(tunnel(std::move(*upstream), activity_, config().relay_idle_timeout, upgrade_,
                            config().relay_byte_limit));
        co_return Outcome::Upgrade;
    }

    // The 200 of a CONNECT, then the raw connection goes to the tunnel and the server side of
    // the session ends.
    asio::awaitable<Result> hand_over_connection() {
        if (auto sent = co_await write_text(tracked_socket_, "HTTP/1.1 200 OK\r\n\r\n"); !sent) {
            upgrade_->fail(sent.error().message());
            upgrade_.reset();
            co_return std::unexpected(GatewayError::http_connection(sent.error().message()));
        }
        upgrade_->complete(std::make_shared<streams::BufferedIngress>(std::move(ingress_)));
        upgrade_.reset();
        co_return Result{};
    }

    asio::awaitable<std::expected<Outcome, GatewayError>> forward(
        bhttp::request_parser<bhttp::buffer_body>& parser, bool last_allowed) {
        auto& request = parser.get();
        const std::string target(view(request.target()));
        auto authority = ordinary_authority(target);
        if (!authority) {
            co_return std::unexpected(std::move(authority.error()));
        }
        if (auto host = validate_host_header(request.base(), *authority); !host) {
            co_return std::unexpected(std::move(host.error()));
        }
        auto upstream = co_await connect::connect_upstream(inner_, *authority);
        if (!upstream) {
            co_return std::unexpected(std::move(upstream.error()));
        }
        relay::TransferBudget budget(config().relay_byte_limit);
        // Cleaned in place: from here on only the parser's own state (its framing, its
        // keep-alive) and fields the rules keep (Expect) are read from the request.
        Fields& headers = request.base();
        if (auto sanitized = sanitize_request_headers(headers, *authority); !sanitized) {
            co_return std::unexpected(std::move(sanitized.error()));
        }
        // After the clean-up: the framing is the parser's, and no field that Connection names
        // may take the length away from the body that follows.
        send_content_length_once(headers, parser.content_length());
        const auto origin = origin_form(target);
        if (!origin) {
            co_return std::unexpected(GatewayError::invalid_http_request(
                "request target cannot be converted to origin form"));
        }

        const auto executor = co_await asio::this_coro::executor;
        auto exchange = std::allocate_shared<UpstreamExchange>(
            recycling::Allocator<UpstreamExchange>(), executor, std::move(*upstream), activity_,
            config().http_header_bytes);
        const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
        const bool length_known = parser.content_length().has_value();
        exchange->request_head =
            fmt::format("{} {} HTTP/{}.{}\r\n", view(request.method_string()), *origin,
                        request.version() / 10, request.version() % 10);
        exchange->request_head += head_fields(headers);
        if (has_body && !length_known) {
            exchange->request_head += "transfer-encoding: chunked\r\n";
        }
        exchange->request_head += "\r\n";
        exchange->request_has_body = has_body;
        exchange->request_framing = length_known ? Framing::Length : Framing::Chunked;
        exchange->head_request = request.method() == bhttp::verb::head;
        tasks_.spawn(drive_upstream(exchange));
        const ExchangeRelease release(exchange);
        activity_->arm();

        // The response-head limit runs from the hand-over of the request, however far its body
        // has got by then.
        if (has_body) {
            if (auto continued = co_await continue_if_expected(parser); !continued) {
                co_return std::unexpected(std::move(continued.error()));
            }
        }
        bool header_timed_out = false;
        HeadOutcome head;
        Result pumped;
        {
            // Expiry also ends a read of the client's body still pending: the body may stall.
            const auto guard =
                limit_.arm(Deadline::after(config().response_header_timeout), [this, &exchange] {
                    exchange->release();
                    raw_socket_.cancel();
                });
            if (has_body) {
                // The body goes up while the head is awaited: a final head that arrives first (an
                // early 413 or 401, say) wins and stops the body; a body that fails first ends
                // the wait.
                auto [order, pump_failure, pump_result, head_failure, head_result] =
                    co_await asio::experimental::make_parallel_group(
                        asio::co_spawn(executor,
                                       send_request_body(parser, has_body, *exchange, budget),
                                       asio::deferred),
                        asio::co_spawn(executor, wait_for_head(*exchange), asio::deferred))
                        .async_wait(StopTheOtherWhenDecided(), asio::use_awaitable);
                static_cast<void>(order);
                // A body stopped by the head's arrival may end by the exception a cancelled
                // coroutine meets at its next wait; once the head is here that decides nothing.
                head = std::move(head_result);
                pumped = std::move(pump_result);
                if (head_failure || (pump_failure && !head.arrived)) {
                    co_return std::unexpected(
                        GatewayError::protocol_task("request exchange failed"));
                }
            } else {
                // Nothing to send alongside: the head alone is awaited, without the two tasks
                // and the group a race would cost.
                head = co_await wait_for_head(*exchange);
            }
            header_timed_out = guard.fired();
        }
        if (header_timed_out) {
            co_return std::unexpected(
                GatewayError::response_header_timed_out(authority->host, authority->port));
        }
        if (!head.arrived && !pumped) {
            co_return std::unexpected(std::move(pumped.error()));
        }
        if (!head.result) {
            co_return std::unexpected(std::move(head.result.error()));
        }
        // A head that came before the whole body leaves the rest unread: the connection cannot
        // carry another request, and the client is told so.
        const bool body_unread = has_body && !parser.is_done();
        auto& head_in = exchange->response_head;
        if (auto cleaned = remove_response_hop_by_hop_headers(head_in); !cleaned) {
            co_return std::unexpected(std::move(cleaned.error()));
        }
        const unsigned status = head_in.result_int();
        if (status / 100 == 1 || status == 204) {
            // Such a response never has a body: a length passed on would make the client read
            // the next response's first bytes as this one's body.
            head_in.erase(bhttp::field::content_length);
        } else {
            send_content_length_once(head_in, exchange->response->content_length());
        }
        const bool no_body = request.method() == bhttp::verb::head || status / 100 == 1 ||
                             status == 204 || status == 304;
        Framing framing = Framing::None;
        if (!no_body) {
            if (exchange->response->content_length()) {
                framing = Framing::Length;
            } else if (request.version() >= 11) {
                framing = Framing::Chunked;
            } else {
                framing = Framing::UntilClose;
            }
        }
        std::string reply = fmt::format("HTTP/1.{} {} {}\r\n", request.version() >= 11 ? 1 : 0,
                                        status, view(head_in.reason()));
        reply += head_fields(head_in);
        if (framing == Framing::Chunked) {
            reply += "transfer-encoding: chunked\r\n";
        }
        if (body_unread || last_allowed) {
            reply += "connection: close\r\n";
        }
        reply += "\r\n";
        if (auto sent = co_await send_response(*exchange, framing, budget, reply); !sent) {
            co_return std::unexpected(as_http_connection(std::move(sent.error())));
        }
        fatal_ = false;
        co_return framing == Framing::UntilClose || status == 101 || body_unread
            ? Outcome::Close
            : Outcome::KeepOpen;
    }

    // The request body, read from the client under the idle period and the exchange's budget
    // and handed to the driver piece by piece.
    asio::awaitable<Result> send_request_body(bhttp::request_parser<bhttp::buffer_body>& parser,
                                              bool has_body, UpstreamExchange& exchange,
                                              relay::TransferBudget& budget) {
        if (!has_body) {
            co_return Result{};
        }
        const auto executor = co_await asio::this_coro::executor;
        detail::IdleGuard idle(executor, config().relay_idle_timeout,
                               [this] { raw_socket_.cancel(); });
        for (;;) {
            const asio::mutable_buffer chunk = exchange.request_buffers.take();
            idle.begin_wait();
            const streams::IoResult piece = co_await read_body_some(client_source_, parser, chunk);
            idle.end_wait();
            if (idle.fired()) {
                co_return std::unexpected(
                    GatewayError::http_connection(GatewayError::relay_timed_out().message()));
            }
            if (piece.first) {
                // The client's own framing (a chunk-size line or trailer section over the
                // limit, say) is its request's fault, not the origin's.
                co_return std::unexpected(
                    is_refused_by_parser(piece.first)
                        ? GatewayError::invalid_http_request(piece.first.message())
                        : GatewayError::http_connection(piece.first.message()));
            }
            if (auto counted = budget.add(piece.second); !counted) {
                co_return std::unexpected(GatewayError::http_connection(counted.error().message()));
            }
            auto [refused] = co_await exchange.request_body.async_send(
                error_code(), asio::const_buffer(chunk.data(), piece.second), kAwaitTuple);
            // A driver that stops taking the body has failed; its error is the exchange's.
            if (refused || piece.second == 0) {
                co_return Result{};
            }
        }
    }

    // The client asked to hear before it sends its body: the gateway answers itself once it is
    // about to read the body, before that read and the head's wait begin.
    asio::awaitable<Result> continue_if_expected(
        bhttp::request_parser<bhttp::buffer_body>& parser) {
        const auto expect = parser.get().find(bhttp::field::expect);
        if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
            if (auto sent = co_await write_text(tracked_socket_, "HTTP/1.1 100 Continue\r\n\r\n");
                !sent) {
                co_return std::unexpected(GatewayError::http_connection(sent.error().message()));
            }
        }
        co_return Result{};
    }

    asio::awaitable<HeadOutcome> wait_for_head(UpstreamExchange& exchange) {
        // Cancelled or not, what the exchange holds then decides.
        co_await exchange.head_ready.wait_for(
            [&exchange] { return exchange.head_result || exchange.released; });
        if (exchange.head_result) {
            co_return HeadOutcome{true, *exchange.head_result};
        }
        co_return HeadOutcome{
            false, std::unexpected(GatewayError::http_connection("upstream exchange abandoned"))};
    }

    // The response head, then its body as the driver hands it over, under the idle period and
    // the budget. A first piece already at hand goes out in the same write as the head. Once
    // the reply has begun (`fatal_`), a failure ends the connection; before, it is answered.
    asio::awaitable<Result> send_response(UpstreamExchange& exchange, Framing framing,
                                          relay::TransferBudget& budget, const std::string& head) {
        std::string& scratch = scratch_;
        scratch = head;
        if (framing == Framing::None) {
            fatal_ = true;
            co_return co_await write_text(tracked_socket_, scratch);
        }
        const auto executor = co_await asio::this_coro::executor;
        detail::IdleGuard idle(executor, config().relay_idle_timeout,
                               [&exchange] { exchange.response_body.cancel(); });
        bool head_pending = true;
        for (;;) {
            error_code error;
            asio::const_buffer piece;
            const bool at_hand =
                head_pending &&
                exchange.response_body.try_receive([&](error_code failure, asio::const_buffer got) {
                    error = failure;
                    piece = got;
                });
            if (!at_hand) {
                if (head_pending) {
                    head_pending = false;
                    fatal_ = true;
                    if (auto sent = co_await write_text(tracked_socket_, scratch); !sent) {
                        co_return sent;
                    }
                }
                idle.begin_wait();
                std::tie(error, piece) = co_await exchange.response_body.async_receive(kAwaitTuple);
                idle.end_wait();
            }
            if (idle.fired()) {
                co_return std::unexpected(GatewayError::relay_timed_out());
            }
            if (error) {
                co_return std::unexpected(GatewayError::http_connection(error.message()));
            }
            if (piece.size() > 0) {
                if (auto counted = budget.add(piece.size()); !counted) {
                    co_return std::unexpected(std::move(counted.error()));
                }
            }
            const std::string_view text(static_cast<const char*>(piece.data()), piece.size());
            if (head_pending) {
                head_pending = false;
                fatal_ = true;
                append_piece(scratch, framing, text);
                if (auto sent = co_await write_text(tracked_socket_, scratch); !sent) {
                    co_return sent;
                }
            } else if (auto sent = co_await write_piece(tracked_socket_, framing, text, scratch);
                       !sent) {
                co_return sent;
            }
            if (piece.size() == 0) {
                co_return Result{};
            }
        }
    }

    std::shared_ptr<const gateway::GatewayInner> inner_;
    streams::BufferedIngress& ingress_;
    std::shared_ptr<activity::HttpActivity> activity_;
    ProtocolTasks tasks_;
    streams::IngressSocketStream raw_socket_;
    relay::TrackedStream tracked_socket_;
    Source client_source_;
    std::size_t request_count_ = 0;
    std::shared_ptr<PendingUpgrade> upgrade_;
    bool fatal_ = false;
    // The limit of each request head's read, then of each response head's wait: one at a time.
    detail::ReusableLimit limit_;
    // Reused for every request: the framed bytes of writes.
    std::string scratch_;
};

// The server connection to its end, then the tasks; an engine error beats the tasks' results.
asio::awaitable<Result> connection_branch(Session& session, ProtocolTasks tasks) {
    const Result served = co_await session.run();
    TaskResult finished = co_await tasks.finish();
    if (!served) {
        co_return served;
    }
    co_return finished;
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
    auto tasks = ProtocolTasks::create(executor);
    const detail::Duration idle = inner->config.relay_idle_timeout;
    Session session(std::move(inner), ingress, activity, tasks);
    // The connection and the watchdog race; whichever ends first decides. A connection branch
    // that loses is cancelled, and a finish it was in aborts the tasks it had taken.
    auto [order, connection_failure, connection_result, idle_failure] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, connection_branch(session, tasks), asio::deferred),
            asio::co_spawn(executor, idle_branch(*activity, idle), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Nothing is left after a finish; whatever else ended the race leaves no task behind.
    tasks.abort();
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        // The host cancelled the serving: neither branch decides.
        co_return std::unexpected(GatewayError::io(halvern_sys::IoError::from_os(ECANCELED)));
    }
    if (order[0] == 1) {
        co_return std::unexpected(GatewayError::relay_timed_out());
    }
    if (connection_failure) {
        co_return std::unexpected(GatewayError::protocol_task("connection task failed"));
    }
    co_return connection_result;
}

}  // namespace halvern_network_proxy::http
