// The c-ares stub resolver driven from Asio. Each lookup gets a channel of its own, so that
// abandoning one lookup (its DNS time-out passed) never cancels another: ares_cancel would end
// every query of a shared channel.
#include <ares.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <map>
#include <mutex>

#include "ascii.hpp"
#include "halvern_network_proxy/resolver.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_network_proxy::resolver {

namespace asio = boost::asio;

namespace {

void ensure_library_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// c-ares opens its sockets through these, so that every one is close-on-exec and none raises
// SIGPIPE.
ares_socket_t open_socket(int domain, int type, int protocol, void*) {
    return ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}
int close_socket(ares_socket_t fd, void*) {
    return ::close(fd);
}
int connect_socket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*) {
    return ::connect(fd, address, length);
}
ares_ssize_t receive_from(ares_socket_t fd, void* buffer, std::size_t length, int flags,
                          sockaddr* from, ares_socklen_t* from_length, void*) {
    return ::recvfrom(fd, buffer, length, flags, from, from_length);
}
ares_ssize_t send_vector(ares_socket_t fd, const iovec* vector, int count, void*) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(vector);
    message.msg_iovlen = static_cast<std::size_t>(count);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}
const ares_socket_functions kSocketFunctions = {open_socket, close_socket, connect_socket,
                                                receive_from, send_vector};

// Builds a channel that knows only what we tell it: our name servers, DNS lookups only (the
// hosts table is ours), no search domains (the search list is ours too: each name it makes is
// judged before it is asked for), and the resolver's default timing stated explicitly so that
// neither the environment nor the system files change it.
std::expected<ares_channel, std::string> make_channel(const DnsConfiguration& configuration,
                                                      ares_sock_state_cb state_callback,
                                                      void* callback_data) {
    ensure_library_initialised();
    char lookups[] = "b";
    ares_options options{};
    int mask = ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS | ARES_OPT_NDOTS | ARES_OPT_TIMEOUTMS |
               ARES_OPT_TRIES | ARES_OPT_SORTLIST | ARES_OPT_NOROTATE | ARES_OPT_FLAGS;
    options.lookups = lookups;
    options.domains = nullptr;
    options.ndomains = 0;
    options.ndots = 1;
    options.timeout = 5000;
    options.tries = 4;
    options.nsort = 0;
    options.sortlist = nullptr;
    options.flags = 0;
    if (state_callback != nullptr) {
        mask |= ARES_OPT_SOCK_STATE_CB;
        options.sock_state_cb = state_callback;
        options.sock_state_cb_data = callback_data;
    }
    ares_channel channel = nullptr;
    if (const int status = ares_init_options(&channel, &options, mask); status != ARES_SUCCESS) {
        return std::unexpected(std::string(ares_strerror(status)));
    }
    std::vector<ares_addr_port_node> servers(configuration.nameservers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const SocketAddress& server = configuration.nameservers[i];
        ares_addr_port_node& node = servers[i];
        node.next = i + 1 < servers.size() ? &servers[i + 1] : nullptr;
        node.udp_port = server.port();
        node.tcp_port = server.port();
        if (const auto* v4 = std::get_if<Ipv4Address>(&server.ip())) {
            node.family = AF_INET;
            std::memcpy(&node.addr.addr4, v4->octets.data(), 4);
        } else {
            node.family = AF_INET6;
            std::memcpy(&node.addr.addr6, std::get<Ipv6Address>(server.ip()).octets.data(), 16);
        }
    }
    if (const int status = ares_set_servers_ports(channel, servers.data());
        status != ARES_SUCCESS) {
        ares_destroy(channel);
        return std::unexpected(std::string(ares_strerror(status)));
    }
    ares_set_socket_functions(channel, &kSocketFunctions, nullptr);
    return channel;
}

// The names a lookup of `host` asks for, in the system resolver's order with its default of
// one dot: a name with a dot as it is first, then with each search domain; a name without one
// with each search domain first, then as it is; a name with a final dot only as it is.
std::vector<std::string> names_to_ask(const std::string& host,
                                      const std::vector<std::string>& search_domains) {
    if (host.ends_with('.')) {
        return {host};
    }
    const bool as_it_is_first = host.find('.') != std::string::npos;
    std::vector<std::string> names;
    if (as_it_is_first) {
        names.push_back(host);
    }
    for (const std::string& domain : search_domains) {
        names.push_back(host + "." + domain);
    }
    if (!as_it_is_first) {
        names.push_back(host);
    }
    return names;
}

