// The gateway's speed against baselines measured side by side in the same run: direct loopback
// and tinyproxy (a small forwarding proxy from Debian), driven by wrk for HTTP forwarding.
// Every figure is the median of several rounds, run in an order that rotates from round to
// round so that no side always runs first. Everything stays on loopback.
//
//   halvern-bench-suite [--quick]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvern_config/config.hpp"
#include "halvern_config/read.hpp"
#include "halvern_config/resolve.hpp"
#include "halvern_macos/network/gateway_runtime.hpp"
#include "halvern_permissions/grant.hpp"
#include "halvern_permissions/store.hpp"
#include "launch_road.hpp"

// Runs the gateway inside this process, next to loopback origins served by threads, and starts
// tinyproxy, wrk, bwrap and Python as child processes. The main function goes through its phases
// in turn; each times its sides, mostly through rotate or time_ms, and appends text rows to one
// list. The phases share the origins, the gateway and a temporary directory holding configuration,
// scripts and captured output. Helpers report a failed setup by throwing, which ends the run
// early, but the rows gathered so far are still printed and the exit status becomes 1.
extern char** environ;

namespace {

using halvern_macos::network::GatewayRuntime;
using halvern_network_proxy::config::GatewayConfig;
using halvern_policy::network::DomainMode;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::NetworkPolicy;
using halvern_policy_compose::network::EffectiveNetworkPolicy;
using Clock = std::chrono::steady_clock;

// The gateway's request limit per client connection while it is measured.
constexpr std::size_t kRequestLimit = 100'000'000;

// Defaults of the full run; --quick replaces all of them. The rounds here govern the tunnel and
// HTTP phases, while the later phases pick their own counts from the quick flag. The tunnel size
// 512U << 20 is 536,870,912 bytes, which still fits a 32-bit unsigned value.
struct Settings {
    bool quick = false;
    int rounds = 5;
    int wrk_seconds = 4;
    std::size_t tunnel_bytes = 512U << 20;
};

// Both address and port must be in network byte order, hence htonl and htons. Port 0 is a valid
// argument and asks bind for a free port, as listen_loopback does.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
// SOCK_CLOEXEC keeps the descriptor out of the child processes this program spawns, which could
// otherwise hold a connection open after it is closed here.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Bound with port 0, so the system picks the port. getsockname then overwrites this same
    // structure with the real address, and only after that does sin_port hold a usable number.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1024) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("listener failed");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A send may take only part of the data, so the loop advances by what was accepted until nothing
// is left. MSG_NOSIGNAL turns a vanished peer into a false return instead of a SIGPIPE. A size of
// zero succeeds without a call.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = ::send(fd, data, size, MSG_NOSIGNAL);
        if (count <= 0) {
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

// A pool of threads, each accepting on one listener and serving a connection to its end.
class Origin {
  public:
    using Serve = std::function<void(int)>;
    // The listener is opened before the first thread starts, because each thread reads listener_
    // and serve_ through the captured pointer. One thread is tied up for the whole life of a
    // connection, so the thread count is also the number of connections served at once; further
    // ones wait in the listen backlog.
    Origin(Serve serve, int threads) : serve_(std::move(serve)) {
        listener_ = listen_loopback(port_);
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] {
                for (;;) {
                    // Blocks until a client arrives. The destructor's shutdown of the listener
                    // makes this call fail, which is how a thread learns that it should end.
                    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client < 0) {
                        return;
                    }
                    // Without TCP_NODELAY, small writes could be held back while earlier data is
                    // unacknowledged, and that delay would show up in the latency figures.
                    const int on = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    // The handler only borrows the descriptor: it is closed right after the
                    // handler returns, so a handler must not close it itself. For the bulk origin
                    // this close is also what marks the end of the stream for drain.
                    serve_(client);
                    ::close(client);
                }
            });
        }
    }
    // Shutting the listener down wakes the threads blocked in accept, and the descriptor is closed
    // only after the joins so that no thread can use a reused number. A thread still inside a
    // handler is not interrupted, so clients must have let go of their connections before this
    // runs or the join waits for them.
    ~Origin() {
        ::shutdown(listener_, SHUT_RDWR);
        for (auto& thread : threads_) {
            thread.join();
        }
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

  private:
    Serve serve_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

// Answers every request head on a kept-alive connection with a small fixed response.
void serve_http(int fd) {
    static const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nhello, world\n";
    // Carries bytes over between reads, since one read may end in the middle of a head or hold
    // several heads at once. Each complete head is cut off the front and answered; the rest waits
    // for more data. Bodies are not parsed, so this suits requests without one, such as wrk's
    // GETs.
    std::string pending;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) {
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        for (auto end = pending.find("\r\n\r\n"); end != std::string::npos;
             end = pending.find("\r\n\r\n")) {
            // Leaving out the first letter matches both "Connection: close" and "connection:
            // close". The reply is still sent before the connection ends.
            const bool close = pending.substr(0, end).find("onnection: close") != std::string::npos;
            pending.erase(0, end + 4);
            if (!send_all(fd, reply.data(), reply.size()) || close) {
                return;
            }
        }
    }
}

