// Throughput of a CONNECT tunnel through a started gateway runtime, against a direct loopback
// connection to the same origin in the same run. The ratio is what matters: the gateway adds
// two relays and an in-memory pipe between the client and the origin.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvern_macos/gateway_runtime.hpp"

namespace {

using halvern_macos::network::GatewayRuntime;
using halvern_network_proxy::config::GatewayConfig;
using halvern_policy::network::DomainMode;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::NetworkPolicy;
using halvern_policy_compose::network::EffectiveNetworkPolicy;
using Clock = std::chrono::steady_clock;

// 256U << 20 is 268435456 bytes, 256 MiB. The origin sends exactly this much, and both
// measurements reject a run that received any other count.
constexpr std::size_t kTransferBytes = 256U << 20;
constexpr int kRounds = 3;

// Port 0 leaves the choice to the kernel when the address is bound.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// The caller owns the returned descriptor and has to close it.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect failed");
    }
    return fd;
}

// Sends kTransferBytes to every client it accepts, then closes the connection.
class Origin {
  public:
    Origin() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        // The bind is to port 0, so getsockname has to read back the port the kernel picked before
        // port() can hand it out.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("origin listener failed");
        }
        port_ = ntohs(address.sin_port);
        // Started last, because serve() uses the listener at once. The thread keeps `this`, so the
        // object must stay where it was built.
        thread_ = std::thread([this] { serve(); });
    }
    ~Origin() {
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown makes a blocked accept4 fail, which ends serve(). Closing only after the
        // join keeps the descriptor's number from being reused while the thread may still pass it
        // to accept4.
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

  private:
    // Clients are served one after another on this single thread, which is enough because main
    // runs its transfers in turn.
    void serve() {
        const std::vector<char> chunk(1U << 16, 'x');
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            for (std::size_t sent = 0; sent < kTransferBytes;) {
                // The cap keeps the total exact: with 1000 bytes left, 1000 are offered and not a
                // whole 65536-byte chunk.
                const std::size_t size = std::min(chunk.size(), kTransferBytes - sent);
                // send may take less than it was offered, so the count it returns is what advances
                // the loop. MSG_NOSIGNAL turns a departed client into an error here, where SIGPIPE
                // would end the whole benchmark.
                const ssize_t count = ::send(client, chunk.data(), size, MSG_NOSIGNAL);
                if (count <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(count);
            }
            ::close(client);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Reads to the end of the stream; returns the byte count.
std::size_t drain(int fd) {
    std::vector<char> buffer(1U << 16);
    std::size_t total = 0;
    for (;;) {
        const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
        // An orderly close (0) and an error (-1) end the loop alike, so callers must compare the
        // total with kTransferBytes to tell a full transfer from a broken one.
        if (count <= 0) {
            return total;
        }
        total += static_cast<std::size_t>(count);
    }
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The time covers connecting as well as the transfer, as it does in tunnelled(), so the two
// figures can be divided.
double direct(const Origin& origin) {
    const auto start = Clock::now();
    const int fd = connect_to(origin.port());
    const std::size_t received = drain(fd);
    ::close(fd);
    if (received != kTransferBytes) {
        throw std::runtime_error("direct transfer ended early");
    }
    return seconds_since(start);
}

// Opens the tunnel with an HTTP CONNECT, checks the reply, then drains the same descriptor, which
// from there on carries the origin's bytes.
double tunnelled(const Origin& origin, const GatewayRuntime& runtime) {
    const auto start = Clock::now();
    const int fd = connect_to(runtime.port());
    const std::string target = "127.0.0.1:" + std::to_string(origin.port());
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string head;
    char byte = 0;
    // One byte at a time, so that reading stops right after the blank line. A larger read could
    // swallow the first tunnelled bytes into the head, and drain() would then come up short.
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1) {
        head += byte;
    }
    // A connection closed before any reply leaves the head empty and fails here too.
    if (!head.starts_with("HTTP/1.1 200 ")) {
        throw std::runtime_error("the gateway refused the tunnel: " + head);
    }
    const std::size_t received = drain(fd);
    ::close(fd);
    if (received != kTransferBytes) {
        throw std::runtime_error("tunnelled transfer ended early");
    }
    return seconds_since(start);
}

GatewayRuntime start_runtime(const std::string& directory) {
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before its path goes to the runtime.
    std::ofstream(directory + "/resolv.conf") << "nameserver 127.0.0.1\n";
    std::ofstream(directory + "/hosts") << "";
    NetworkPolicy policy;
    policy.mode = NetworkMode::Enabled;
    policy.domain_mode = DomainMode::Enabled;
    policy.local_network_access = true;
    auto runtime =
        GatewayRuntime::start(EffectiveNetworkPolicy(policy, policy), GatewayConfig::defaults(),
                              {directory + "/resolv.conf", directory + "/hosts"});
    if (!runtime) {
        throw std::runtime_error(runtime.error().message());
    }
    // `*runtime` is an lvalue, so without the move this would ask for a copy.
    return std::move(*runtime);
}

}  // namespace

int main() {
    // mkdtemp replaces the X's in place, so this has to be a writable array; afterwards it holds
    // the real path.
    char directory[] = "/tmp/halvern-bench-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    try {
        // Declared before the runtime and so destroyed after it: the origin outlives the gateway
        // that connects to it. Both are gone before either remove_all below runs.
        Origin origin;
        GatewayRuntime runtime = start_runtime(directory);
        // A start value in seconds that any real round undercuts.
        double best_direct = 1e9;
        double best_tunnelled = 1e9;
        // Direct and tunnelled transfers alternate, so a change in the machine's load touches
        // both, and keeping the shortest time drops disturbed rounds.
        for (int round = 0; round < kRounds; ++round) {
            best_direct = std::min(best_direct, direct(origin));
            best_tunnelled = std::min(best_tunnelled, tunnelled(origin, runtime));
        }
        const double mib = static_cast<double>(kTransferBytes) / (1U << 20);
        std::printf("direct loopback:   %8.1f MiB/s\n", mib / best_direct);
        std::printf("gateway tunnel:    %8.1f MiB/s\n", mib / best_tunnelled);
        // The size cancels out of the two rates, leaving the times inverted: 0.1 s direct and 0.4
        // s tunnelled print 0.250.
        std::printf("tunnel / direct:   %8.3f\n", best_direct / best_tunnelled);
        static_cast<void>(runtime.shutdown());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "benchmark failed: %s\n", failure.what());
        std::filesystem::remove_all(directory);
        return 1;
    }
    std::filesystem::remove_all(directory);
    return 0;
}
