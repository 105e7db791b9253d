// One accepted connection: the client's TCP stream joined to an in-memory pipe whose far end
// the gateway serves, after the preamble was written into it.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <type_traits>

#include "network/gateway_runtime_thread.hpp"

namespace halvern_macos::network {

namespace {

using boost::system::error_code;
using duplex::DuplexPipeEnd;
using duplex::IoResult;
using halvern_network_proxy::gateway::ConnectionPermits;
using tcp = asio::ip::tcp;

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPipeBytes = 65'536;
// As large as the pipe's ring, so one read takes whatever the other side has produced; chosen
// by measuring tunnel throughput (8 KiB reads cost several times the CPU per byte).
constexpr std::size_t kRelayBufferBytes = 65'536;

enum Activity : std::size_t { kGateway = 0, kGatewayToClient = 1, kClientToGateway = 2 };
// Sets of activities to wait for, one bit per activity.
constexpr unsigned kAny = 0b111;
constexpr unsigned kGatewayOrItsRelay = (1U << kGateway) | (1U << kGatewayToClient);

// What the three activities of one connection share. Held by each of them, so it lives until
// the last has ended, even after the connection task itself was aborted.
struct Connection {
    Connection(tcp::socket socket, DuplexPipeEnd client_end, const asio::any_io_executor& executor)
        : socket(std::move(socket)), client(std::move(client_end)), changed(executor) {
        changed.expires_at(asio::steady_timer::time_point::max());
    }

    void mark_done(std::size_t activity) {
        done[activity] = true;
        changed.cancel();
    }

    tcp::socket socket;
    DuplexPipeEnd client;
    std::array<bool, 3> done{false, false, false};
    std::array<asio::cancellation_signal, 3> abort;
    // A read or write on the client's TCP stream failed (a reset, most often): nothing more can
    // reach the client, so the connection ends at once instead of waiting for the gateway.
    bool client_failed = false;
    // The client's end of stream was read: it sends nothing more.
    bool client_ended = false;
    bool drain_expired = false;
    asio::steady_timer changed;
};

asio::awaitable<IoResult> read_chunk(tcp::socket& socket, asio::mutable_buffer buffer) {
    auto [error, count] = co_await socket.async_read_some(buffer, kAwaitTuple);
    if (error == asio::error::eof) {
        co_return IoResult{error_code(), 0};
    }
    co_return IoResult{error, count};
}

// Not coroutines themselves: each returns the pipe's own operation, so a relayed chunk costs
// no frame of its own here.
asio::awaitable<IoResult> read_chunk(DuplexPipeEnd& end, asio::mutable_buffer buffer) {
    return end.read_some(buffer);
}

asio::awaitable<error_code> write_chunk(tcp::socket& socket, asio::const_buffer buffer) {
    auto [error, count] = co_await asio::async_write(socket, buffer, kAwaitTuple);
    co_return error;
}

asio::awaitable<error_code> write_chunk(DuplexPipeEnd& end, asio::const_buffer buffer) {
    return duplex::write_all(end, buffer);
}

error_code shutdown_writer(tcp::socket& socket) {
    error_code error;
    socket.shutdown(tcp::socket::shutdown_send, error);
    return error;
}

error_code shutdown_writer(DuplexPipeEnd& end) {
    return end.shutdown_send();
}

// Copies one direction until the reader's end of stream, then shuts the writer down. The
// result is discarded by the caller; `connection` is held for as long as this runs.
template <typename Reader, typename Writer>
asio::awaitable<error_code> relay_direction(std::shared_ptr<Connection> connection, Reader& reader,
                                            Writer& writer) {
    constexpr bool reads_client = std::is_same_v<Reader, tcp::socket>;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBufferBytes);
    for (;;) {
        auto [error, count] =
            co_await read_chunk(reader, asio::buffer(buffer.get(), kRelayBufferBytes));
        if (error) {
            connection->client_failed = connection->client_failed || reads_client;
            co_return error;
        }
        if (count == 0) {
            connection->client_ended = connection->client_ended || reads_client;
            co_return shutdown_writer(writer);
        }
        if (auto write_error = co_await write_chunk(writer, asio::buffer(buffer.get(), count))) {
            connection->client_failed = connection->client_failed || !reads_client;
            co_return write_error;
        }
    }
}

asio::awaitable<void> run_session([[maybe_unused]] std::shared_ptr<Connection> keep,
                                  GatewaySession session, NetworkGateway gateway,
                                  DuplexPipeEnd gateway_end) {
    co_await session(std::move(gateway), std::move(gateway_end));
}

template <typename Work>
void start_activity(const std::shared_ptr<Connection>& connection, std::size_t activity,
                    Work work) {
    asio::co_spawn(connection->changed.get_executor(), std::move(work),
                   asio::bind_cancellation_slot(
                       connection->abort[activity].slot(),
                       [connection, activity](auto&&...) { connection->mark_done(activity); }));
}

// Waits until one of the activities has ended, the client's stream failed (nothing more can
// reach it) or the drain's limit passed. An aborted task leaves here by the exception Asio
// raises at the next wait of a cancelled coroutine.
asio::awaitable<void> wait_for_any(Connection& connection, unsigned which) {
    for (;;) {
        if (connection.client_failed) {
            co_return;
        }
        for (std::size_t activity = 0; activity < 3; ++activity) {
            if ((which & (1U << activity)) != 0 && connection.done[activity]) {
                co_return;
            }
        }
        if (connection.drain_expired) {
            co_return;
        }
        auto [error] = co_await connection.changed.async_wait(kAwaitTuple);
        static_cast<void>(error);
    }
}

// Whatever way the task ends, the activities are aborted and the connection is closed.
struct ConnectionRelease {
    ~ConnectionRelease() {
        for (std::size_t activity = 0; activity < 3; ++activity) {
            if (!connection->done[activity]) {
                connection->abort[activity].emit(asio::cancellation_type::terminal);
            }
        }
        error_code ignored;
        connection->socket.close(ignored);
        connection->client.close();
    }
    std::shared_ptr<Connection> connection;
};

// The gateway has ended and its last answer is out, but the client may still be sending (the
// body of a request that the answer refused, before a "connection: close"). Closing a socket
// with unread bytes resets the connection, and a reset can destroy the answer before the client
// reads it; so the sending side is shut down and whatever the client still sends is read and
// dropped until its end, for at most one relay_idle_timeout and relay_byte_limit bytes.
asio::awaitable<void> drop_client_rest(std::shared_ptr<Connection> connection, Duration time_limit,
                                       std::uint64_t byte_limit) {
    if (!connection->done[kClientToGateway]) {
        // It reads from the socket that is read here: it stops first.
        connection->abort[kClientToGateway].emit(asio::cancellation_type::terminal);
        while (!connection->done[kClientToGateway]) {
            auto [error] = co_await connection->changed.async_wait(kAwaitTuple);
            static_cast<void>(error);
        }
    }
    error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);

