#pragma once

// The byte streams a session moves data between, behind one small interface, so that the SOCKS5
// session, the relays and the HTTP tunnels are written once for the ingress stream (with its
// read buffer) and for upstream TCP streams, tracked or not.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <expected>
#include <utility>

#include "asio_support.hpp"
#include "halvern_network_proxy/error.hpp"
#include "host_ingress.hpp"

namespace halvern_network_proxy::streams {

namespace asio = boost::asio;
using detail::error_code;

// The gateway end of an ingress stream, whatever the host made it of.
using IngressSocket = HostIngressStream;
using LocalSocket = asio::local::stream_protocol::socket;
using tcp = asio::ip::tcp;

// A local socket pair, both ends close-on-exec: the host's end (`first`) and the gateway's end
// (`second`). Tests join clients to the gateway through it.
std::expected<std::pair<LocalSocket, IngressSocket>, halvern_sys::IoError> make_ingress_pair(
    asio::io_context& context);

// The ingress stream with the connection's read buffer: bytes read ahead (behind the preamble,
// behind a request head) stay in `buffer` and are delivered before new ones.
struct BufferedIngress {
    static constexpr std::size_t kBufferBytes = 8192;

    explicit BufferedIngress(IngressSocket socket) : stream(std::move(socket)) {}

    IngressSocket stream;
    boost::beast::flat_buffer buffer;
};

using IoResult = std::pair<error_code, std::size_t>;

// What the relays need of a stream. Reads return 0 bytes only at the end of the stream.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) = 0;
    virtual asio::awaitable<IoResult> write_some(asio::const_buffer buffer) = 0;
    virtual error_code shutdown_send() = 0;
    // Ends every pending operation (time limits use this).
    virtual void cancel() = 0;
};

// A socket read and written directly (no read-ahead buffer in front of it).
template <typename Socket>
class SocketByteStream final : public ByteStream {
  public:
    explicit SocketByteStream(Socket& socket) : socket_(socket) {}
    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
    asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
    error_code shutdown_send() override;
    void cancel() override;

  private:
    Socket& socket_;
};

extern template class SocketByteStream<tcp::socket>;
extern template class SocketByteStream<IngressSocket>;
using TcpByteStream = SocketByteStream<tcp::socket>;
using IngressSocketStream = SocketByteStream<IngressSocket>;

class IngressByteStream final : public ByteStream {
  public:
    explicit IngressByteStream(BufferedIngress& ingress)
        : ingress_(ingress), socket_stream_(ingress.stream) {}
    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
    asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
    error_code shutdown_send() override;
    void cancel() override;

  private:
    BufferedIngress& ingress_;
    IngressSocketStream socket_stream_;
};

// A connected upstream TCP stream of the gateway's own making.
class UpstreamStream : public ByteStream {
  public:
    // Offers bytes without waiting for the socket to take them: 0 bytes when it takes none.
    virtual asio::awaitable<IoResult> write_now(asio::const_buffer buffer) = 0;
    // Ends every pending operation and closes the stream; it is never reused.
    virtual void close() = 0;
    // The stream as an Asio socket, for relays that run on Asio's sockets. Only with no
    // operation pending.
    virtual std::expected<tcp::socket, halvern_sys::IoError> into_socket(
        const asio::any_io_executor& executor) = 0;
};

// An upstream stream on Asio's socket, where the kernel offers no io_uring.
class TcpUpstreamStream final : public UpstreamStream {
  public:
    explicit TcpUpstreamStream(tcp::socket socket) : socket_(std::move(socket)), stream_(socket_) {}
    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        return stream_.read_some(buffer);
    }
    asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
        return stream_.write_some(buffer);
    }
    asio::awaitable<IoResult> write_now(asio::const_buffer buffer) override;
    error_code shutdown_send() override { return stream_.shutdown_send(); }
    void cancel() override { stream_.cancel(); }
    void close() override {
        error_code ignored;
        socket_.close(ignored);
    }
    std::expected<tcp::socket, halvern_sys::IoError> into_socket(
        const asio::any_io_executor&) override {
        return std::move(socket_);
    }

  private:
    tcp::socket socket_;
    SocketByteStream<tcp::socket> stream_;
};

// Reads exactly `size` bytes; an end of stream before that is an UnexpectedEof error. Failures
// come back as the gateway's Io errors, as every caller reports them.
asio::awaitable<std::expected<void, GatewayError>> read_exact(ByteStream& stream, std::uint8_t* out,
                                                              std::size_t size);
// Writes all bytes; a write that accepts nothing is a WriteZero error.
asio::awaitable<std::expected<void, GatewayError>> write_all(ByteStream& stream,
                                                             asio::const_buffer bytes);

}  // namespace halvern_network_proxy::streams
