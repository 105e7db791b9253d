#pragma once

// An io_context running on a thread of its own, so that a test can drive the far ends of
// sockets with plain blocking calls while the gateway code runs.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "endpoints.hpp"

namespace halvern_test {

class ThreadedContext {
  public:
    ThreadedContext() : work_(context.get_executor()), thread_([this] { context.run(); }) {}
    ~ThreadedContext() {
        work_.reset();
        context.stop();
        thread_.join();
    }

    // Starts a coroutine on the context; the future gives its result.
    template <typename T>
    std::future<T> spawn(boost::asio::awaitable<T> coroutine) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        boost::asio::co_spawn(context, store(std::move(coroutine), promise), boost::asio::detached);
        return future;
    }

    // Runs a plain function on the context thread and waits for it.
    template <typename F>
    auto call(F function) {
        std::packaged_task<decltype(function())()> task(std::move(function));
        auto future = task.get_future();
        boost::asio::post(context, [&task] { task(); });
        return future.get();
    }

    boost::asio::io_context context;

  private:
    template <typename T>
    static boost::asio::awaitable<void> store(boost::asio::awaitable<T> coroutine,
                                              std::shared_ptr<std::promise<T>> promise) {
        promise->set_value(co_await std::move(coroutine));
    }

    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

// A blocking descriptor owned by the test.
class PeerSocket {
  public:
    explicit PeerSocket(int fd = -1) : fd_(fd) {
        if (fd_ >= 0) {
            timeval timeout{5, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        }
    }
    PeerSocket(PeerSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PeerSocket& operator=(PeerSocket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~PeerSocket() { close(); }

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    int fd() const { return fd_; }
    void send(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count =
                ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (count <= 0) {
                return;
            }
            done += static_cast<std::size_t>(count);
        }
    }
    void shutdown_send() const { ::shutdown(fd_, SHUT_WR); }
    // Exactly `size` bytes, or fewer when the stream ends or times out.
    std::string receive(std::size_t size) const {
        std::string result(size, '\0');
        std::size_t done = 0;
        while (done < size) {
            const ssize_t count = ::recv(fd_, result.data() + done, size - done, 0);
            if (count <= 0) {
                break;
            }
            done += static_cast<std::size_t>(count);
        }
        result.resize(done);
        return result;
    }
    // Everything up to the end of the stream.
    std::string receive_all() const {
        std::string result;
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
            if (count <= 0) {
                return result;
            }
            result.append(buffer, static_cast<std::size_t>(count));
        }
    }

  private:
    int fd_;
};

// A connected loopback TCP pair: the gateway's end on the context, the far end for the test.
inline std::pair<boost::asio::ip::tcp::socket, PeerSocket> tcp_pair(
    boost::asio::io_context& context) {
    const LoopbackSocket listener(LoopbackSocket::Behaviour::Accepts);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port());
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    boost::asio::ip::tcp::socket socket(context, boost::asio::ip::tcp::v4(), accepted);
    return {std::move(socket), PeerSocket(peer)};
}

}  // namespace halvern_test
