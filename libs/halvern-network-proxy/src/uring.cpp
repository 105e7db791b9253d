#include "uring.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace halvern_network_proxy::uring {

namespace {

using detail::kAwaitTuple;

// Submission entries per system call at most; a fuller batch is submitted early.
constexpr unsigned kEntries = 256;
// Completions the kernel can hold before the thread reaps them (it keeps any overflow).
constexpr unsigned kCompletions = 4096;

}  // namespace

error_code to_error(int result) {
    if (result == -ECANCELED) {
        return asio::error::operation_aborted;
    }
    return error_code(-result, boost::system::system_category());
}

Ring::Ring(asio::io_context& context)
    : asio::execution_context::service(context), context_(context), watch_(context) {}

// On the thread that runs the context, at its first connection: the kernel ties a ring's
// completion work to the thread that made it, and no other thread is disturbed by it.
void Ring::open() {
    opened_ = true;
    io_uring_params params{};
    // Completions wait for the thread's next entry into the kernel instead of interrupting it,
    // which a thread that spends its time in epoll_wait and the ring's own calls never misses.
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN;
    params.cq_entries = kCompletions;
    if (io_uring_queue_init_params(kEntries, &ring_, &params) != 0) {
        return;
    }
    error_code error;
    watch_.assign(ring_.ring_fd, error);
    if (error) {
        io_uring_queue_exit(&ring_);
        return;
    }
    available_ = true;
}

Ring::~Ring() {
    if (available_) {
        io_uring_queue_exit(&ring_);
    }
}

Ring* Ring::of(asio::io_context& context) {
    Ring& ring = asio::use_service<Ring>(context);
    if (!ring.opened_ && !ring.closing_ && !ring.refused_.load(std::memory_order_relaxed)) {
        ring.open();
    }
    return ring.available_ && !ring.closing_ && !ring.refused_.load(std::memory_order_relaxed)
               ? &ring
               : nullptr;
}

void Ring::refuse(asio::io_context& context) {
    asio::use_service<Ring>(context).refused_.store(true, std::memory_order_relaxed);
}

void Ring::shutdown() {
    closing_ = true;
    if (!available_) {
        return;
    }
    // The kernel may still write into buffers that the waiting handlers own: every operation
    // is cancelled and its completion awaited before any handler is destroyed.
    if (in_flight_ > 0) {
        if (io_uring_sqe* entry = next_entry()) {
            io_uring_prep_cancel64(entry, 0, IORING_ASYNC_CANCEL_ANY);
            io_uring_sqe_set_data64(entry, 0);
        }
    }
    io_uring_submit(&ring_);
    while (in_flight_ > 0) {
        io_uring_cqe* completion = nullptr;
        if (io_uring_wait_cqe(&ring_, &completion) != 0) {
            break;
        }
        auto* operation = static_cast<Operation*>(io_uring_cqe_get_data(completion));
        io_uring_cqe_seen(&ring_, completion);
        if (operation != nullptr) {
            --in_flight_;
            operation->discard();
        }
    }
    // The ring closes its own descriptor.
    static_cast<void>(watch_.release());
}

io_uring_sqe* Ring::next_entry() {
    io_uring_sqe* entry = io_uring_get_sqe(&ring_);
    if (entry == nullptr) {
        io_uring_submit(&ring_);
        entry = io_uring_get_sqe(&ring_);
    }
    return entry;
}

io_uring_sqe* Ring::detached_entry() {
    io_uring_sqe* entry = next_entry();
    if (entry != nullptr) {
        flush_soon();
    }
    return entry;
}

void Ring::cancel(const Operation* operation) {
    if (closing_) {
        return;  // everything is being cancelled
    }
    if (io_uring_sqe* entry = detached_entry()) {
        io_uring_prep_cancel(entry, const_cast<Operation*>(operation), 0);
        io_uring_sqe_set_data64(entry, 0);
        entry->flags |= IOSQE_CQE_SKIP_SUCCESS;
    }
}

void Ring::cancel_all_on(int fd) {
    if (io_uring_sqe* entry = detached_entry()) {
        io_uring_prep_cancel_fd(entry, fd, IORING_ASYNC_CANCEL_ALL);
        io_uring_sqe_set_data64(entry, 0);
        entry->flags |= IOSQE_CQE_SKIP_SUCCESS;
    }
}

void Ring::close_later(int fd) {
    io_uring_sqe* entry = detached_entry();
    if (entry == nullptr) {
        ::close(fd);
        return;
    }
    io_uring_prep_close(entry, fd);
    io_uring_sqe_set_data64(entry, 0);
    entry->flags |= IOSQE_CQE_SKIP_SUCCESS;
}

void Ring::flush_soon() {
    if (flush_pending_) {
        return;
    }
    flush_pending_ = true;
    asio::post(context_, [this] { flush(); });
}

