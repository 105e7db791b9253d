#pragma once

// A bounded in-memory duplex pipe for the gateway runtime: the client end is joined to a
// loopback TCP connection, the gateway end is served by the gateway. Both ends live on one
// io_context, so no lock is taken. Kept in memory (not a socket pair) so that the gateway's
// key, written into the pipe first, never passes through a kernel socket.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace halvern_macos::network::duplex {

namespace asio = boost::asio;
using boost::system::error_code;

// The error and the byte count of one read or write. A read of 0 bytes without an error is
// the end of the stream.
using IoResult = std::pair<error_code, std::size_t>;

// Where a started read or write reports: the error and the byte count of an IoResult.
using Completion = std::move_only_function<void(error_code, std::size_t)>;

struct PipeState;

class DuplexPipeEnd {
  public:
    DuplexPipeEnd(DuplexPipeEnd&& other) noexcept;
    DuplexPipeEnd& operator=(DuplexPipeEnd&& other) noexcept;
    DuplexPipeEnd(const DuplexPipeEnd&) = delete;
    DuplexPipeEnd& operator=(const DuplexPipeEnd&) = delete;
    // Closes the end: the peer reads what is buffered, then the end of the stream.
    ~DuplexPipeEnd();

    // Waits until at least one byte or the end of the stream can be delivered. Cancelling the
    // wait (terminal or partial cancellation of the awaiting operation) returns
    // operation_aborted with nothing consumed.
    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer);
    // Waits until there is room, then takes as many bytes as fit. A peer that closed its end
    // makes the write fail with broken_pipe; cancelling the wait returns operation_aborted.
    asio::awaitable<IoResult> write_some(asio::const_buffer buffer);
    // The same operations for callers that are not coroutines. `done` runs exactly once, from
    // a handler of its own posted to the pipe's executor, never from within a call on the
    // pipe; at most one read and one write of an end are pending at a time (another one meanwhile
    // gets in_progress). Cancelling ends
    // the pending operation with operation_aborted and nothing moved; with none pending it
    // does nothing.
    void start_read(asio::mutable_buffer buffer, Completion done);
    void start_write(asio::const_buffer buffer, Completion done);
    void cancel_read();
    void cancel_write();
    // Half-close: the peer reads the end of the stream once it has read what is buffered. Our
    // own later writes fail; reading goes on.
    error_code shutdown_send();
    // Ends both directions of this end at once.
    void close();

    asio::any_io_executor get_executor() const;

  private:
    friend std::pair<DuplexPipeEnd, DuplexPipeEnd> make_duplex_pipe(
        const asio::any_io_executor& executor, std::size_t capacity_per_direction);
    DuplexPipeEnd(std::shared_ptr<PipeState> state, int side)
        : state_(std::move(state)), side_(side) {}

    std::shared_ptr<PipeState> state_;
    int side_ = 0;
};

// Two joined ends; each direction buffers at most `capacity_per_direction` bytes.
std::pair<DuplexPipeEnd, DuplexPipeEnd> make_duplex_pipe(const asio::any_io_executor& executor,
                                                         std::size_t capacity_per_direction);

// Reads until `buffer` is full; an end of stream first is an eof error.
asio::awaitable<error_code> read_exact(DuplexPipeEnd& end, asio::mutable_buffer buffer);
// Writes every byte; a write that accepts nothing is a broken_pipe error.
asio::awaitable<error_code> write_all(DuplexPipeEnd& end, asio::const_buffer buffer);

}  // namespace halvern_macos::network::duplex
