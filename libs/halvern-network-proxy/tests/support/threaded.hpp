#pragma once

// An io_context running on a thread of its own, so that a test can drive the far ends of
// sockets with plain blocking calls while the gateway code runs.
#include <sys/socket.h>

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

#include "halvern_network_proxy_testing/loopback.hpp"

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

// A connected loopback TCP pair: the gateway's end on the context, the far end for the test.
inline std::pair<boost::asio::ip::tcp::socket, PeerSocket> tcp_pair(
    boost::asio::io_context& context) {
    const LoopbackSocket listener(LoopbackSocket::Behaviour::Accepts);
    PeerSocket peer = connect_loopback(listener.port());
    const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    boost::asio::ip::tcp::socket socket(context, boost::asio::ip::tcp::v4(), accepted);
    return {std::move(socket), std::move(peer)};
}

}  // namespace halvern_test
