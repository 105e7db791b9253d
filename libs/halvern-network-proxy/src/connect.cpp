/*
 * Turns an authority into a connected TCP stream, with the policy consulted at each stage.
 * connect_upstream judges the host, obtains addresses from the literal or the resolver, checks the
 * list and has the policy make a target of it. connect_authorized then walks that target's
 * addresses, and attempt() opens a socket for one of them and connects it through the thread's
 * ring or through Asio. A policy refusal ends the whole request, while a failed attempt only moves
 * on to the next address. connect() runs the same path and unwraps the stream into an Asio socket.
 */
#include "connect.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "halvern_sys/unique_fd.hpp"
#include "uring.hpp"

namespace halvern_network_proxy::connect {

namespace {

using detail::Deadline;
using detail::Duration;
using detail::error_code;
using detail::kAwaitTuple;
using resolver::ResolveResult;

// The resolver's answer, or none when the limit passed first (the lookup is then abandoned).
asio::awaitable<std::optional<ResolveResult>> resolve_within(resolver::NetworkResolver& resolver,
                                                             const std::string& host,
                                                             std::uint16_t port,
                                                             resolver::NameJudge may_ask,
                                                             Duration limit) {
    asio::io_context* context = co_await detail::current_io_context();
    asio::steady_timer wake(*context);
    // The timer doubles as the wake-up signal: it either expires at the limit or is cancelled by
    // the callback when the answer arrives.
    detail::expire_after(wake, limit);
    // The callback holds its own reference to this slot, so the slot does not depend on the
    // coroutine's frame.
    auto answer = std::make_shared<std::optional<ResolveResult>>();
    // Declared after the timer, so the lookup is abandoned before the timer goes away.
    auto lookup = resolver.resolve(*context, host, port, std::move(may_ask),
                                   [answer, &wake](ResolveResult result) {
                                       *answer = std::move(result);
                                       wake.cancel();
                                   });
    // How the wait ended is not looked at. The slot alone tells the cases apart: empty means the
    // limit passed, and a filled one may still hold the resolver's error.
    co_await wake.async_wait(kAwaitTuple);
    lookup.reset();
    co_return std::move(*answer);
}

// A timeout is kept apart from other errors because connect_authorized reports it as a different
// GatewayError.
struct AttemptFailure {
    bool timed_out = false;
    halvern_sys::IoError error = halvern_sys::IoError::from_os(0);
};

using Stream = std::unique_ptr<streams::UpstreamStream>;

// Through the thread's ring: the connect is one more entry of its next submission.
asio::awaitable<std::expected<Stream, AttemptFailure>> attempt_on_ring(uring::Ring& ring,
                                                                       halvern_sys::UniqueFd fd,
                                                                       bool v4,
                                                                       const SocketAddress& address,
                                                                       Duration limit) {
    const auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_unique<uring::Socket>(ring, std::move(fd), v4);
    sockaddr_storage storage;
    const unsigned length = to_sockaddr(address, storage);
    error_code error;
    bool timed_out = false;
    {
        // The inner scope ends the guard before the socket is moved out below, since the guard's
        // callback refers to this local variable. fired() has to be read while the guard still
        // exists.
        detail::LimitGuard guard(executor, Deadline::after(limit), [&socket] { socket->cancel(); });
        error = co_await socket->connect(storage, length);
        timed_out = guard.fired();
    }
    // Tested before the error, because a cancelled connect also ends with one and would otherwise
    // be reported as an ordinary failure.
    if (timed_out) {
        co_return std::unexpected(AttemptFailure{true, halvern_sys::IoError::from_os(ETIMEDOUT)});
    }
    if (error) {
        co_return std::unexpected(AttemptFailure{false, detail::to_io_error(error)});
    }
    co_return std::move(socket);
}

asio::awaitable<std::expected<Stream, AttemptFailure>> attempt_on_asio(halvern_sys::UniqueFd fd,
                                                                       bool v4,
                                                                       const SocketAddress& address,
                                                                       Duration limit) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    error_code error;
    // The descriptor still belongs to fd here, so the error return closes it. Releasing it before
    // this succeeds would leak it on failure, and not releasing it afterwards would leave two
    // owners closing the same descriptor.
    socket.assign(v4 ? tcp::v4() : tcp::v6(), fd.get(), error);
    if (error) {
        co_return std::unexpected(AttemptFailure{false, detail::to_io_error(error)});
    }
    fd.release();  // the socket owns it now
    tcp::endpoint endpoint;
    sockaddr_storage storage;
    const unsigned length = to_sockaddr(address, storage);
    // The kernel form is copied in whole, so an IPv6 scope survives, and resize() then sets how
    // many bytes of it count: 16 for IPv4, 28 for IPv6.
    std::memcpy(endpoint.data(), &storage, length);
    endpoint.resize(length);

