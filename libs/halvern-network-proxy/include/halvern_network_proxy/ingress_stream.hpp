#pragma once

// What a host hands the gateway for one client: the gateway end of an ingress stream, with the
// preamble already written into it from the other end. The interface is callback-based so that
// hosts need none of the gateway's I/O library in their headers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace halvern_network_proxy::gateway {

// One byte stream, used from the host's event-loop thread only. The gateway keeps at most one
// read and one write pending at a time.
class IngressStream {
  public:
    // An error number (0 for none) and the count of bytes moved. A read that ends with 0 bytes
    // and no error is the end of the stream.
    using Completion = std::move_only_function<void(int error_number, std::size_t bytes)>;

    virtual ~IngressStream() = default;

    // Reads at least one byte into `into` (or reaches the end of the stream). `done` runs
    // exactly once, later, on the event loop, never from within this call. A stream destroyed
    // with an operation pending drops that operation's `done` without calling it.
    virtual void start_read(std::span<std::uint8_t> into, Completion done) = 0;
    // Writes at least one byte of `from`; `done` is called as for reads.
    virtual void start_write(std::span<const std::uint8_t> from, Completion done) = 0;
    // End the pending read (or write) soon: its `done` gets ECANCELED, or the result it had
    // already reached. Nothing happens when none is pending.
    virtual void cancel_read() = 0;
    virtual void cancel_write() = 0;
    // Half-close: the peer reads the end of the stream once it has read what was written.
    // Returns an error number, 0 on success.
    virtual int shutdown_send() = 0;
};

}  // namespace halvern_network_proxy::gateway
