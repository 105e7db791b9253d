#pragma once

// Upstream TCP streams driven by io_uring on the gateway's own thread. A forwarded request opens
// a new upstream connection, writes its head and reads the answer; through epoll each of those
// steps costs the thread its own system calls (registration, a readiness check, a speculative
// read, deregistration), while a ring takes the steps of every connection that is ready in one
// submission. The ring's descriptor is watched by the io_context, so completions resume
// coroutines like any other handler. Internal: never included by a public header.
#include <liburing.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "asio_support.hpp"
#include "halvern_sys/unique_fd.hpp"
#include "streams.hpp"

namespace halvern_network_proxy::uring {

namespace asio = boost::asio;
using detail::error_code;

// One submitted operation: it gets exactly one completion, or is discarded unrun when the
// io_context shuts down.
class Operation {
  public:
    virtual ~Operation() = default;
    // Runs the waiter with the kernel's result; the operation is gone afterwards.
    virtual void complete(int result) = 0;
    virtual void discard() = 0;
};

// The io_context's ring, made on first use. Submissions wait for the handlers that are ready
// to run, so one system call carries the steps of many connections.
class Ring final : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;

    explicit Ring(asio::io_context& context);
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() override;

    // The context's ring, or null where the kernel offers none (a seccomp filter, the
    // io_uring_disabled setting): the caller then uses Asio's sockets.
    static Ring* of(asio::io_context& context);
    // Makes the context go without a ring from now on, as where the kernel refuses one, so
    // that the tests can drive the other path on a kernel that has io_uring.
    static void refuse(asio::io_context& context);

    // Starts an operation whose waiter is `handler`, called as (error, bytes): `prepare` fills
    // the submission entry.
    template <typename Handler, typename Prepare>
    void start(Handler handler, Prepare prepare);

    // Entries nobody waits for; their success posts nothing.
    void cancel(const Operation* operation);
    void cancel_all_on(int fd);
    void close_later(int fd);

    bool closing() const { return closing_; }

  private:
    template <typename Handler>
    class HandlerOperation;

    void open();
    void shutdown() override;
    io_uring_sqe* next_entry();
    io_uring_sqe* detached_entry();
    void flush_soon();
    void flush();
    void reap();
    void watch();

    asio::io_context& context_;
    io_uring ring_{};
    bool opened_ = false;
    bool available_ = false;
    bool closing_ = false;
    std::atomic<bool> refused_{false};
    bool flush_pending_ = false;
    bool watching_ = false;
    std::size_t in_flight_ = 0;
    asio::posix::stream_descriptor watch_;
};

error_code to_error(int result);

template <typename Handler>
class Ring::HandlerOperation final : public Operation {
  public:
    HandlerOperation(Handler handler, Ring& ring) : handler_(std::move(handler)), ring_(ring) {
        auto slot = asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) {
            // The ring, not the operation, is reached through the capture: a slot may still be
            // emitted into as the context discards its handlers, after the operation has gone.
            slot.assign([ring = &ring, operation = static_cast<const Operation*>(this)](
                            asio::cancellation_type) { ring->cancel(operation); });
        }
    }

    void complete(int result) override {
        release_slot();
        Handler handler = std::move(handler_);
        auto executor = asio::get_associated_executor(handler, ring_.context_.get_executor());
        delete this;
        const error_code error = result < 0 ? to_error(result) : error_code();
        const std::size_t bytes = result < 0 ? 0 : static_cast<std::size_t>(result);
        asio::dispatch(executor, [handler = std::move(handler), error, bytes]() mutable {
            std::move(handler)(error, bytes);
        });
    }

    // Only as the context shuts down, when the slot's owner may be gone already.
    void discard() override { delete this; }

  private:
    void release_slot() {
        auto slot = asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) {
            slot.clear();
        }
    }

    Handler handler_;
    Ring& ring_;
};

template <typename Handler, typename Prepare>
void Ring::start(Handler handler, Prepare prepare) {
    auto* operation = new HandlerOperation<Handler>(std::move(handler), *this);
    io_uring_sqe* entry = next_entry();
    if (entry == nullptr) {
        // A full queue the kernel would not take: the waiter hears it later, never from here.
        asio::post(context_, [operation] { operation->complete(-EBUSY); });
        return;
    }
    prepare(entry);
    io_uring_sqe_set_data(entry, static_cast<Operation*>(operation));
    ++in_flight_;
    flush_soon();
}

// A TCP stream whose reads and writes go through the ring. Nagle's delay is turned off before
// the second write: a first write never waits for an acknowledgement, so a request that goes
// out in one write costs no option call.
class Socket final : public streams::UpstreamStream {
  public:
    Socket(Ring& ring, halvern_sys::UniqueFd fd, bool v4)
        : ring_(ring), fd_(fd.release()), v4_(v4) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() override { close(); }

    // `address` must stay valid until the connection is made or has failed.
    asio::awaitable<error_code> connect(const sockaddr_storage& address, unsigned length);

    asio::awaitable<streams::IoResult> read_some(asio::mutable_buffer buffer) override;
    asio::awaitable<streams::IoResult> write_some(asio::const_buffer buffer) override;
    asio::awaitable<streams::IoResult> write_now(asio::const_buffer buffer) override;
    error_code shutdown_send() override;
    void cancel() override;
    void close() override;
    std::expected<streams::tcp::socket, halvern_sys::IoError> into_socket(
        const asio::any_io_executor& executor) override;

  private:
    template <typename Prepare>
    asio::awaitable<streams::IoResult> run(Prepare prepare);
    void before_write();

    Ring& ring_;
    int fd_;
    bool v4_;
    unsigned writes_ = 0;
};

}  // namespace halvern_network_proxy::uring
