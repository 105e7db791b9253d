// The message plumbing of the HTTP/1 proxy session: what is not a template.
#include "http_message.hpp"

#include <fmt/format.h>

#include <iterator>

namespace halvern_network_proxy::http::internal {

asio::awaitable<streams::IoResult> fill(Source& source) {
    // Every caller fills only when the parser has taken all it can of the buffer.
    if (source.buffer.size() >= source.held_limit) {
        co_return streams::IoResult{bhttp::error::header_limit, 0};
    }
    auto space = source.buffer.prepare(kBodyChunkBytes);
    auto result = co_await source.stream.read_some(space);
    source.buffer.commit(result.first ? 0 : result.second);
    co_return result;
}

// The writing itself, without a frame of its own: replies go out through here.
asio::awaitable<Result> write_text(streams::ByteStream& stream, std::string_view text) {
    return streams::write_all(stream, asio::buffer(text.data(), text.size()));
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

void append_piece(std::string& out, Framing framing, std::string_view piece) {
    if (framing != Framing::Chunked) {
        out += piece;
        return;
    }
    if (piece.empty()) {
        out += "0\r\n\r\n";
        return;
    }
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", piece.size());
    out += piece;
    out += "\r\n";
}

asio::awaitable<Result> write_piece(streams::ByteStream& sink, Framing framing,
                                    std::string_view piece, std::string& scratch) {
    if (framing != Framing::Chunked) {
        co_return co_await write_text(sink, piece);
    }
    scratch.clear();
    append_piece(scratch, framing, piece);
    co_return co_await write_text(sink, scratch);
}

}  // namespace halvern_network_proxy::http::internal
