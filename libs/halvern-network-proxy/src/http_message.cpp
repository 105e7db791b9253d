// The message plumbing of the HTTP/1 proxy session: what is not a template.
#include "http_message.hpp"

#include <fmt/format.h>

namespace halvern_network_proxy::http::internal {

asio::awaitable<streams::IoResult> fill(Source& source) {
    auto space = source.buffer.prepare(kBodyChunkBytes);
    auto result = co_await source.stream.read_some(space);
    source.buffer.commit(result.first ? 0 : result.second);
    co_return result;
}

asio::awaitable<Result> write_text(streams::ByteStream& stream, std::string_view text) {
    co_return co_await streams::write_all(stream, asio::buffer(text.data(), text.size()));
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

asio::awaitable<Result> write_piece(streams::ByteStream& sink, Framing framing,
                                    std::string_view piece) {
    if (framing != Framing::Chunked) {
        co_return co_await write_text(sink, piece);
    }
    if (piece.empty()) {
        co_return co_await write_text(sink, "0\r\n\r\n");
    }
    if (auto sent = co_await write_text(sink, fmt::format("{:x}\r\n", piece.size())); !sent) {
        co_return sent;
    }
    if (auto sent = co_await write_text(sink, piece); !sent) {
        co_return sent;
    }
    co_return co_await write_text(sink, "\r\n");
}

}  // namespace halvern_network_proxy::http::internal