void Ring::flush() {
    flush_pending_ = false;
    if (io_uring_sq_ready(&ring_) > 0) {
        io_uring_submit(&ring_);
    }
    // Steps that completed within the submission (a loopback connect, a send the socket took)
    // resume their waiters now instead of after another round through epoll.
    reap();
    watch();
}

void Ring::reap() {
    io_uring_cqe* completion = nullptr;
    while (io_uring_peek_cqe(&ring_, &completion) == 0) {
        auto* operation = static_cast<Operation*>(io_uring_cqe_get_data(completion));
        const int result = completion->res;
        io_uring_cqe_seen(&ring_, completion);
        if (operation != nullptr) {
            --in_flight_;
            operation->complete(result);
        }
    }
}

// The descriptor is watched only while operations are in flight, so that an io_context whose
// work is done still returns from run(). Completions already waiting are reaped at once: their
// wake-up may have passed while no wait was armed.
void Ring::watch() {
    if (closing_) {
        return;
    }
    if (in_flight_ == 0) {
        if (watching_) {
            watch_.cancel();
        }
        return;
    }
    if (watching_) {
        return;
    }
    if (io_uring_cq_ready(&ring_) > 0) {
        flush_soon();
        return;
    }
    watching_ = true;
    watch_.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code error) {
        watching_ = false;
        if (closing_) {
            return;
        }
        if (!error) {
            reap();
        }
        watch();
    });
}

template <typename Prepare>
asio::awaitable<streams::IoResult> Socket::run(Prepare prepare) {
    if (fd_ < 0) {
        co_return streams::IoResult{asio::error::bad_descriptor, 0};
    }
    auto [error, count] =
        co_await asio::async_initiate<decltype(kAwaitTuple), void(error_code, std::size_t)>(
            [this, &prepare](auto handler) { ring_.start(std::move(handler), prepare); },
            kAwaitTuple);
    co_return streams::IoResult{error, count};
}

asio::awaitable<error_code> Socket::connect(const sockaddr_storage& address, unsigned length) {
    const int fd = fd_;
    auto [error, count] = co_await run([fd, &address, length](io_uring_sqe* entry) {
        io_uring_prep_connect(entry, fd, reinterpret_cast<const sockaddr*>(&address), length);
    });
    static_cast<void>(count);
    co_return error;
}

// Reads and writes hand out the ring's operation itself rather than a frame that awaits it.
asio::awaitable<streams::IoResult> Socket::read_some(asio::mutable_buffer buffer) {
    const int fd = fd_;
    return run([fd, buffer](io_uring_sqe* entry) {
        io_uring_prep_recv(entry, fd, buffer.data(), buffer.size(), 0);
    });
}

void Socket::before_write() {
    if (writes_ < 2 && ++writes_ == 2 && fd_ >= 0) {
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
}

asio::awaitable<streams::IoResult> Socket::write_some(asio::const_buffer buffer) {
    before_write();
    const int fd = fd_;
    return run([fd, buffer](io_uring_sqe* entry) {
        io_uring_prep_send(entry, fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
    });
}

asio::awaitable<streams::IoResult> Socket::write_now(asio::const_buffer buffer) {
    before_write();
    const int fd = fd_;
    auto [error, count] = co_await run([fd, buffer](io_uring_sqe* entry) {
        io_uring_prep_send(entry, fd, buffer.data(), buffer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    if (error == asio::error::would_block) {
        co_return streams::IoResult{error_code(), 0};
    }
    co_return streams::IoResult{error, count};
}

error_code Socket::shutdown_send() {
    if (fd_ < 0) {
        return asio::error::bad_descriptor;
    }
    if (::shutdown(fd_, SHUT_WR) != 0) {
        return error_code(errno, boost::system::system_category());
    }
    return {};
}

void Socket::cancel() {
    if (fd_ >= 0 && !ring_.closing()) {
        ring_.cancel_all_on(fd_);
    }
}

void Socket::close() {
    if (fd_ < 0) {
        return;
    }
    const int fd = std::exchange(fd_, -1);
    if (ring_.closing()) {
        ::close(fd);
        return;
    }
    // Queued behind the cancel: the descriptor still names this socket when the kernel
    // matches the operations to end.
    ring_.cancel_all_on(fd);
    ring_.close_later(fd);
}

std::expected<streams::tcp::socket, halvern_sys::IoError> Socket::into_socket(
    const asio::any_io_executor& executor) {
    streams::tcp::socket socket(executor);
    error_code error;
    socket.assign(v4_ ? streams::tcp::v4() : streams::tcp::v6(), fd_, error);
    if (error) {
        return std::unexpected(detail::to_io_error(error));
    }
    fd_ = -1;
    // A tunnel's small writes must not wait for the peer's delayed acknowledgement.
    socket.set_option(streams::tcp::no_delay(true), error);
    return socket;
}

}  // namespace halvern_network_proxy::uring
