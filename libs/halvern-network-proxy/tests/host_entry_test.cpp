// The host-facing entry: a host's own ingress stream served on the host's event loop, its
// result, and cancellation by the host.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "halvern_network_proxy/gateway.hpp"
#include "halvern_network_proxy_testing/origin.hpp"
#include "support/bytes.hpp"
#include "support/fakes.hpp"

namespace {

using halvern_network_proxy::GatewayError;
using halvern_network_proxy::NetworkGateway;
using halvern_network_proxy::config::GatewayConfig;
using halvern_network_proxy::gateway::ConnectionServing;
using halvern_network_proxy::gateway::IngressStream;
using halvern_sys::IoError;
using halvern_test::bytes;
using halvern_test::FakePolicy;
using halvern_test::FakeResolver;
using halvern_test::Origin;
using halvern_text::Duration;
using Result = std::expected<void, GatewayError>;

// What a scripted stream was given and did; outlives the stream, which the gateway destroys.
struct Script {
    // The context is held by reference and must outlive the script, since completions are posted
    // to it.
    explicit Script(boost::asio::io_context& context) : context(context) {}

    boost::asio::io_context& context;
    std::string input;
    // Tells an empty input that is finished from one that is merely quiet. When true, a read on
    // empty input completes with 0 bytes, the end of the stream; when false, the read is parked.
    bool input_ended = false;
    std::string output;
    bool sent_end = false;
    bool destroyed = false;
    // The buffer and callback of a parked read. A non-empty pending_read is also how a test sees
    // that the gateway is waiting for input.
    std::span<std::uint8_t> pending_into;
    IngressStream::Completion pending_read;
};

// An in-memory stream whose input the test gives up front (or never ends).
class ScriptedStream final : public IngressStream {
  public:
    explicit ScriptedStream(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    ~ScriptedStream() override { script_->destroyed = true; }

    void start_read(std::span<std::uint8_t> into, Completion done) override {
        auto& script = *script_;
        if (script.input.empty() && !script.input_ended) {
            script.pending_into = into;
            script.pending_read = std::move(done);
            return;
        }
        // A read takes at most what the buffer holds and leaves the rest for the next one: with 50
        // bytes of input and room for 37, 13 remain.
        const std::size_t count = std::min(into.size(), script.input.size());
        std::memcpy(into.data(), script.input.data(), count);
        script.input.erase(0, count);
        complete(std::move(done), 0, count);
    }
    void start_write(std::span<const std::uint8_t> from, Completion done) override {
        script_->output.append(reinterpret_cast<const char*>(from.data()), from.size());
        complete(std::move(done), 0, from.size());
    }
    void cancel_read() override {
        if (script_->pending_read) {
            // The exchange empties the slot before the completion is queued, so a second cancel
            // finds nothing and the callback cannot run twice.
            complete(std::exchange(script_->pending_read, nullptr), ECANCELED, 0);
        }
    }
    // Writes finish as soon as they start, so there is never one to cancel.
    void cancel_write() override {}
    int shutdown_send() override {
        script_->sent_end = true;
        return 0;
    }

  private:
    void complete(Completion done, int error, std::size_t bytes) {
        // Posting keeps the callback from running inside the call that started or cancelled the
        // operation. The handler owns the callback and touches neither the stream nor the script,
        // so it may run after the stream is destroyed.
        boost::asio::post(script_->context,
                          [done = std::move(done), error, bytes]() mutable { done(error, bytes); });
    }

    std::shared_ptr<Script> script_;
};

class HostEntryTest : public testing::Test {
  protected:
    // A single permit makes a leaked one visible, since the next connection would then be refused.
    HostEntryTest() { config_.max_concurrent_connections = 1; }

    std::string preamble() {
        const auto key = gateway().ingress_key().preamble();
        return std::string(key.begin(), key.end());
    }

    // The gateway is built on first use and then kept, so a test must change config_ before it
    // calls this, preamble() or serve(). Keeping it also means that the preamble carries the key
    // of the gateway that serves the stream.
    NetworkGateway& gateway() {
        if (!gateway_) {
            gateway_ = NetworkGateway::with_resolver(resolver_, policy_, config_).value();
        }
        return *gateway_;
    }