    // Closing the socket makes the pending async_connect complete with an error, which resumes the
    // coroutine; fired() then tells this apart from a failure of the connect itself.
    detail::LimitGuard guard(executor, Deadline::after(limit), [&socket] {
        error_code ignored;
        socket.close(ignored);
    });
    auto [connect_error] = co_await socket.async_connect(endpoint, kAwaitTuple);
    if (guard.fired()) {
        co_return std::unexpected(AttemptFailure{true, halvern_sys::IoError::from_os(ETIMEDOUT)});
    }
    if (connect_error) {
        co_return std::unexpected(AttemptFailure{false, detail::to_io_error(connect_error)});
    }
    // A request head and its body, or a tunnel's small writes, must not wait for the peer's
    // delayed acknowledgement of the previous write.
    error_code ignored;
    // A failure here is ignored: the stream still works without the option, only with more delay.
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::make_unique<streams::TcpUpstreamStream>(std::move(socket));
}

asio::awaitable<std::expected<Stream, AttemptFailure>> attempt(const SocketAddress& address,
                                                               Duration limit) {
    const bool v4 = std::holds_alternative<Ipv4Address>(address.ip());
    // Opened close-on-exec: a command launched later must never inherit an upstream stream.
    halvern_sys::UniqueFd fd(
        ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        co_return std::unexpected(AttemptFailure{false, halvern_sys::IoError::last_os_error()});
    }
    asio::io_context* context = co_await detail::current_io_context();
    // Without a ring for this context the connect goes through Asio. Both ways take over the
    // descriptor and give back the same stream type, so callers need not know which one ran.
    if (uring::Ring* ring = uring::Ring::of(*context)) {
        co_return co_await attempt_on_ring(*ring, std::move(fd), v4, address, limit);
    }
    co_return co_await attempt_on_asio(std::move(fd), v4, address, limit);
}

}  // namespace