// How the hosts table compares names: without final dots (as the policy judges them), in ASCII
// lower case.
std::string hosts_key(std::string_view name) {
    while (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    return detail::ascii_lower(name);
}

// One lookup: its channel, the descriptors c-ares asked us to watch and its retry timer, and
// the names still to ask for. Shared with every pending Asio handler, which checks `finished`
// before touching c-ares.
class Lookup : public std::enable_shared_from_this<Lookup> {
  public:
    Lookup(asio::io_context& context, std::uint16_t port, std::vector<std::string> names,
           NameJudge may_ask, ResolveHandler handler)
        : context_(context),
          timer_(context),
          port_(port),
          names_(std::move(names)),
          may_ask_(std::move(may_ask)),
          handler_(std::move(handler)) {}

    ~Lookup() { finish(); }

    std::expected<void, std::string> start(const DnsConfiguration& configuration) {
        channel_ = HALVERN_TRY(make_channel(configuration, &Lookup::on_socket_state, this));
        if (!ask_next()) {
            return std::unexpected(std::string(ares_strerror(ARES_ENOTFOUND)));
        }
        return {};
    }

    ResolveHandler take_handler() { return std::move(handler_); }

    // Stops everything; no handler of ours runs afterwards.
    void finish() {
        if (finished_) {
            return;
        }
        finished_ = true;
        timer_.cancel();
        for (auto& [fd, watch] : watches_) {
            watch.descriptor->cancel();
            watch.descriptor->release();
        }
        watches_.clear();
        if (channel_ != nullptr) {
            // Runs on_answer with ARES_EDESTRUCTION, which `finished_` silences.
            ares_destroy(channel_);
            channel_ = nullptr;
        }
        handler_ = nullptr;
    }

  private:
    // Queries the next name the judge allows; false when none is left.
    bool ask_next() {
        while (next_name_ < names_.size()) {
            const std::string& name = names_[next_name_++];
            if (!may_ask_(name)) {
                continue;
            }
            ares_addrinfo_hints hints{};
            hints.ai_family = AF_UNSPEC;
            // In the order the answers arrive; the sort would also open probe sockets of its own.
            hints.ai_flags = ARES_AI_NOSORT;
            ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, &Lookup::on_answer, this);
            arm_timer();
            return true;
        }
        return false;
    }

    struct Watch {
        std::unique_ptr<asio::posix::stream_descriptor> descriptor;
        std::uint64_t generation = 0;
        bool want_read = false;
        bool want_write = false;
        bool read_pending = false;
        bool write_pending = false;
    };

    static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<Lookup*>(data);
        if (self->finished_ && self->watches_.empty()) {
            return;
        }
        if (readable == 0 && writable == 0) {
            // c-ares closes the descriptor right after this; it must leave Asio's hands first.
            if (auto found = self->watches_.find(fd); found != self->watches_.end()) {
                found->second.descriptor->cancel();
                found->second.descriptor->release();
                self->watches_.erase(found);
            }
            return;
        }
        auto [entry, inserted] = self->watches_.try_emplace(fd);
        if (inserted) {
            entry->second.descriptor =
                std::make_unique<asio::posix::stream_descriptor>(self->context_, fd);
            entry->second.generation = ++self->generations_;
        }
        entry->second.want_read = readable != 0;
        entry->second.want_write = writable != 0;
        self->arm(fd);
    }

    void arm(ares_socket_t fd) {
        auto found = watches_.find(fd);
        if (found == watches_.end() || finished_) {
            return;
        }
        Watch& watch = found->second;
        // A descriptor number that c-ares closed and opened again gets a new generation, so a
        // stale completion of the old one is recognised.
        const std::uint64_t identity = watch.generation;
        const auto wait = [&](bool read, bool& pending) {
            pending = true;
            watch.descriptor->async_wait(
                read ? asio::posix::stream_descriptor::wait_read
                     : asio::posix::stream_descriptor::wait_write,
                [self = shared_from_this(), fd, identity, read](boost::system::error_code error) {
                    self->on_ready(fd, identity, error, read);
                });
        };
        if (watch.want_read && !watch.read_pending) {
            wait(true, watch.read_pending);
        }
        if (watch.want_write && !watch.write_pending) {
            wait(false, watch.write_pending);
        }
    }

    void on_ready(ares_socket_t fd, std::uint64_t identity, boost::system::error_code error,
                  bool read) {
        auto found = watches_.find(fd);
        if (finished_ || found == watches_.end() || found->second.generation != identity) {
            return;
        }
        (read ? found->second.read_pending : found->second.write_pending) = false;
        if (error) {
            return;
        }
        ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
        if (!finished_) {
            arm(fd);
            arm_timer();
        }
    }

    void arm_timer() {
        if (finished_) {
            return;
        }
        timeval limit{};
        if (ares_timeout(channel_, nullptr, &limit) == nullptr) {
            timer_.cancel();
            return;
        }
        timer_.expires_after(std::chrono::seconds(limit.tv_sec) +
                             std::chrono::microseconds(limit.tv_usec));
        timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
            if (error || self->finished_) {
                return;
            }
            ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            self->arm_timer();
        });
    }

    static void on_answer(void* data, int status, int, ares_addrinfo* answer) {
        auto* self = static_cast<Lookup*>(data);
        if (self->finished_) {
            if (answer != nullptr) {
                ares_freeaddrinfo(answer);
            }
            return;
        }
        // As the system resolver does: a name that does not exist, or has no address, passes
        // the lookup on to the next name; any other answer ends it.
        const bool ask_further = status == ARES_ENOTFOUND || status == ARES_ENODATA;
        ResolveResult result;
        if (status != ARES_SUCCESS) {
            result = std::unexpected(halvern_sys::IoError::other(ares_strerror(status)));
        } else {
            std::vector<SocketAddress> addresses;
            for (const ares_addrinfo_node* node = answer != nullptr ? answer->nodes : nullptr;
                 node != nullptr; node = node->ai_next) {
                if (const auto address = from_sockaddr(node->ai_addr)) {
                    addresses.push_back(with_port(address->ip(), self->port_));
                }
            }
            result = std::move(addresses);
        }
        if (answer != nullptr) {
            ares_freeaddrinfo(answer);
        }
        // Delivered from the context after c-ares has returned: the handler may destroy us.
        asio::post(self->context_, [self = self->shared_from_this(), ask_further,
                                    result = std::move(result)]() mutable {
            if (self->finished_ || !self->handler_ || (ask_further && self->ask_next())) {
                return;
            }
            auto handler = std::move(self->handler_);
            self->handler_ = nullptr;
            handler(std::move(result));
        });
    }

    asio::io_context& context_;
    asio::steady_timer timer_;
    std::uint16_t port_;
    std::vector<std::string> names_;
    std::size_t next_name_ = 0;
    NameJudge may_ask_;
    ResolveHandler handler_;
    ares_channel channel_ = nullptr;
    std::map<ares_socket_t, Watch> watches_;
    std::uint64_t generations_ = 0;
    bool finished_ = false;
};