// Reads to the end of the stream; returns the byte count.
std::size_t drain(int fd) {
    // The buffer is 128 KiB (1U << 17) on the heap and is reused for each read, so the receiving
    // side adds few system calls to the measured transfer.
    std::vector<char> buffer(1U << 17);
    std::size_t total = 0;
    for (;;) {
        const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
        // An orderly end and an error both stop the loop. The caller tells them apart by comparing
        // the total with the number of bytes it expected.
        if (count <= 0) {
            return total;
        }
        total += static_cast<std::size_t>(count);
    }
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the values by copy, so sorting leaves the caller's samples in their order. An even count
// averages the two middle values: 1, 2, 4, 9 gives (2 + 4) / 2 = 3. The list must not be empty,
// which holds as long as every phase runs at least one round.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Reads one response head byte by byte, so nothing behind it is consumed.
std::string read_head(int fd) {
    std::string head;
    char byte = 0;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1) {
        head += byte;
    }
    return head;
}

// Throughput in MiB/s of one transfer from the bulk origin, opened by `open`.
double transfer(const std::function<int()>& open, std::size_t bytes) {
    const auto start = Clock::now();
    const int fd = open();
    if (fd < 0) {
        throw std::runtime_error("tunnel refused");
    }
    const std::size_t received = drain(fd);
    ::close(fd);
    if (received != bytes) {
        throw std::runtime_error("transfer ended early");
    }
    return static_cast<double>(bytes) / (1U << 20) / seconds_since(start);
}