    // Starts serving a scripted stream; the result lands in `result`.
    ConnectionServing serve(std::shared_ptr<Script> script, std::optional<Result>& result) {
        // The callback shares ownership of the script, so the destroyed flag can still be read
        // once the stream is gone. It holds `result` by reference, which must therefore outlive
        // the run.
        return gateway().serve_connection(context_, std::make_unique<ScriptedStream>(script),
                                          [&result, script](Result outcome) {
                                              // The stream is closed before the result is given.
                                              EXPECT_TRUE(script->destroyed);
                                              result = std::move(outcome);
                                          });
    }

    boost::asio::io_context context_;
    std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
    std::shared_ptr<FakePolicy> policy_ = std::make_shared<FakePolicy>();
    GatewayConfig config_;
    std::optional<NetworkGateway> gateway_;
};

TEST_F(HostEntryTest, ServesSocksOverTheHostStreamToItsEnd) {
    Origin origin(Origin::echo);
    auto script = std::make_shared<Script>(context_);
    script->input = preamble() + bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 127, 0, 0, 1}) +
                    bytes({origin.port() >> 8, origin.port() & 0xff}) + "ping";
    script->input_ended = true;
    std::optional<Result> result;
    const auto serving = serve(script, result);
    context_.run();

    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_TRUE(serving.finished());
    // The method choice comes first, then a success reply with a zero address and port, then the
    // echoed payload. Nothing answers the preamble itself.
    EXPECT_EQ(script->output, bytes({5, 0}) + bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "ping");
    EXPECT_TRUE(script->sent_end);
}

TEST_F(HostEntryTest, CancellingEndsTheServingAndReleasesThePermit) {
    // An hour keeps the handshake limit out of the way, so the cancel is what ends the serving. It
    // also means that a timer left behind would stop the later run() from returning.
    config_.handshake_timeout = Duration::from_secs(3600);
    auto waiting = std::make_shared<Script>(context_);
    waiting->input = preamble();
    std::optional<Result> cancelled;
    const auto serving = serve(waiting, cancelled);
    // Run until the gateway waits for the first byte after the preamble.
    while (!waiting->pending_read) {
        // A result of 0 means that no work is left, and the assertion then ends the test instead
        // of looping forever.
        ASSERT_EQ(context_.run_one(), 1U);
    }
    EXPECT_FALSE(serving.finished());
    serving.cancel();
    context_.run();

    ASSERT_TRUE(cancelled.has_value());
    ASSERT_FALSE(cancelled->has_value());
    EXPECT_EQ(cancelled->error().kind(), GatewayError::Kind::Io);
    // ECANCELED is the code that cancel_read hands to the parked read, and it reaches the host as
    // an I/O error.
    EXPECT_EQ(cancelled->error().message(),
              GatewayError::io(IoError::from_os(ECANCELED)).message());
    EXPECT_TRUE(waiting->output.empty());
    serving.cancel();  // Once ended, a cancel does nothing.

    // The only permit is free again: the next connection gets as far as the protocol byte.
    auto next = std::make_shared<Script>(context_);
    next->input = preamble();
    next->input_ended = true;
    std::optional<Result> second;
    // The returned handle is dropped at once, and the serving still runs to its own end.
    serve(next, second);
    // The earlier run() ran out of work and left the context stopped; without a restart the next
    // run() would return immediately.
    context_.restart();
    context_.run();
    ASSERT_TRUE(second.has_value());
    ASSERT_FALSE(second->has_value());
    // This error needs an accepted preamble followed by the end of the input. Had the permit still
    // been held, the connection limit error would be here instead.
    EXPECT_EQ(second->error().message(),
              GatewayError::io(
                  IoError::with_message(halvern_sys::IoErrorKind::UnexpectedEof,
                                        "authenticated ingress closed before protocol negotiation"))
                  .message());
}

}  // namespace