    asio::steady_timer limit(connection->socket.get_executor());
    const auto deadline = halvern_text::Deadline::after(time_limit);
    limit.expires_at(deadline.is_never() ? asio::steady_timer::time_point::max() : deadline.when());
    limit.async_wait([connection](error_code error) {
        if (!error) {
            error_code cancelled;
            connection->socket.cancel(cancelled);
        }
    });
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBufferBytes);
    std::uint64_t dropped = 0;
    for (;;) {
        auto [error, count] =
            co_await read_chunk(connection->socket, asio::buffer(buffer.get(), kRelayBufferBytes));
        dropped += count;
        if (error || count == 0 || (byte_limit != 0 && dropped > byte_limit)) {
            break;
        }
    }
    limit.cancel();
}

}  // namespace

asio::awaitable<void> serve_private_stream(tcp::socket tcp, NetworkGateway gateway,
                                           GatewayIngressKey key, ConnectionPermits::Permit permit,
                                           Duration relay_idle_timeout,
                                           std::uint64_t relay_byte_limit, GatewaySession session) {
    const auto executor = co_await asio::this_coro::executor;
    auto [client_end, gateway_end] = duplex::make_duplex_pipe(executor, kPipeBytes);

    // The preamble goes in before any byte of the client, so the gateway reads it first:
    // magic and version in one write, then the key. The pipe buffers nothing to flush.
    const auto preamble = key.preamble();
    if (co_await duplex::write_all(client_end, asio::buffer(preamble.data(), 5)) ||
        co_await duplex::write_all(client_end, asio::buffer(preamble.data() + 5, 32))) {
        co_return;
    }

    auto connection = std::make_shared<Connection>(std::move(tcp), std::move(client_end), executor);
    ConnectionRelease release{connection};
    start_activity(connection, kGateway,
                   run_session(connection, session, std::move(gateway), std::move(gateway_end)));
    start_activity(connection, kGatewayToClient,
                   relay_direction(connection, connection->client, connection->socket));
    start_activity(connection, kClientToGateway,
                   relay_direction(connection, connection->socket, connection->client));

    co_await wait_for_any(*connection, kAny);
    if (connection->client_failed) {
        co_return;  // the release closes everything and the permit goes with this frame
    }
    if (!connection->done[kGateway] && !connection->done[kGatewayToClient]) {
        // Only the client's side ended: its answer may still be on the way.
        co_await wait_for_any(*connection, kGatewayOrItsRelay);
        if (connection->client_failed) {
            co_return;
        }
    }
    if (!connection->done[kGateway]) {
        // Only the gateway's side ended, as when the origin of a tunnel stops sending: each
        // direction ends on its own, so the client's goes on until the gateway has ended too,
        // by the tunnel's own end, limit or idle period.
        co_await wait_for_any(*connection, 1U << kGateway);
        if (connection->client_failed) {
            co_return;
        }
    }

    // The final drain: what the gateway already produced still reaches the client, within
    // one relay_idle_timeout in total, however busy the stream is.
    if (!connection->done[kGatewayToClient]) {
        asio::steady_timer limit(executor);
        const auto deadline = halvern_text::Deadline::after(relay_idle_timeout);
        limit.expires_at(deadline.is_never() ? asio::steady_timer::time_point::max()
                                             : deadline.when());
        limit.async_wait([connection](error_code error) {
            if (!error) {
                connection->drain_expired = true;
                connection->changed.cancel();
            }
        });
        co_await wait_for_any(*connection, 1U << kGatewayToClient);
        limit.cancel();
        if (!connection->done[kGatewayToClient] || connection->client_failed) {
            co_return;
        }
    }
    if (!connection->client_ended) {
        co_await drop_client_rest(connection, relay_idle_timeout, relay_byte_limit);
    }
    static_cast<void>(permit);
}

}  // namespace halvern_macos::network