// Returns a socket on which the next byte read is already the origin's, or -1 when the proxy
// cannot be reached or refuses. The origin is given as host and port in the request line, as
// CONNECT requires.
int open_connect(std::uint16_t proxy, std::uint16_t origin) {
    const int fd = connect_to(proxy);
    const std::string target = "127.0.0.1:" + std::to_string(origin);
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    if (fd < 0 || !send_all(fd, request.data(), request.size())) {
        return -1;
    }
    const std::string head = read_head(fd);
    // Looks for the status code with its leading space, as in "HTTP/1.1 200", so the HTTP version
    // and the reason phrase do not matter. An empty head from a closed connection fails here too.
    if (head.find(" 200") == std::string::npos) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int open_socks5(std::uint16_t proxy, std::uint16_t origin) {
    const int fd = connect_to(proxy);
    const unsigned char request[] = {5,
                                     1,
                                     0,
                                     5,
                                     1,
                                     0,
                                     1,
                                     127,
                                     0,
                                     0,
                                     1,
                                     static_cast<unsigned char>(origin >> 8),
                                     static_cast<unsigned char>(origin & 0xff)};
    if (fd < 0 || !send_all(fd, reinterpret_cast<const char*>(request), sizeof request)) {
        return -1;
    }
    // Two answers arrive back to back: 2 bytes choosing the method, then 10 bytes for a CONNECT
    // reply with an IPv4 address. Reading exactly 12 bytes leaves the tunnelled data untouched.
    unsigned char reply[12];
    std::size_t got = 0;
    while (got < sizeof reply) {
        const ssize_t count = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (count <= 0) {
            ::close(fd);
            return -1;
        }
        got += static_cast<std::size_t>(count);
    }
    // Index 2 is the version byte of the second answer, so index 3 is its reply code, where 0
    // means the connection was made.
    if (reply[3] != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A child process, killed and reaped when the object goes.
class Child {
  public:
    // The first argument must be a full path, since posix_spawn does not search PATH. Standard
    // output goes to the given file, emptied first, and standard error is discarded, so a child's
    // own error text is not seen.
    explicit Child(const std::vector<std::string>& arguments,
                   const std::string& out = "/dev/null") {
        std::vector<char*> argv;
        // These pointers borrow from the caller's strings, which have to outlive the spawn call.
        // The cast only satisfies the C signature, and the list must end in a null pointer.
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The file actions are released before this throw. A constructor that throws gets no
        // destructor call, so nothing may be left for it to clean up.
        if (pid_ < 0) {
            throw std::runtime_error("cannot start " + arguments[0]);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait();
        }
    }
    // Returns the raw waitpid status, not the exit code: 0 means a normal exit with code 0, and
    // anything else is a failure or a signal. Clearing pid_ makes a second call harmless and stops
    // the destructor from signalling a process number that may since belong to another process.
    int wait() {
        int status = 0;
        if (pid_ > 0) {
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        return status;
    }

  private:
    pid_t pid_ = -1;
};

// A file that cannot be opened gives an empty string, so the callers' pattern searches find
// nothing and their defaults stay in place.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Tinyproxy {
  public:
    explicit Tinyproxy(const std::string& directory) {
        // Binding once finds a free port number; the socket is closed again because tinyproxy must
        // bind that port itself, and the number has to be in its configuration file before it
        // starts.
        const int probe = listen_loopback(port_);
        ::close(probe);
        const std::string config = directory + "/tinyproxy.conf";
        // The temporary stream is destroyed at the end of this statement, which flushes the file
        // before the child reads it. MaxClients equals the gateway's connection limit of 1024, so
        // both sides face the same ceiling.
        std::ofstream(config) << "Port " << port_
                              << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 1024\n"
                                 "LogLevel Critical\nDisableViaHeader Yes\n"
                              << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
        // The -d flag keeps tinyproxy in the foreground, so the process held by Child is the proxy
        // itself and is the one stopped at the end.
        child_.emplace(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config});
        // Probes until the port accepts a connection, at most 500 times with 10 ms pauses, or
        // about 5 seconds. If this gives up and throws, child_ is already built and its destructor
        // still ends the process.
        for (int attempt = 0; attempt < 500; ++attempt) {
            const int fd = connect_to(port_);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("tinyproxy did not start");
    }
    std::uint16_t port() const { return port_; }

  private:
    std::uint16_t port_ = 0;
    std::optional<Child> child_;
};

struct WrkResult {
    double requests_per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
};

// Brings wrk's mixed units to milliseconds: 850us becomes 0.85 and 1.2s becomes 1200. Any other
// unit is taken as milliseconds already.
double to_ms(double value, const std::string& unit) {
    if (unit == "us") {
        return value / 1000;
    }
    if (unit == "s") {
        return value * 1000;
    }
    return value;
}

// wrk against `port`, every request in absolute form for the origin when `proxied`.
WrkResult run_wrk(const std::string& directory, std::uint16_t port, std::uint16_t origin,
                  bool proxied, int connections, int seconds) {
    // The script makes wrk send a full URL in the request line, the form a forwarding proxy
    // expects, while wrk itself connects to the proxy's port. The Host header is set to the origin
    // to agree with that URL.
    const std::string script = directory + "/absolute.lua";
    std::ofstream(script) << "wrk.path = \"http://127.0.0.1:" << origin
                          << "/\"\nwrk.headers[\"Host\"] = \"127.0.0.1:" << origin << "\"\n";
    const std::string out = directory + "/wrk.out";
    std::vector<std::string> arguments = {"/usr/bin/wrk",
                                          "-t",
                                          std::to_string(std::min(connections, 2)),
                                          "-c",
                                          std::to_string(connections),
                                          "-d",
                                          std::to_string(seconds) + "s",
                                          "--latency",
                                          "--timeout",
                                          "10s"};
    if (proxied) {
        arguments.insert(arguments.end(), {"-s", script});
    }
    arguments.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
    // The temporary Child is waited for in the same statement, so wrk has finished writing its
    // output before the file is read.
    Child(arguments, out).wait();
    const std::string text = read_text(out);
    // A figure that is absent from the output keeps its default of 0; callers guard their
    // divisions against that.
    WrkResult result;
    std::smatch match;
    if (std::regex_search(text, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
        result.requests_per_second = std::stod(match[1]);
    }
    if (std::regex_search(text, match, std::regex(R"(\s50%\s+([0-9.]+)(us|ms|s))"))) {
        result.p50_ms = to_ms(std::stod(match[1]), match[2]);
    }
    if (std::regex_search(text, match, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s))"))) {
        result.p99_ms = to_ms(std::stod(match[1]), match[2]);
    }
    if (std::regex_search(text, match, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) {
        std::fprintf(stderr, "wrk on port %u, %d connections: %s non-2xx responses\n",
                     static_cast<unsigned>(port), connections, match[1].str().c_str());
    }
    return result;
}

// Reads the memory of this process, which includes the gateway because it runs here. The result is
// 0 when the line is not found, and the caller uses only the difference between two readings.
long resident_kib() {
    const std::string status = read_text("/proc/self/status");
    std::smatch match;
    if (std::regex_search(status, match, std::regex(R"(VmRSS:\s+([0-9]+) kB)"))) {
        return std::stol(match[1]);
    }
    return 0;
}

// Writes small resolver files into the benchmark's directory and hands their paths to the gateway.
// The policy permits local network access because the origins all listen on 127.0.0.1. A failed
// start becomes an exception, so the main function has one place to report it.
GatewayRuntime start_runtime(const std::string& directory) {
    std::ofstream(directory + "/resolv.conf") << "nameserver 127.0.0.1\n";
    std::ofstream(directory + "/hosts") << "";
    NetworkPolicy policy;
    policy.mode = NetworkMode::Enabled;
    policy.domain_mode = DomainMode::Enabled;
    policy.local_network_access = true;
    GatewayConfig config = GatewayConfig::defaults();
    config.max_concurrent_connections = 1024;
    // wrk keeps each connection for the whole run: the measure is forwarding, so no request of
    // it may meet the per-connection limit (the default of 64 would answer the 65th with 429).
    config.max_requests_per_connection = kRequestLimit;
    auto runtime = GatewayRuntime::start(EffectiveNetworkPolicy(policy, policy), config,
                                         {directory + "/resolv.conf", directory + "/hosts"});
    if (!runtime) {
        throw std::runtime_error(runtime.error().message());
    }
    return std::move(*runtime);
}

// Runs each side once per round, starting one later each round; the medians per side.
std::vector<double> rotate(int rounds, const std::vector<std::function<double()>>& sides) {
    std::vector<std::vector<double>> samples(sides.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < sides.size(); ++i) {
            // With four sides, round 0 runs 0, 1, 2, 3 and round 1 runs 1, 2, 3, 0. Samples are
            // filed under the side's own number, so the returned medians keep the order of the
            // given list, and callers index them by it.
            const std::size_t side = (i + static_cast<std::size_t>(round)) % sides.size();
            samples[side].push_back(sides[side]());
        }
    }
    std::vector<double> medians;
    for (auto& each : samples) {
        medians.push_back(median(each));
    }
    return medians;
}

// All four fields are finished text for the table. The target is shown next to the result for the
// reader; the exit status does not depend on it.
struct Row {
    std::string measure;
    std::string figures;
    std::string ratio;
    std::string target;
};

// Three doubles are passed whatever the pattern says, and unused ones are ignored, so a pattern
// may hold up to three conversions, all for doubles. Text beyond 255 characters is cut off.
std::string format(const char* pattern, double a, double b = 0, double c = 0) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

// Milliseconds of `run`, median over the rounds.
double time_ms(int rounds, const std::function<void()>& run) {
    std::vector<double> samples;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        run();
        samples.push_back(seconds_since(start) * 1000);
    }
    return median(samples);
}

int run_command(const std::vector<std::string>& arguments) {
    return Child(arguments).wait();
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--quick") {
            settings.quick = true;
            settings.rounds = 1;
            settings.wrk_seconds = 1;
            settings.tunnel_bytes = 64U << 20;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char directory_template[] = "/tmp/halvern-bench-XXXXXX";
    if (::mkdtemp(directory_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string directory = directory_template;
    std::vector<Row> rows;
    int status = 0;
    try {
        const std::size_t bytes = settings.tunnel_bytes;
        // The origins are declared before the gateway and tinyproxy, so they are destroyed after
        // them. That order matters because an origin's destructor waits for handlers that end only
        // when their connection does.
        Origin bulk(
            [bytes](int fd) {
                static const std::vector<char> chunk(1U << 16, 'x');
                for (std::size_t sent = 0; sent < bytes;) {
                    // The last piece is cut to what remains, so exactly the configured number of
                    // bytes is sent, which transfer checks on the other side.
                    const std::size_t size = std::min(chunk.size(), bytes - sent);
                    if (!send_all(fd, chunk.data(), size)) {
                        return;
                    }
                    sent += size;
                }
            },
            4);
        // Each kept-alive connection occupies a thread, so the pool is well above the 128
        // connections of the largest wrk run.
        Origin http(serve_http, 300);
        GatewayRuntime runtime = start_runtime(directory);
        Tinyproxy tinyproxy(directory);
        const std::uint16_t gateway = runtime.port();

        // Memory per open connection: 128 idle tunnels held open. First, before other phases leave
        // freed memory behind that new connections would reuse unseen.
        {
            // The handler blocks in a one-byte read until its tunnel closes, which keeps the
            // tunnel idle but open. With 130 threads, all 128 tunnels can be held at the same
            // time. The pool is created before the first memory reading so that its setup falls
            // outside the difference.
            Origin holding(
                [](int fd) {
                    char byte;
                    static_cast<void>(::recv(fd, &byte, 1, 0));
                },
                130);
            const long before = resident_kib();
            std::vector<int> tunnels;
            for (int i = 0; i < 128; ++i) {
                tunnels.push_back(open_connect(gateway, holding.port()));
            }
            // Gives the gateway and the handlers a moment to settle after the last tunnel opens,
            // before memory is read again.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const long after = resident_kib();
            // The tunnels have to be closed before the end of this block, since the holding origin
            // joins threads that are still waiting on them.
            for (const int fd : tunnels) {
                if (fd >= 0) {
                    ::close(fd);
                }
            }
            const double per = static_cast<double>(after - before) / 128;
            rows.push_back({"gateway memory per open connection (128 tunnels)",
                            format("%.0f KiB resident", per), format("%.0f KiB", per),
                            "<= 300 KiB"});
        }

        // Tunnels.
        {
            // The order of this list fixes the indexes used below: 0 is direct loopback, 1 is
            // CONNECT through the gateway, 2 is SOCKS5 through the gateway and 3 is CONNECT
            // through tinyproxy.
            const auto medians = rotate(
                settings.rounds,
                {[&] { return transfer([&] { return connect_to(bulk.port()); }, bytes); },
                 [&] {
                     return transfer([&] { return open_connect(gateway, bulk.port()); }, bytes);
                 },
                 [&] { return transfer([&] { return open_socks5(gateway, bulk.port()); }, bytes); },
                 [&] {
                     return transfer([&] { return open_connect(tinyproxy.port(), bulk.port()); },
                                     bytes);
                 }});
            rows.push_back({"CONNECT tunnel vs direct loopback",
                            format("%.0f vs %.0f MiB/s", medians[1], medians[0]),
                            format("%.2fx", medians[1] / medians[0]), ">= 0.5x"});
            rows.push_back({"SOCKS5 tunnel vs direct loopback",
                            format("%.0f vs %.0f MiB/s", medians[2], medians[0]),
                            format("%.2fx", medians[2] / medians[0]), ">= 0.5x"});
            rows.push_back({"CONNECT tunnel vs tinyproxy",
                            format("%.0f vs %.0f MiB/s", medians[1], medians[3]),
                            format("%.2fx", medians[1] / medians[3]), ""});
        }

        // HTTP forwarding.
        for (const int connections : {1, 16, 128}) {
            std::vector<WrkResult> results(2);
            std::vector<std::vector<WrkResult>> samples(2);
            for (int round = 0; round < settings.rounds; ++round) {
                for (int i = 0; i < 2; ++i) {
                    // Side 0 is the gateway and side 1 is tinyproxy, and they swap places each
                    // round. In a full run, 3 connection counts, 2 sides and 5 rounds of 4 seconds
                    // make about 120 seconds of load.
                    const int side = (i + round) % 2;
                    samples[static_cast<std::size_t>(side)].push_back(
                        run_wrk(directory, side == 0 ? gateway : tinyproxy.port(), http.port(),
                                true, connections, settings.wrk_seconds));
                }
            }
            for (std::size_t side = 0; side < 2; ++side) {
                std::vector<double> rate;
                std::vector<double> p50;
                std::vector<double> p99;
                for (const auto& each : samples[side]) {
                    rate.push_back(each.requests_per_second);
                    p50.push_back(each.p50_ms);
                    p99.push_back(each.p99_ms);
                }
                // Each figure gets its own median, so the rate, p50 and p99 of one row may come
                // from different rounds.
                results[side] = {median(rate), median(p50), median(p99)};
            }
            const std::string label = "HTTP forwarding, " + std::to_string(connections) +
                                      (connections == 1 ? " connection" : " connections") +
                                      " (limit " + std::to_string(kRequestLimit) + " req/conn)";
            rows.push_back({label + ", req/s vs tinyproxy",
                            format("%.0f vs %.0f req/s", results[0].requests_per_second,
                                   results[1].requests_per_second),
                            format("%.2fx", results[0].requests_per_second /
                                                std::max(results[1].requests_per_second, 1e-9)),
                            connections == 1 ? ">= 1.5x" : ">= 1.2x"});
            rows.push_back(
                {label + ", p50/p99",
                 format("%.2f/%.2f ms", results[0].p50_ms, results[0].p99_ms) +
                     format(" vs %.2f/%.2f ms", results[1].p50_ms, results[1].p99_ms),
                 format("%.2fx/", results[0].p50_ms / std::max(results[1].p50_ms, 1e-9)) +
                     format("%.2fx", results[0].p99_ms / std::max(results[1].p99_ms, 1e-9)),
                 "p99 <= 1x"});
        }

        // A reset connection's permit: reset one, then time until a new client is served.
        {
            const int reset = open_connect(gateway, http.port());
            // Lingering switched on with a timeout of 0 makes close send a reset instead of the
            // normal end of stream. The clock starts only after that close, so it covers just the
            // new client's CONNECT.
            const linger abortive{1, 0};
            ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            ::close(reset);
            const auto start = Clock::now();
            const int fresh = open_connect(gateway, http.port());
            const double ms = seconds_since(start) * 1000;
            if (fresh >= 0) {
                ::close(fresh);
            }
            rows.push_back({"new client served after a reset", format("%.2f ms", ms),
                            format("%.2f ms", ms), "<= 100 ms"});
        }

        // One launch of `true` through the whole road (the sandbox kept, launch, wait and
        // teardown) against bubblewrap's confinement of the same command, with and without a PID
        // namespace of its own as the road's relay has, and `true` run bare, in rotating order.
        // The road is held to twice the bubblewrap form with the PID namespace.
        {
            const int rounds = settings.quick ? 3 : 20;
            const std::string workspace = directory + "/workspace";
            std::filesystem::create_directory(workspace);
            auto road = halvern_bench::LaunchRoad::create(workspace);
            // Keeps the first error, from creating the road or from a launch. An empty string
            // means that every launch worked.
            std::string failure = road ? "" : road.error();
            // Each side takes one sample per call, because rotate repeats the calls and forms the
            // medians. Index 0 is the bare command, 1 is bwrap, 2 is bwrap with a PID namespace,
            // and 3 is the road when it could be created.
            std::vector<std::function<double()>> sides = {
                [] { return time_ms(1, [] { run_command({"/usr/bin/true"}); }); },
                [] {
                    return time_ms(1, [] {
                        run_command({"/usr/bin/bwrap", "--unshare-net", "--ro-bind", "/", "/",
                                     "/usr/bin/true"});
                    });
                },
                [] {
                    return time_ms(1, [] {
                        run_command({"/usr/bin/bwrap", "--unshare-net", "--unshare-pid",
                                     "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                     "/usr/bin/true"});
                    });
                }};
            // Without a road there is no fourth side, so medians[3] may be read only after
            // checking the road again, as the condition below does. The baselines are measured
            // either way.
            if (road) {
                sides.push_back([&] {
                    return time_ms(1, [&] {
                        if (auto launched = road->run_once(); !launched && failure.empty()) {
                            failure = launched.error();
                        }
                    });
                });
            }
            const auto medians = rotate(rounds, sides);
            const std::string baselines = format("bwrap pid %.2f ms, bwrap %.2f ms, bare %.2f ms",
                                                 medians[2], medians[1], medians[0]);
            if (road && failure.empty()) {
                rows.push_back(
                    {"launch of true through the whole road",
                     format("%.2f ms vs ", medians[3]) + baselines,
                     format("%.1fx bwrap pid, ", medians[3] / std::max(medians[2], 1e-9)) +
                         format("%.1fx bwrap, ", medians[3] / std::max(medians[1], 1e-9)) +
                         format("%.0fx bare", medians[3] / std::max(medians[0], 1e-9)),
                     "<= 2x bwrap pid"});
            } else {
                // One failed launch is enough to withhold the road's figure, since a failed run
                // may be shorter than a real one. The baselines are still reported along with the
                // first error.
                rows.push_back({"launch of true through the whole road",
                                baselines + " (" + failure + ")", "not measured", ""});
            }
        }
        // A configuration of 100 profiles, each inheriting from the one before: loaded and every
        // profile resolved, against reading the same document alone.
        {
            // Profile p1, for example, inherits from p0 and p2 from p1, so resolving p99 has a
            // chain of 99 ancestors behind it. Only p0 has no parent.
            std::string text = "default_profile = 'p0'\n";
            for (int i = 0; i < 100; ++i) {
                text += "[profiles.p" + std::to_string(i) + "]\ndescription = 'profile " +
                        std::to_string(i) + "'\n";
                if (i > 0) {
                    text += "inherits = ['p" + std::to_string(i - 1) + "']\n";
                }
                text += "[profiles.p" + std::to_string(i) + ".network]\nmode = 'enabled'\n";
            }
            const int rounds = settings.quick ? 3 : 20;
            // Collects success over all rounds. Once it is false, the && skips the remaining reads
            // and resolves, so the times of a failed run mean nothing and the row is marked as
            // failed.
            bool resolved = true;
            const double read = time_ms(
                rounds, [&] { resolved = resolved && halvern_config::read_document(text); });
            const double load = time_ms(rounds, [&] {
                auto config = halvern_config::resolve::Config::from_toml(text);
                resolved = resolved && config.has_value();
                // The test on config ends the loop at once when the document did not load, so the
                // dereference below is reached only with a value.
                for (int i = 0; config && i < 100; ++i) {
                    resolved = resolved && halvern_config::resolve::resolve_for_platform(
                                               *config, "p" + std::to_string(i),
                                               halvern_config::model::PlatformId::Macos);
                }
            });
            rows.push_back({"load and resolve 100 profiles vs reading them",
                            format("%.2f vs %.2f ms", load, read) + (resolved ? "" : " (failed)"),
                            format("%.2fx", load / std::max(read, 1e-9)), ""});
        }
        // TOML documents through the Python extension against Python's tomllib on the same
        // text, in one interpreter: a profile of thousands of rules (an array of tables), and
        // one profile of a hundred checked. The script prints its rows.
        {
            const std::string out = directory + "/toml_documents.out";
            const int rounds = settings.quick ? 3 : 15;
            const int exit_status = Child({"/usr/bin/python3", HALVERN_TOML_BENCH_SCRIPT,
                                           HALVERN_PYTHON_TREE, std::to_string(rounds)},
                                          out)
                                        .wait();
            // Each line of the script's output is one row with its cells separated by tabs. Rows
            // printed before a failure are kept, and the failure adds a row of its own.
            std::istringstream lines(read_text(out));
            for (std::string line; std::getline(lines, line);) {
                std::vector<std::string> cells;
                std::istringstream fields(line);
                for (std::string cell; std::getline(fields, cell, '\t');) {
                    cells.push_back(cell);
                }
                // Pads a short line with empty cells and drops extra ones, so the four indexes
                // below are valid for any line, even an empty one.
                cells.resize(4);
                rows.push_back({cells[0], cells[1], cells[2], cells[3]});
            }
            if (exit_status != 0) {
                rows.push_back(
                    {"TOML documents vs tomllib", "the script failed", "not measured", ""});
            }
        }
        // The grant store: one put and one get on a store already holding many grants, against
        // the same on a store holding one.
        {
            namespace perm = halvern_permissions;
            // Equal numbers build requests from the same values and different numbers differ in
            // tool name and path. That is what lets the timed lookups ask again for grants 0 and
            // 7, which were stored earlier.
            const auto request_for = [](int i) {
                const auto capability =
                    perm::FilesystemCapability::create(perm::FilesystemOperation::Read,
                                                       "/Users/dev/project" + std::to_string(i))
                        .value();
                return perm::PermissionRequest::create(
                           "tool-" + std::to_string(i), "0.6.0", std::string(64, 'a'),
                           std::string(64, 'b'), perm::PlatformId::Macos, "x86_64",
                           perm::PermissionSet().with_filesystem(capability))
                    .value();
            };
            perm::GrantAuthority authority;
            // Approves the request for all the capabilities it asks for and stores the grant. The
            // result is false if either step fails, and the store is not touched without a grant.
            const auto put = [&](const perm::PermissionStore& store, int i) {
                const auto request = request_for(i);
                const auto grant =
                    authority.approve_with(request, request.capabilities(),
                                           perm::PermissionScope::Persistent, std::nullopt);
                return grant && store.put(*grant, request).has_value();
            };
            const int held = settings.quick ? 100 : 1000;
            const auto small = perm::PermissionStore::open(directory + "/one.json").value();
            const auto large = perm::PermissionStore::open(directory + "/many.json").value();
            bool stored = put(small, 0);
            // Stops at the first failure, so a broken store does not cost a thousand attempts.
            for (int i = 0; i < held && stored; ++i) {
                stored = put(large, i);
            }
            const int rounds = settings.quick ? 3 : 10;
            // Continues after the numbers already stored, so every timed put adds a new grant: a
            // full run with ten rounds uses 1000 to 1009.
            int next = held;
            // The put stands before the && so that it runs in each round even after an earlier
            // failure; the other order would skip the work being timed. Building and approving the
            // request is part of the time on both sides of the comparison.
            const double put_one = time_ms(rounds, [&] { stored = put(small, 1) && stored; });
            const double put_many = time_ms(rounds, [&] { stored = put(large, next++) && stored; });
            const double get_one =
                time_ms(rounds, [&] { stored = small.get(request_for(0)).has_value() && stored; });
            const double get_many =
                time_ms(rounds, [&] { stored = large.get(request_for(7)).has_value() && stored; });
            const std::string label =
                "grant store put/get, " + std::to_string(held) + " grants vs 1";
            rows.push_back({label,
                            format("put %.2f vs %.2f ms, ", put_many, put_one) +
                                format("get %.2f vs %.2f ms", get_many, get_one) +
                                (stored ? "" : " (failed)"),
                            format("%.1fx/%.1fx", put_many / std::max(put_one, 1e-9),
                                   get_many / std::max(get_one, 1e-9)),
                            ""});
        }
        static_cast<void>(runtime.shutdown());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "benchmark failed: %s\n", failure.what());
        status = 1;
    }
    // Runs after the try block has destroyed the proxies and origins, on success and on failure
    // alike, so nothing started there is still using the directory.
    std::filesystem::remove_all(directory);

    // The starting widths are the lengths of the headings "measure", "figures" and "ratio", so a
    // column is never narrower than its title. The last column needs no padding. The casts are
    // there because the * in a printf width takes an int.
    std::size_t widths[3] = {7, 7, 5};
    for (const auto& row : rows) {
        widths[0] = std::max(widths[0], row.measure.size());
        widths[1] = std::max(widths[1], row.figures.size());
        widths[2] = std::max(widths[2], row.ratio.size());
    }
    std::printf("%-*s | %-*s | %-*s | %s\n", static_cast<int>(widths[0]), "measure",
                static_cast<int>(widths[1]), "figures", static_cast<int>(widths[2]), "ratio",
                "target");
    for (const auto& row : rows) {
        std::printf("%-*s | %-*s | %-*s | %s\n", static_cast<int>(widths[0]), row.measure.c_str(),
                    static_cast<int>(widths[1]), row.figures.c_str(), static_cast<int>(widths[2]),
                    row.ratio.c_str(), row.target.c_str());
    }
    return status;
}
