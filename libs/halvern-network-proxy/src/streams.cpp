/*
 * Carries bytes between a session and its sockets behind the one `ByteStream` interface, and makes
 * the local socket pair whose gateway end is driven through completion callbacks. Reads on the
 * ingress side drain the read-ahead buffer before they reach the socket. End of stream travels
 * upwards as a success with 0 bytes, and the exact-size helpers turn that into an error when more
 * was expected. Single reads and writes may move fewer bytes than asked, so callers that need a
 * whole message go through `read_exact` and `write_all`.
 */
#include "streams.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cerrno>
#include <cstring>

#include "halvern_sys/io.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_network_proxy::streams {

using detail::kAwaitTuple;

namespace {

// Kept apart from the stream object because a pending operation can outlive it: each handler holds
// a reference, so the socket and signals stay valid until the last one has run. There is one
// signal per direction since a cancellation slot holds a single handler, which also means one read
// and one write at a time.
struct LocalSocketState {
    explicit LocalSocketState(LocalSocket socket) : socket(std::move(socket)) {}
    asio::cancellation_signal read_cancel;
    asio::cancellation_signal write_cancel;
    LocalSocket socket;
    bool alive = true;
};

// The completion of one socket operation, dropped once the stream is gone; end of stream and
// cancellation in the form hosts give them.
auto local_socket_completion(std::shared_ptr<LocalSocketState> state,
                             gateway::IngressStream::Completion done) {
    return [state = std::move(state), done = std::move(done)](error_code error,
                                                              std::size_t bytes) mutable {
        if (!state->alive) {
            return;
        }
        // Asio's eof is not an errno value, so it must not reach the plain `error.value()` below;
        // a host reports the end as no error and 0 bytes.
        if (error == asio::error::eof) {
            done(0, 0);
        } else if (error == asio::error::operation_aborted) {
            done(ECANCELED, bytes);
        } else {
            done(error ? error.value() : 0, bytes);
        }
    };
}

// The gateway's side of a local socket pair as a host's ingress stream. The completions share
// a state with the stream, so a stream destroyed with an operation pending drops it safely.
class LocalSocketIngress final : public gateway::IngressStream {
  public:
    explicit LocalSocketIngress(LocalSocket socket)
        : state_(std::make_shared<LocalSocketState>(std::move(socket))) {}
    ~LocalSocketIngress() override {
        // Closing ends pending operations, but their handlers run later from the context; they
        // find `alive` false and return without calling `done`.
        state_->alive = false;
        error_code ignored;
        state_->socket.close(ignored);
    }

    void start_read(std::span<std::uint8_t> into, Completion done) override {
        state_->socket.async_read_some(
            asio::buffer(into.data(), into.size()),
            asio::bind_cancellation_slot(state_->read_cancel.slot(),
                                         local_socket_completion(state_, std::move(done))));
    }
    void start_write(std::span<const std::uint8_t> from, Completion done) override {
        state_->socket.async_write_some(
            asio::buffer(from.data(), from.size()),
            asio::bind_cancellation_slot(state_->write_cancel.slot(),
                                         local_socket_completion(state_, std::move(done))));
    }
    // Emitting reaches just the operation bound to this slot, so a pending write goes on; with no
    // read pending it does nothing.
    void cancel_read() override { state_->read_cancel.emit(asio::cancellation_type::terminal); }
    void cancel_write() override { state_->write_cancel.emit(asio::cancellation_type::terminal); }
    int shutdown_send() override {
        error_code error;
        state_->socket.shutdown(asio::socket_base::shutdown_send, error);
        return error ? error.value() : 0;
    }

  private:
    std::shared_ptr<LocalSocketState> state_;
};

}  // namespace

std::expected<std::pair<LocalSocket, IngressSocket>, halvern_sys::IoError> make_ingress_pair(
    asio::io_context& context) {
    int fds[2];
    // Asio's connect_pair would leave both ends inheritable by launched commands.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        return std::unexpected(halvern_sys::IoError::last_os_error());
    }
    // Both descriptors get an owner before anything can fail, so the early returns below leave
    // neither open.
    halvern_sys::UniqueFd ends[2] = {halvern_sys::UniqueFd(fds[0]), halvern_sys::UniqueFd(fds[1])};
    LocalSocket host(context);
    LocalSocket gateway_end(context);
    error_code error;
    host.assign(asio::local::stream_protocol(), ends[0].get(), error);
    if (error) {
        return std::unexpected(detail::to_io_error(error));
    }
    ends[0].release();  // the socket owns it now
    // If this fails, `host` already owns the first descriptor while `ends[1]` still owns the
    // second, so each is closed once.
    gateway_end.assign(asio::local::stream_protocol(), ends[1].get(), error);
    if (error) {
        return std::unexpected(detail::to_io_error(error));
    }
    ends[1].release();
    return std::pair<LocalSocket, IngressSocket>(
        std::move(host), IngressSocket(context.get_executor(), std::make_unique<LocalSocketIngress>(
                                                                   std::move(gateway_end))));
}