class LookupOperation final : public ResolveOperation {
  public:
    explicit LookupOperation(std::shared_ptr<Lookup> lookup) : lookup_(std::move(lookup)) {}
    ~LookupOperation() override {
        if (lookup_) {
            lookup_->finish();
        }
    }

  private:
    std::shared_ptr<Lookup> lookup_;
};

// An answer that needs no query: delivered from the context unless abandoned first.
class ImmediateOperation final : public ResolveOperation {
  public:
    ImmediateOperation(asio::io_context& context, ResolveResult result, ResolveHandler handler)
        : state_(std::make_shared<State>(std::move(handler))) {
        asio::post(context, [state = state_, result = std::move(result)]() mutable {
            if (state->handler) {
                auto handler = std::move(state->handler);
                state->handler = nullptr;
                handler(std::move(result));
            }
        });
    }
    ~ImmediateOperation() override { state_->handler = nullptr; }

  private:
    struct State {
        explicit State(ResolveHandler h) : handler(std::move(h)) {}
        ResolveHandler handler;
    };
    std::shared_ptr<State> state_;
};

}  // namespace

std::expected<std::shared_ptr<SystemResolver>, std::string> SystemResolver::create(
    const DnsConfigurationSource& source) {
    auto configuration = HALVERN_TRY(DnsConfiguration::read(source));
    // Building one channel now proves that c-ares takes the configuration.
    const ares_channel probe = HALVERN_TRY(make_channel(configuration, nullptr, nullptr));
    ares_destroy(probe);
    return std::make_shared<SystemResolver>(std::move(configuration));
}

std::unique_ptr<ResolveOperation> SystemResolver::resolve(asio::io_context& context,
                                                          std::string host, std::uint16_t port,
                                                          NameJudge may_ask,
                                                          ResolveHandler handler) {
    if (const auto ip = halvern_policy::network::parse_ip_address(host)) {
        return std::make_unique<ImmediateOperation>(
            context, std::vector<SocketAddress>{with_port(*ip, port)}, std::move(handler));
    }
    // The hosts table is asked for the name itself, as the policy judged it, before any query.
    const std::string wanted = hosts_key(host);
    std::vector<SocketAddress> from_hosts;
    for (const HostsEntry& entry : configuration_.hosts) {
        if (hosts_key(entry.name) == wanted) {
            from_hosts.push_back(with_port(entry.address.ip(), port));
        }
    }
    if (!from_hosts.empty()) {
        return std::make_unique<ImmediateOperation>(context, std::move(from_hosts),
                                                    std::move(handler));
    }
    auto lookup =
        std::make_shared<Lookup>(context, port, names_to_ask(host, configuration_.search_domains),
                                 std::move(may_ask), std::move(handler));
    if (auto started = lookup->start(configuration_); !started) {
        ResolveHandler handler_back = lookup->take_handler();
        lookup->finish();
        return std::make_unique<ImmediateOperation>(
            context, std::unexpected(halvern_sys::IoError::other(started.error())),
            std::move(handler_back));
    }
    return std::make_unique<LookupOperation>(std::move(lookup));
}

}  // namespace halvern_network_proxy::resolver
