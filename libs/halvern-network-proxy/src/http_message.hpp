#pragma once

// The message plumbing of the HTTP/1 proxy session: Beast parsers fed from a byte stream, and
// the gateway's own heads and body framing written back out. Internal: never included by a
// public header.
#include <algorithm>
#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>

#include "asio_support.hpp"
#include "halvern_network_proxy/error.hpp"
#include "http_rules.hpp"
#include "streams.hpp"

namespace halvern_network_proxy::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using detail::error_code;
using Result = std::expected<void, GatewayError>;

// The session's pieces shared between its files. Not `detail`: a nested `detail` would hide
// the library's own `halvern_network_proxy::detail` from all code in `http`.
namespace internal {

inline constexpr std::size_t kBodyChunkBytes = 16384;

// The gateway's limits on a parser, the same for requests and responses: the configured head
// size (Beast counts it in 32 bits) and no body limit, since bodies count against the
// exchange's transfer budget instead.
template <bool isRequest>
void apply_limits(bhttp::parser<isRequest, bhttp::buffer_body>& parser, std::size_t header_bytes) {
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);
}

// Where a parser's bytes come from: the stream fills the buffer, the parser takes from it.
// `held_limit` bounds what the buffer holds while the parser waits for more: the parser keeps
// a framing line (a chunk size with its extensions), a trailer section or a head whole until
// its end arrives, so without a bound the peer decides how much the gateway holds.
struct Source {
    streams::ByteStream& stream;
    beast::flat_buffer& buffer;
    std::size_t held_limit;
};

// Reads more bytes into the buffer; 0 at the end of the stream. A buffer that already holds
// `held_limit` bytes the parser could not use is refused with `header_limit` instead: no
// line, trailer section or head of the gateway's limit is longer than that.
asio::awaitable<streams::IoResult> fill(Source& source);

// Hands the parser what the buffer holds. Beast keeps no header field of 64 KiB or more,
// whatever head size the settings allow, and throws on one: such a head is refused like one
// over the limit, instead of ending the session without a reply.
template <bool isRequest>
std::size_t put_buffered(bhttp::parser<isRequest, bhttp::buffer_body>& parser,
                         beast::flat_buffer& buffer, error_code& error) {
    try {
        return parser.put(buffer.data(), error);
    } catch (const std::length_error&) {
        error = bhttp::error::header_limit;
        return 0;
    }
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
            const std::size_t used = put_buffered(parser, source.buffer, error);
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
            const std::size_t used = put_buffered(parser, source.buffer, error);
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

asio::awaitable<Result> write_text(streams::ByteStream& stream, std::string_view text);

std::string head_fields(const Fields& fields);

// How a body is framed on the way out.
enum class Framing { None, Length, Chunked, UntilClose };

// Appends one piece of a body in its framing to `out`; the empty piece ends the body.
void append_piece(std::string& out, Framing framing, std::string_view piece);

// Writes one piece of a body in its framing, in one write: a chunk's size line, data and line
// end go out together. `scratch` is the caller's reused buffer for the framed bytes.
asio::awaitable<Result> write_piece(streams::ByteStream& sink, Framing framing,
                                    std::string_view piece, std::string& scratch);

// Body pieces cross between the session and an upstream driver through a fixed buffer of the
// sender's: two of them in turn, so the sender fills one while the receiver writes the other,
// and no piece is copied into an allocation of its own.
struct PieceBuffers {
    std::array<std::array<char, kBodyChunkBytes>, 2> bytes;
    std::size_t next = 0;
    asio::mutable_buffer take() {
        auto& buffer = bytes[next];
        next = 1 - next;
        return asio::buffer(buffer);
    }
};

}  // namespace internal

}  // namespace halvern_network_proxy::http
