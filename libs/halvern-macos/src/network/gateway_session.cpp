// The gateway activity of one connection: the gateway end of the connection's pipe handed to
// the gateway, which serves it on this thread's io_context.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>

#include "network/gateway_runtime_thread.hpp"

namespace halvern_macos::network {

namespace {

using boost::system::error_code;
using duplex::DuplexPipeEnd;
using halvern_network_proxy::GatewayError;
using halvern_network_proxy::gateway::ConnectionServing;
using halvern_network_proxy::gateway::IngressStream;

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

int error_number(const error_code& error) {
    if (!error) {
        return 0;
    }
    if (error == asio::error::operation_aborted) {
        return ECANCELED;
    }
    return error.value();
}

// The gateway end of the pipe as the gateway's ingress stream: the pipe's own callbacks carry
// each read and write, so an operation costs neither a task nor a timer.
class PipeIngressStream final : public IngressStream {
  public:
    explicit PipeIngressStream(DuplexPipeEnd end)
        : end_(std::move(end)), alive_(std::make_shared<bool>(true)) {}
    // Closing the end finishes what is pending; those completions are dropped unrun, as a
    // stream destroyed with an operation pending must.
    ~PipeIngressStream() override { *alive_ = false; }

    void start_read(std::span<std::uint8_t> into, Completion done) override {
        end_.start_read(asio::buffer(into.data(), into.size()), forward(std::move(done)));
    }
    void start_write(std::span<const std::uint8_t> from, Completion done) override {
        end_.start_write(asio::buffer(from.data(), from.size()), forward(std::move(done)));
    }
    void cancel_read() override { end_.cancel_read(); }
    void cancel_write() override { end_.cancel_write(); }
    int shutdown_send() override { return error_number(end_.shutdown_send()); }

  private:
    duplex::Completion forward(Completion done) const {
        return
            [alive = alive_, done = std::move(done)](error_code error, std::size_t bytes) mutable {
                if (*alive) {
                    done(error_number(error), bytes);
                }
            };
    }

    DuplexPipeEnd end_;
    std::shared_ptr<bool> alive_;
};

// Where the gateway's completion lands: the waiting activity is woken through the timer.
struct ServingEnd {
    explicit ServingEnd(const asio::any_io_executor& executor) : wake(executor) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer wake;
    bool ended = false;
};

// An activity that is aborted cancels the gateway's serving, which then unwinds on its own.
// Not while the io_context itself is being torn down: its handlers are being destroyed then.
struct CancelServingOnExit {
    ~CancelServingOnExit() {
        if (!end->ended && !context.stopped()) {
            serving.cancel();
        }
    }
    asio::io_context& context;
    ConnectionServing serving;
    std::shared_ptr<ServingEnd> end;
};

}  // namespace

asio::awaitable<void> serve_with_gateway(NetworkGateway gateway, DuplexPipeEnd stream) {
    const auto executor = co_await asio::this_coro::executor;
    auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    auto end = std::make_shared<ServingEnd>(executor);
    // The result is discarded: a failed connection ends only itself, and nothing is logged.
    auto serving =
        gateway.serve_connection(context, std::make_unique<PipeIngressStream>(std::move(stream)),
                                 [end](std::expected<void, GatewayError>) {
                                     end->ended = true;
                                     end->wake.cancel();
                                 });
    CancelServingOnExit guard{context, serving, end};
    while (!end->ended) {
        co_await end->wake.async_wait(kAwaitTuple);
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            co_return;
        }
    }
}

}  // namespace halvern_macos::network
