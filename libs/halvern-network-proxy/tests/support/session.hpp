#pragma once

// Whole ingress connections for the session tests: a gateway with a scripted resolver and
// policy on a thread of its own, and the host's end of each connection for the test to play.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "entry.hpp"
#include "halvern_network_proxy_testing/loopback.hpp"
#include "support/bytes.hpp"
#include "support/fakes.hpp"
#include "support/threaded.hpp"

namespace halvern_test {

inline std::string port_bytes(std::uint16_t port) {
    return bytes({port >> 8, port & 0xff});
}

inline std::string socks_reply(int code) {
    return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0});
}

class SessionTest : public testing::Test {
  protected:
    SessionTest() {
        config_.handshake_timeout = halvern_text::Duration::from_millis(500);
        config_.dns_timeout = halvern_text::Duration::from_millis(200);
        config_.connect_timeout = halvern_text::Duration::from_millis(200);
        config_.response_header_timeout = halvern_text::Duration::from_millis(300);
        config_.relay_idle_timeout = halvern_text::Duration::from_secs(5);
    }

    struct Connection {
        PeerSocket host;
        std::future<std::expected<void, halvern_network_proxy::GatewayError>> result;
    };

    // A new ingress connection; the preamble is written unless `preamble` says otherwise.
    Connection open(std::optional<std::string> preamble = std::nullopt) {
        if (!gateway_) {
            gateway_ =
                halvern_network_proxy::NetworkGateway::with_resolver(resolver_, policy_, config_)
                    .value();
        }
        auto pair = halvern_network_proxy::streams::make_ingress_pair(runtime_.context).value();
        PeerSocket host(pair.first.release());
        const int flags = ::fcntl(host.fd(), F_GETFL);
        ::fcntl(host.fd(), F_SETFL, flags & ~O_NONBLOCK);
        const auto key = gateway_->ingress_key().preamble();
        host.send(preamble.value_or(std::string(key.begin(), key.end())));
        auto result = runtime_.spawn(halvern_network_proxy::gateway::serve_connection(
            gateway_->inner(), std::move(pair.second)));
        return Connection{std::move(host), std::move(result)};
    }

    ThreadedContext runtime_;
    std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
    std::shared_ptr<FakePolicy> policy_ = std::make_shared<FakePolicy>();
    halvern_network_proxy::config::GatewayConfig config_;
    std::optional<halvern_network_proxy::NetworkGateway> gateway_;
};

}  // namespace halvern_test