// With 10 s left and 3 addresses untried, the whole part is 3 s and the remaining 1 s gives
// 333,333,333 ns, so the share is 3.333333333 s. A count of 0 is treated as 1 to avoid dividing by
// zero, and the cap on the divisor keeps the multiplication below under about 4.3 * 10^18.
Duration attempt_share(Duration remaining, std::size_t untried) {
    const std::uint64_t divisor =
        std::min<std::uint64_t>(untried == 0 ? 1 : untried, 4'294'967'295U);
    // Seconds first, then the remainder in nanoseconds: the remainder is below the divisor, so
    // remainder * 10^9 fits 64 bits and the share is exact at nanosecond resolution.
    const std::uint64_t secs = remaining.secs() / divisor;
    const std::uint64_t rest_nanos =
        (remaining.secs() % divisor) * 1'000'000'000U + remaining.subsec_nanos();
    return Duration::from_secs(secs).saturating_add(Duration::from_nanos(rest_nanos / divisor));
}

asio::awaitable<std::expected<Stream, GatewayError>> connect_upstream(
    std::shared_ptr<const GatewayInner> inner, Authority authority) {
    // Refers into this coroutine's own authority, which therefore must not be moved from until the
    // last call, after the final use of host.
    const std::string& host = authority.host;
    const std::uint16_t port = authority.port;

    // Errors name the host as the client wrote it; the policy judges the literal's own form.
    auto literal = authority.literal();
    if (!literal) {
        co_return std::unexpected(std::move(literal.error()));
    }
    // For "fe80::1%25eth0", where eth0 has index 2, the policy is given "fe80::1%2". A host that
    // is not a literal is judged as it stands.
    const std::string& judged_host = *literal ? (*literal)->judged_host : host;

    auto name_decision = inner->policy->decision_for_domain(judged_host);
    if (!name_decision) {
        co_return std::unexpected(std::move(name_decision.error()));
    }
    if (*name_decision == NameDecision::Deny) {
        co_return std::unexpected(GatewayError::policy_denied(host, port));
    }
    if (*name_decision == NameDecision::External) {
        co_return std::unexpected(GatewayError::externally_enforced(host, port));
    }

    std::vector<SocketAddress> addresses;
    // A literal needs no lookup; its address already carries the port.
    if (*literal) {
        addresses.push_back((*literal)->address);
    } else {
        // Every name the resolver would ask for (its search list makes more of a short name) is
        // judged as the client's own was, so a name the policy denies is never queried.
        auto may_ask = [policy = inner->policy](std::string_view name) {
            // Only a plain Allow lets a name be queried: a policy error and an External decision
            // both count as no here, without ending the request themselves.
            const auto decision = policy->decision_for_domain(name);
            return decision.has_value() && *decision == NameDecision::Allow;
        };
        auto answer = co_await resolve_within(*inner->resolver, host, port, std::move(may_ask),
                                              inner->config.dns_timeout);
        // Two layers are unwrapped: an empty optional means dns_timeout passed, while an answer
        // without a value carries the resolver's own error.
        if (!answer) {
            co_return std::unexpected(GatewayError::dns_timed_out(host));
        }
        if (!*answer) {
            co_return std::unexpected(GatewayError::dns_failed(host, std::move(answer->error())));
        }
        addresses = std::move(**answer);
    }

    // One address with another port refuses the whole answer, so a connection cannot end up on a
    // port the client did not ask for.
    for (const SocketAddress& address : addresses) {
        if (address.port() != port) {
            co_return std::unexpected(GatewayError::resolved_port_mismatch(host, port, address));
        }
    }
    // Too long a list is refused rather than cut short; a list of exactly the maximum passes.
    if (addresses.size() > inner->config.max_resolved_addresses) {
        co_return std::unexpected(
            GatewayError::dns_address_limit_exceeded(host, inner->config.max_resolved_addresses));
    }
    // Without this check an empty list could reach connect_authorized, whose loop would not run
    // and which would report a refused connection instead of an empty answer.
    if (addresses.empty()) {
        co_return std::unexpected(GatewayError::empty_dns_result(host));
    }
    auto target = inner->policy->resolved_target(judged_host, addresses);
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    co_return co_await connect_authorized(std::move(inner), std::move(*target),
                                          std::move(authority));
}

asio::awaitable<std::expected<Stream, GatewayError>> connect_authorized(
    std::shared_ptr<const GatewayInner> inner, AuthorizedTarget target, Authority authority) {
    const std::string& host = authority.host;
    const std::uint16_t port = authority.port;
    // One deadline is fixed before the first attempt, so time spent on an early address is gone
    // for the later ones.
    const Deadline deadline = Deadline::after(inner->config.connect_timeout);
    std::optional<halvern_sys::IoError> last_error;
    bool timed_out = false;

    const std::size_t count = target.addresses.size();
    for (std::size_t i = 0; i < count; ++i) {
        auto decision = inner->policy->authorize_connection(target, target.addresses[i]);
        if (!decision) {
            co_return std::unexpected(std::move(decision.error()));
        }
        // A denied or external address ends the request at once; the addresses after it are not
        // tried.
        if (decision->kind == ConnectionDecision::Kind::Denied) {
            co_return std::unexpected(GatewayError::policy_denied(host, port));
        }
        if (decision->kind == ConnectionDecision::Kind::External) {
            co_return std::unexpected(GatewayError::externally_enforced(host, port));
        }
        const Duration remaining = deadline.remaining();
        // Running out of time here is reported as a timeout even if an earlier address failed with
        // another error.
        if (remaining.is_zero()) {
            co_return std::unexpected(GatewayError::connect_timed_out(host, port));
        }
        // The connection goes to the address the decision carries, which is present only when it
        // is Allowed. With three addresses the time left is divided by 3, then 2, then 1, so what
        // a quick failure leaves unused passes to the later attempts and the last one gets all
        // that remains.
        auto stream = co_await attempt(*decision->address, attempt_share(remaining, count - i));
        if (stream) {
            co_return std::move(*stream);
        }
        if (stream.error().timed_out) {
            timed_out = true;
        } else {
            last_error = std::move(stream.error().error);
        }
    }
    // One timeout outweighs other failures: if the first address times out and the second refuses,
    // the result is a timeout. Otherwise the last error is the one reported.
    if (timed_out) {
        co_return std::unexpected(GatewayError::connect_timed_out(host, port));
    }
    // The fallback text applies only when the target held no addresses and nothing was tried.
    co_return std::unexpected(GatewayError::connect_failed(
        host, port,
        last_error.value_or(halvern_sys::IoError::with_message(
            halvern_sys::IoErrorKind::ConnectionRefused, "no address connected"))));
}

asio::awaitable<std::expected<tcp::socket, GatewayError>> connect(
    std::shared_ptr<const GatewayInner> inner, Authority authority) {
    // Copied rather than referenced, because authority is moved into connect_upstream and the
    // error below still needs the host.
    const std::string host = authority.host;
    const std::uint16_t port = authority.port;
    auto stream = co_await connect_upstream(std::move(inner), std::move(authority));
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()));
    }
    auto socket = (*stream)->into_socket(co_await asio::this_coro::executor);
    if (!socket) {
        co_return std::unexpected(
            GatewayError::connect_failed(host, port, std::move(socket.error())));
    }
    co_return std::move(*socket);
}

}  // namespace halvern_network_proxy::connect
