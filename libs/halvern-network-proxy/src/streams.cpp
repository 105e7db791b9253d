#include "streams.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <cstring>

namespace halvern_network_proxy::streams {

using detail::kAwaitTuple;

std::expected<std::pair<IngressSocket, IngressSocket>, IoError> make_ingress_pair(
    asio::io_context& context) {
    int fds[2];
    // Asio's connect_pair would leave both ends inheritable by launched commands.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    IngressSocket first(context, asio::local::stream_protocol(), fds[0]);
    IngressSocket second(context, asio::local::stream_protocol(), fds[1]);
    return std::pair<IngressSocket, IngressSocket>(std::move(first), std::move(second));
}

asio::awaitable<IoResult> IngressByteStream::read_some(asio::mutable_buffer buffer) {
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

template class SocketByteStream<tcp::socket>;
template class SocketByteStream<IngressSocket>;

asio::awaitable<std::expected<void, IoError>> read_exact(ByteStream& stream, std::uint8_t* out,
                                                         std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        auto [error, count] = co_await stream.read_some(asio::buffer(out + done, size - done));
        if (error) {
            co_return std::unexpected(detail::to_io_error(error));
        }
        if (count == 0) {
            co_return std::unexpected(
                IoError::with_kind(IoError::Kind::UnexpectedEof, "early eof"));
        }
        done += count;
    }
    co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> write_all(ByteStream& stream,
                                                        asio::const_buffer bytes) {
    while (bytes.size() > 0) {
        auto [error, count] = co_await stream.write_some(bytes);
        if (error) {
            co_return std::unexpected(detail::to_io_error(error));
        }
        if (count == 0) {
            co_return std::unexpected(
                IoError::with_kind(IoError::Kind::WriteZero, "failed to write whole buffer"));
        }
        bytes += count;
    }
    co_return std::expected<void, IoError>{};
}

}  // namespace halvern_network_proxy::streams
