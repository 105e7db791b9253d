// Real clients through the gateway: curl and Python's urllib, each a child process with a time
// limit, reach an origin of the test's own through a loopback listener that joins them to the
// gateway's ingress streams. Names resolve through an injected resolver only, never real DNS.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "halvern_network_proxy_testing/child_process.hpp"
#include "halvern_network_proxy_testing/origin.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"
#include "support/fakes.hpp"
#include "support/test_listener.hpp"
#include "support/threaded.hpp"

namespace {

using halvern_network_proxy::NameDecision;
using halvern_network_proxy::NetworkGateway;
using halvern_network_proxy::SocketAddress;
using halvern_network_proxy::config::GatewayConfig;
using halvern_test::ChildResult;
using halvern_test::FakePolicy;
using halvern_test::FakeResolver;
using halvern_test::Origin;
using halvern_test::TestListener;
using halvern_test::ThreadedContext;

const std::string kCurl = "/usr/bin/curl";
const std::string kPython = "/usr/bin/python3";
// A hang guard, not a measurement: every client also has a limit of its own below this one.
constexpr std::chrono::seconds kChildLimit{60};

// Larger than every socket and relay buffer on the way, so every hop has to wait for the next.
std::string make_body(std::size_t size = 300'000) {
    std::string body;
    for (int line = 0; body.size() < size; ++line) {
        body += "origin line " + std::to_string(line) + "\n";
    }
    return body;
}

// Reads one request with a Content-Length body, keeps all of it, and answers with its size.
Origin::Handler keep_upload(std::shared_ptr<std::string> request) {
    return [request](halvern_test::PeerSocket& peer) {
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && ::recv(peer.fd(), &c, 1, 0) == 1) {
            head += c;
        }
        const auto field = head.find("\r\nContent-Length: ");
        const std::size_t size =
            field == std::string::npos ? 0 : std::stoul(head.substr(field + 18));
        *request = head + peer.receive(size);
        const std::string text = "received " + std::to_string(request->size() - head.size());
        peer.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
                  text);
    };
}

std::string describe(const ChildResult& result) {
    return "exit " + std::to_string(result.exit_code) + (result.timed_out ? " (killed)" : "") +
           ", " + std::to_string(result.out.size()) + " bytes out, stderr: " + result.err;
}

class RealClientTest : public testing::Test {
  protected:
    RealClientTest()
        : origin_(Origin::reply_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                     "Content-Length: " +
                                         std::to_string(body_.size()) + "\r\n\r\n" + body_,
                                     received_)) {
        // "origin.test" and any other name resolve to the origin; the gateway checks the port.
        resolver_->answer = halvern_network_proxy::resolver::ResolveResult(
            std::vector<SocketAddress>{halvern_network_proxy::socket_v4({127, 0, 0, 1}, port())});
        policy_->name = [this](std::string_view host) {
            std::lock_guard lock(names_mutex_);
            names_.emplace_back(host);
            return host == "denied.test" ? NameDecision::Deny : NameDecision::Allow;
        };
        listener_.emplace(
            runtime_, NetworkGateway::with_resolver(resolver_, policy_, GatewayConfig{}).value());
    }

    std::uint16_t port() const { return origin_.port(); }
    std::string origin_url(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(port()) + path;
    }
    std::string proxy_address() const { return "127.0.0.1:" + std::to_string(listener_->port()); }

    // The child's whole environment: nothing of this machine's, no proxy variable above all.
    static ChildResult run(std::vector<std::string> arguments) {
        const std::string program = arguments.front();
        return halvern_test::run_child(program, std::move(arguments),
                                       {"PATH=/usr/bin:/bin", "LC_ALL=C"}, kChildLimit);
    }

    // -q first, so no curlrc of this machine adds options.
    static ChildResult curl(std::vector<std::string> options, const std::string& url) {
        std::vector<std::string> arguments = {kCurl,          "-q",         "--silent",
                                              "--show-error", "--max-time", "20"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(url);
        return run(std::move(arguments));
    }

    std::vector<std::string> names_asked() {
        std::lock_guard lock(names_mutex_);
        return names_;
    }
    // Read on the gateway's own thread, where the resolver counts.
    int resolver_calls() {
        return runtime_.call([this] { return resolver_->calls; });
    }

    void expect_request(const std::string& request_line, const std::string& host) const {
        EXPECT_TRUE(received_->starts_with(request_line + "\r\n")) << *received_;
        EXPECT_NE(received_->find("\r\nHost: " + host + "\r\n"), std::string::npos) << *received_;
    }

    ThreadedContext runtime_;
    const std::string body_ = make_body();
    std::shared_ptr<std::string> received_ = std::make_shared<std::string>();
    Origin origin_;
    std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
    std::shared_ptr<FakePolicy> policy_ = std::make_shared<FakePolicy>();
    std::mutex names_mutex_;
    std::vector<std::string> names_;
    std::optional<TestListener> listener_;
};

TEST_F(RealClientTest, CurlAbsoluteFormRequestIsForwardedInOriginForm) {
    const auto result =
        curl({"--proxy", "http://" + proxy_address()}, origin_url("127.0.0.1", "/plain?q=1"));
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_TRUE(result.out == body_) << describe(result);
    expect_request("GET /plain?q=1 HTTP/1.1", "127.0.0.1:" + std::to_string(port()));
    // curl asks its proxy to keep the connection; that field is for the gateway alone.
    EXPECT_EQ(received_->find("Proxy-Connection"), std::string::npos) << *received_;
    EXPECT_EQ(resolver_calls(), 0);
}

