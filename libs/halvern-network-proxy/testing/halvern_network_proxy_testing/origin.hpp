#pragma once

// A loopback origin on a thread of its own: it accepts connections one after another and hands
// each to the test's function (echo, canned HTTP replies, ...).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvern_network_proxy_testing/loopback.hpp"

namespace halvern_test {

class Origin {
  public:
    using Handler = std::function<void(PeerSocket&)>;

    explicit Origin(Handler handler) : handler_(std::move(handler)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~Origin() {
        stop_ = true;
        thread_.join();
    }

    std::uint16_t port() const { return listener_.port(); }
    int accepted() const { return accepted_; }

    // Echoes everything until the client ends its side.
    static void echo(PeerSocket& peer) {
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::recv(peer.fd(), buffer, sizeof buffer, 0);
            if (count <= 0) {
                return;
            }
            peer.send(std::string(buffer, static_cast<std::size_t>(count)));
        }
    }

    // Reads one request head (and nothing more), keeps it, and answers with `reply`.
    static Handler reply_with(std::string reply, std::shared_ptr<std::string> received) {
        return [reply = std::move(reply), received](PeerSocket& peer) {
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && ::recv(peer.fd(), &c, 1, 0) == 1) {
                head += c;
            }
            *received = head;
            peer.send(reply);
        };
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd entry{listener_.fd(), POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) {
                continue;
            }
            PeerSocket peer(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            ++accepted_;
            handler_(peer);
        }
    }

    Handler handler_;
    LoopbackSocket listener_{LoopbackSocket::Behaviour::Accepts};
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace halvern_test
