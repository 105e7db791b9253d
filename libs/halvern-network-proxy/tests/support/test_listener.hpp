#pragma once

// A host for a gateway, as a sandboxed command meets it: a TCP listener on 127.0.0.1 whose
// every client is joined to a new ingress stream of the gateway, with the preamble written
// first, so that real HTTP and SOCKS5 clients can use the gateway as their proxy. Everything
// runs on the test's own io_context thread, and the results of the connections are discarded,
// as the real host does.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <memory>

#include "entry.hpp"
#include "halvern_sys/io.hpp"
#include "streams.hpp"
#include "threaded.hpp"

namespace halvern_test {

namespace listener_detail {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using HostEnd = asio::local::stream_protocol::socket;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct State {
    State(asio::io_context& context, halvern_network_proxy::NetworkGateway gateway)
        : context(context), acceptor(context), gateway(std::move(gateway)) {}
    asio::io_context& context;
    tcp::acceptor acceptor;
    halvern_network_proxy::NetworkGateway gateway;
};

// One TCP client and the host's end of its ingress stream, kept alive by both relay halves.
struct Joined {
    Joined(tcp::socket client, HostEnd host) : client(std::move(client)), host(std::move(host)) {}
    tcp::socket client;
    HostEnd host;
};

// Copies one direction. The end of the source ends the destination's sending side only, so
// the other direction goes on (half-close); a failure ends both directions. `keep_alive` is
// never read: held in the coroutine frame, it keeps both sockets alive.
template <typename From, typename To>
asio::awaitable<void> copy_until_end([[maybe_unused]] std::shared_ptr<Joined> keep_alive,
                                     From& from, To& to) {
    std::array<char, 16384> buffer;
    boost::system::error_code failure;
    for (;;) {
        auto [read_error, count] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
        if (count > 0) {
            auto [write_error, written] =
                co_await asio::async_write(to, asio::buffer(buffer.data(), count), kTuple);
            if (write_error) {
                failure = write_error;
                break;
            }
        }
        if (read_error) {
            failure = read_error == asio::error::eof ? boost::system::error_code() : read_error;
            break;
        }
    }
    boost::system::error_code ignored;
    if (!failure) {
        to.shutdown(asio::socket_base::shutdown_send, ignored);
    } else {
        from.shutdown(asio::socket_base::shutdown_both, ignored);
        to.shutdown(asio::socket_base::shutdown_both, ignored);
    }
}

inline asio::awaitable<void> join(std::shared_ptr<State> state, tcp::socket client) {
    const auto executor = co_await asio::this_coro::executor;
    auto pair = halvern_network_proxy::streams::make_ingress_pair(state->context);
    if (!pair) {
        co_return;
    }
    auto joined = std::make_shared<Joined>(std::move(client), std::move(pair->first));
    const auto preamble = state->gateway.ingress_key().preamble();
    auto [error, written] =
        co_await asio::async_write(joined->host, asio::buffer(preamble), kTuple);
    if (error) {
        co_return;
    }
    asio::co_spawn(executor,
                   halvern_network_proxy::gateway::serve_connection(state->gateway.inner(),
                                                                    std::move(pair->second)),
                   asio::detached);
    asio::co_spawn(executor, copy_until_end(joined, joined->client, joined->host), asio::detached);
    asio::co_spawn(executor, copy_until_end(joined, joined->host, joined->client), asio::detached);
}

// Accepts with accept4, since Asio's own accept would leave the client socket inheritable by
// the client programs that the tests start.
inline asio::awaitable<void> accept_clients(std::shared_ptr<State> state) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [error] = co_await state->acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
        if (error) {
            co_return;
        }
        const int fd = halvern_sys::retry_on_interrupt([&] {
            return ::accept4(state->acceptor.native_handle(), nullptr, nullptr,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
        });
        if (fd < 0) {
            if (errno == EAGAIN || errno == ECONNABORTED) {
                continue;
            }
            co_return;
        }
        tcp::socket client(state->context, tcp::v4(), fd);
        asio::co_spawn(executor, join(state, std::move(client)), asio::detached);
    }
}

}  // namespace listener_detail

class TestListener {
  public:
    TestListener(ThreadedContext& runtime, halvern_network_proxy::NetworkGateway gateway)
        : runtime_(runtime) {
        runtime_.call([this, &gateway] {
            state_ = std::make_shared<listener_detail::State>(runtime_.context, std::move(gateway));
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::listen(fd, 16);
            state_->acceptor.assign(listener_detail::tcp::v4(), fd);
            port_ = state_->acceptor.local_endpoint().port();
            boost::asio::co_spawn(runtime_.context, listener_detail::accept_clients(state_),
                                  boost::asio::detached);
        });
    }
    ~TestListener() {
        runtime_.call([this] {
            boost::system::error_code ignored;
            state_->acceptor.close(ignored);
        });
    }
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    std::uint16_t port() const { return port_; }
    std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    ThreadedContext& runtime_;
    std::shared_ptr<listener_detail::State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace halvern_test