asio::awaitable<IoResult> IngressByteStream::read_some(asio::mutable_buffer buffer) {
    // Buffered bytes are returned alone, without topping up from the socket, which could wait.
    // With 10 bytes buffered and room for 4, this copies 4 and leaves 6 for the next call.
    if (ingress_.buffer.size() > 0) {
        const std::size_t count = asio::buffer_copy(buffer, ingress_.buffer.data());
        ingress_.buffer.consume(count);
        co_return IoResult{error_code(), count};
    }
    co_return co_await socket_stream_.read_some(buffer);
}

asio::awaitable<IoResult> IngressByteStream::write_some(asio::const_buffer buffer) {
    co_return co_await socket_stream_.write_some(buffer);
}

error_code IngressByteStream::shutdown_send() {
    return socket_stream_.shutdown_send();
}

// Bytes already read ahead stay in the buffer, so a later read still delivers them.
void IngressByteStream::cancel() {
    socket_stream_.cancel();
}

template <typename Socket>
asio::awaitable<IoResult> SocketByteStream<Socket>::read_some(asio::mutable_buffer buffer) {
    auto [error, count] = co_await socket_.async_read_some(buffer, kAwaitTuple);
    if (error == asio::error::eof) {
        co_return IoResult{error_code(), 0};
    }
    co_return IoResult{error, count};
}

template <typename Socket>
asio::awaitable<IoResult> SocketByteStream<Socket>::write_some(asio::const_buffer buffer) {
    auto [error, count] = co_await socket_.async_write_some(buffer, kAwaitTuple);
    co_return IoResult{error, count};
}

template <typename Socket>
error_code SocketByteStream<Socket>::shutdown_send() {
    error_code error;
    socket_.shutdown(asio::socket_base::shutdown_send, error);
    return error;
}

template <typename Socket>
void SocketByteStream<Socket>::cancel() {
    error_code ignored;
    socket_.cancel(ignored);
}

asio::awaitable<IoResult> TcpUpstreamStream::write_now(asio::const_buffer buffer) {
    const ssize_t count = halvern_sys::retry_on_interrupt([&] {
        // Goes past Asio straight to the kernel, so it must not overlap a pending `write_some`,
        // whose bytes it could split. MSG_DONTWAIT keeps the call from blocking whatever the
        // socket's mode, and MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        return ::send(socket_.native_handle(), buffer.data(), buffer.size(),
                      MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    // A full send buffer and a broken connection both come out as 0 bytes, so the caller learns
    // which it was from an ordinary write.
    if (count < 0) {
        // The next write meets the same state and reports it.
        co_return IoResult{error_code(), 0};
    }
    co_return IoResult{error_code(), static_cast<std::size_t>(count)};
}

// The template bodies are in this source file and the header declares these instances extern, so
// another socket type needs its own line here to link.
template class SocketByteStream<tcp::socket>;
template class SocketByteStream<IngressSocket>;

asio::awaitable<std::expected<void, GatewayError>> read_exact(ByteStream& stream, std::uint8_t* out,
                                                              std::size_t size) {
    std::size_t done = 0;
    // A size of 0 succeeds without touching the stream. For 4 bytes arriving as 3 and 1, the
    // second read asks for 1 byte at `out + 3`. After a failure, `out` may hold a partial prefix
    // that is already gone from the stream.
    while (done < size) {
        auto [error, count] = co_await stream.read_some(asio::buffer(out + done, size - done));
        if (error) {
            co_return std::unexpected(GatewayError::io(detail::to_io_error(error)));
        }
        if (count == 0) {
            co_return std::unexpected(GatewayError::io(halvern_sys::IoError::with_message(
                halvern_sys::IoErrorKind::UnexpectedEof, "early eof")));
        }
        done += count;
    }
    co_return std::expected<void, GatewayError>{};
}

asio::awaitable<std::expected<void, GatewayError>> write_all(ByteStream& stream,
                                                             asio::const_buffer bytes) {
    while (bytes.size() > 0) {
        auto [error, count] = co_await stream.write_some(bytes);
        if (error) {
            co_return std::unexpected(GatewayError::io(detail::to_io_error(error)));
        }
        // Without this check a stream that accepts nothing would keep the loop running forever.
        if (count == 0) {
            co_return std::unexpected(GatewayError::io(halvern_sys::IoError::with_message(
                halvern_sys::IoErrorKind::WriteZero, "failed to write whole buffer")));
        }
        // Moves the view forward, not the data: after 6 of 10 bytes, the next write offers the
        // last 4. The memory behind it must stay valid until the coroutine ends.
        bytes += count;
    }
    co_return std::expected<void, GatewayError>{};
}

}  // namespace halvern_network_proxy::streams
