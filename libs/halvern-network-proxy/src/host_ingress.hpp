/*
 * Adapts a callback-based IngressStream to Asio's asynchronous read and write operations. Both
 * pick one buffer and go through start(), which ties the handler's cancellation slot to the
 * matching cancel call and wraps the handler in a completion for the host. When the host calls
 * that completion, its errno value and byte count are translated into Asio's terms and the handler
 * is dispatched to its executor. The adapter must stay in place until an operation has been
 * started, since the initiation captures `this`.
 */
#pragma once

// A host's ingress stream seen as an Asio stream, so that the preamble check, the sessions and
// the relays read and write it as they do a socket. Per-operation cancellation (time limits,
// the losers of a race) reaches the host's stream as a cancelled read or write.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/socket_base.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "asio_support.hpp"
#include "halvern_network_proxy/ingress_stream.hpp"

namespace halvern_network_proxy::streams {

namespace asio = boost::asio;
using detail::error_code;

// Owns the host's stream and can be moved but not copied. A move leaves the IngressStream at its
// address, so the raw pointer kept by a cancellation slot stays valid.
class HostIngressStream {
  public:
    using executor_type = asio::any_io_executor;

    HostIngressStream(executor_type executor, std::unique_ptr<gateway::IngressStream> stream)
        : executor_(std::move(executor)), stream_(std::move(stream)) {}

    executor_type get_executor() const { return executor_; }

    // The host gets a span over the caller's own memory, which must stay valid until the handler
    // has been called.
    template <typename MutableBufferSequence, typename Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer buffer) {
                start(std::move(handler), buffer.size(), Direction::Read,
                      [this, buffer](gateway::IngressStream::Completion done) {
                          stream_->start_read(
                              {static_cast<std::uint8_t*>(buffer.data()), buffer.size()},
                              std::move(done));
                      });
            },
            token, first_buffer<asio::mutable_buffer>(buffers));
    }

    // May write less than the whole sequence, so a caller that needs all of it sent has to loop.
    template <typename ConstBufferSequence, typename Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer buffer) {
                start(std::move(handler), buffer.size(), Direction::Write,
                      [this, buffer](gateway::IngressStream::Completion done) {
                          stream_->start_write(
                              {static_cast<const std::uint8_t*>(buffer.data()), buffer.size()},
                              std::move(done));
                      });
            },
            token, first_buffer<asio::const_buffer>(buffers));
    }

    // Ends both pending operations, as a socket's cancel does.
    void cancel(error_code& error) {
        // Requests cancellation only; the pending handlers still run, once the host completes
        // their operations.
        stream_->cancel_read();
        stream_->cancel_write();
        error = {};
    }

    // Only the sending half can be shut down: the gateway never stops reading a client.
    void shutdown(asio::socket_base::shutdown_type what, error_code& error) {
        error = {};
        // Any other shutdown type leaves the stream as it is and reports success.
        if (what == asio::socket_base::shutdown_send) {
            if (const int number = stream_->shutdown_send(); number != 0) {
                error = error_code(number, boost::system::system_category());
            }
        }
    }

  private:
    // Decides which cancel call a slot makes and whether zero bytes mean end of stream.
    enum class Direction { Read, Write };

    // Picks the first buffer that is not empty; later ones are left for the next call. For sizes
    // 0, 10 and 20 the operation asks for at most 10 bytes. Stopping at the empty one would make
    // start() finish with nothing moved although there was room.
    template <typename Buffer, typename Sequence>
    static Buffer first_buffer(const Sequence& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            Buffer buffer(*it);
            if (buffer.size() > 0) {
                return buffer;
            }
        }
        return Buffer();
    }

    // Maps a host result to Asio's codes. A read of 4096 bytes that ends with error 0 and count 0
    // becomes eof, while a write with the same numbers is a success.
    static error_code translate(int error_number, std::size_t bytes, std::size_t requested,
                                Direction direction) {
        if (error_number == ECANCELED) {
            return asio::error::operation_aborted;
        }
        if (error_number != 0) {
            return error_code(error_number, boost::system::system_category());
        }
        if (direction == Direction::Read && bytes == 0 && requested > 0) {
            return asio::error::eof;
        }
        return {};
    }

    template <typename Handler, typename Starter>
    void start(Handler handler, std::size_t requested, Direction direction, Starter starter) {
        // Asio sees no pending operation of its own while the host holds the completion. The
        // tracked work keeps the handler's context from running out of work until then.
        auto work = asio::prefer(asio::get_associated_executor(handler, executor_),
                                 asio::execution::outstanding_work.tracked);
        if (requested == 0) {
            // As with a socket: an empty buffer completes at once, with nothing moved.
            asio::post(work, [handler = std::move(handler)]() mutable {
                std::move(handler)(error_code(), 0);
            });
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Assigned before the operation starts, because the host may complete inside the starter
        // call and `handler` is moved away there.
        if (slot.is_connected()) {
            gateway::IngressStream* stream = stream_.get();
            slot.assign([stream, direction](asio::cancellation_type) {
                if (direction == Direction::Read) {
                    stream->cancel_read();
                } else {
                    stream->cancel_write();
                }
            });
        }
        // `requested` travels with the handler because a count of zero can only be judged against
        // the size asked for.
        starter([handler = std::move(handler), work = std::move(work), requested, direction](
                    int error_number, std::size_t bytes) mutable {
            // Cleared before the handler runs; a late cancellation would otherwise hit the next
            // operation in the same direction.
            auto done_slot = asio::get_associated_cancellation_slot(handler);
            if (done_slot.is_connected()) {
                done_slot.clear();
            }
            const error_code error = translate(error_number, bytes, requested, direction);
            // The host may complete from outside the handler's executor. dispatch moves the call
            // there, or runs it directly when already on it.
            asio::dispatch(work, [handler = std::move(handler), error, bytes]() mutable {
                std::move(handler)(error, bytes);
            });
        });
    }

    executor_type executor_;
    std::unique_ptr<gateway::IngressStream> stream_;
};

}  // namespace halvern_network_proxy::streams
