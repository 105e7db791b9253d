// The SOCKS5 greeting, method selection and request, read from the input as a client would
// send them; the gateway's replies go nowhere.

#include "socks5.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "streams.hpp"

namespace {

namespace asio = boost::asio;
using halvern_network_proxy::streams::ByteStream;
using halvern_network_proxy::streams::IoResult;

// A client whose bytes are the input, read in pieces of at most `piece` bytes.
class InputStream final : public ByteStream {
  public:
    InputStream(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        const std::size_t count = std::min({buffer.size(), left_, std::size_t{7}});
        std::memcpy(buffer.data(), data_, count);
        data_ += count;
        left_ -= count;
        co_return IoResult{{}, count};
    }
    asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
        co_return IoResult{{}, buffer.size()};
    }
    halvern_network_proxy::detail::error_code shutdown_send() override { return {}; }
    void cancel() override {}

  private:
    const std::uint8_t* data_;
    std::size_t left_;
};

// A named coroutine: g++ 12 gives two coroutine lambdas of one extern "C" function the same
// symbol.
asio::awaitable<void> negotiate(InputStream& client) {
    const auto request = co_await halvern_network_proxy::socks5::negotiate_and_read_request(client);
    if (!request)
        (void)request.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context context;
    InputStream client(data, size);
    asio::co_spawn(context, negotiate(client), asio::detached);
    context.run();
    return 0;
}