// Large enough that curl asks for 100-continue first, as it does for big uploads.
TEST_F(RealClientTest, CurlUploadIsForwardedWhole) {
    auto request = std::make_shared<std::string>();
    Origin upload_origin(keep_upload(request));
    halvern_sys::testing::TemporaryDirectory directory;
    const std::string upload = make_body(3'000'000);
    const auto result =
        curl({"--proxy", "http://" + proxy_address(), "--data-binary",
              "@" + directory.write("upload", upload)},
             "http://127.0.0.1:" + std::to_string(upload_origin.port()) + "/upload");
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_EQ(result.out, "received " + std::to_string(upload.size()));
    EXPECT_TRUE(request->starts_with("POST /upload HTTP/1.1\r\n")) << request->substr(0, 300);
    EXPECT_NE(request->find("\r\nExpect: 100-continue\r\n"), std::string::npos)
        << request->substr(0, 300);
    EXPECT_TRUE(request->ends_with("\r\n\r\n" + upload)) << request->substr(0, 300);
}

TEST_F(RealClientTest, CurlConnectTunnelCarriesItsOwnRequest) {
    const auto result = curl(
        {"--proxytunnel", "--proxy", "http://" + proxy_address(), "--write-out", "%{http_connect}"},
        origin_url("origin.test", "/tunnel"));
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_TRUE(result.out == body_ + "200") << describe(result);
    expect_request("GET /tunnel HTTP/1.1", "origin.test:" + std::to_string(port()));
    EXPECT_EQ(names_asked(), std::vector<std::string>{"origin.test"});
    EXPECT_EQ(resolver_calls(), 1);
}

TEST_F(RealClientTest, CurlSocks5HandsTheNameToTheGateway) {
    const auto result =
        curl({"--socks5-hostname", proxy_address()}, origin_url("origin.test", "/socks"));
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_TRUE(result.out == body_) << describe(result);
    expect_request("GET /socks HTTP/1.1", "origin.test:" + std::to_string(port()));
    EXPECT_EQ(names_asked(), std::vector<std::string>{"origin.test"});
    EXPECT_EQ(resolver_calls(), 1);
}

// One curl of 70 URLs, as a client of a keep-alive proxy: the answer to the 64th request says
// that the connection ends, so curl takes a new one for the rest and every URL is answered.
TEST_F(RealClientTest, CurlOfSeventyUrlsTakesANewConnectionWhenTold) {
    std::vector<std::string> arguments = {kCurl,         "-q",
                                          "--silent",    "--show-error",
                                          "--max-time",  "40",
                                          "--proxy",     "http://" + proxy_address(),
                                          "--write-out", "%{http_code} %{num_connects}\n"};
    std::string expected;
    for (int i = 1; i <= 70; ++i) {
        arguments.insert(arguments.end(), {"--output", "/dev/null",
                                           origin_url("127.0.0.1", "/" + std::to_string(i))});
        expected += i == 1 || i == 65 ? "200 1\n" : "200 0\n";
    }
    const auto result = run(std::move(arguments));
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(origin_.accepted(), 70);
}

TEST_F(RealClientTest, PythonUrllibThroughTheProxy) {
    // The URLs come in as arguments: the program text is fixed.
    const std::string program =
        "import sys, urllib.request\n"
        "opener = urllib.request.build_opener(urllib.request.ProxyHandler({'http': sys.argv[1]}))\n"
        "with opener.open(sys.argv[2], timeout=20) as response:\n"
        "    sys.stdout.write('%d\\n' % response.status)\n"
        "    sys.stdout.flush()\n"
        "    sys.stdout.buffer.write(response.read())\n";
    const auto result = run({kPython, "-I", "-c", program, "http://" + proxy_address(),
                             origin_url("origin.test", "/python")});
    ASSERT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_TRUE(result.out == "200\n" + body_) << describe(result);
    expect_request("GET /python HTTP/1.1", "origin.test:" + std::to_string(port()));
    EXPECT_EQ(names_asked(), std::vector<std::string>{"origin.test"});
}

TEST_F(RealClientTest, DeniedDestinationGetsTheGatewaysReply) {
    const std::string proxy = "http://" + proxy_address();
    const struct {
        const char* label;
        std::vector<std::string> options;
        int exit_code;
        std::string out;
        std::string error_text;
    } cases[] = {
        // An own reply of the gateway: curl reports the transfer as done, with the 403.
        {"absolute-form request",
         {"--proxy", proxy, "--write-out", "%{http_code}"},
         0,
         "destination denied\n403",
         ""},
        // curl ends with CURLE_RECV_ERROR when its proxy refuses the tunnel.
        {"CONNECT",
         {"--proxytunnel", "--proxy", proxy, "--write-out", "%{http_connect}"},
         56,
         "403",
         "CONNECT tunnel failed, response 403"},
        // Reply code 2, connection not allowed by ruleset: curl's CURLE_PROXY.
        {"SOCKS5",
         {"--socks5-hostname", proxy_address()},
         97,
         "",
         "SOCKS5 connection to denied.test. (2)"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        const auto result =
            curl(entry.options, "http://denied.test:" + std::to_string(port()) + "/");
        EXPECT_EQ(result.exit_code, entry.exit_code) << describe(result);
        EXPECT_EQ(result.out, entry.out);
        EXPECT_NE(result.err.find(entry.error_text), std::string::npos) << result.err;
    }
    EXPECT_EQ(names_asked(), std::vector<std::string>(3, "denied.test"));
    EXPECT_EQ(resolver_calls(), 0);
    EXPECT_EQ(origin_.accepted(), 0);
}

}  // namespace
