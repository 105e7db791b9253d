// The gateway activity of one connection: the gateway end of the connection's pipe handed to
// the gateway, which serves it on this thread's io_context.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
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
using duplex::IoResult;
using halvern_network_proxy::GatewayError;
using halvern_network_proxy::gateway::ConnectionServing;
using halvern_network_proxy::gateway::IngressStream;

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// What the pipe stream shares with its pending operations, so that an operation still running
// when the stream goes (only as the io_context is torn down) touches nothing freed.
struct PipeStreamState {
    explicit PipeStreamState(DuplexPipeEnd end) : end(std::move(end)) {}
    DuplexPipeEnd end;
    asio::cancellation_signal read_cancel;
    asio::cancellation_signal write_cancel;
    bool read_pending = false;
    bool write_pending = false;
    bool alive = true;
};

int error_number(const error_code& error) {
    if (!error) {
        return 0;
    }
    if (error == asio::error::operation_aborted) {
        return ECANCELED;
    }
    return error.value();
}

asio::awaitable<IoResult> pipe_read(std::shared_ptr<PipeStreamState> state,
                                    asio::mutable_buffer buffer) {
    co_return co_await state->end.read_some(buffer);
}

asio::awaitable<IoResult> pipe_write(std::shared_ptr<PipeStreamState> state,
                                     asio::const_buffer buffer) {
    co_return co_await state->end.write_some(buffer);
}

// The gateway end of the pipe as the gateway's ingress stream. Each operation runs as a small
// task bound to its direction's cancel signal, so a cancelled read leaves a write untouched.
class PipeIngressStream final : public IngressStream {
  public:
    explicit PipeIngressStream(DuplexPipeEnd end)
        : state_(std::make_shared<PipeStreamState>(std::move(end))) {}
    // No signal is emitted here: a pending operation outlives the stream only while the
    // io_context destroys its handlers.
    ~PipeIngressStream() override { state_->alive = false; }

    void start_read(std::span<std::uint8_t> into, Completion done) override {
        state_->read_pending = true;
        start(pipe_read(state_, asio::buffer(into.data(), into.size())), state_->read_cancel,
              &PipeStreamState::read_pending, std::move(done));
    }
    void start_write(std::span<const std::uint8_t> from, Completion done) override {
        state_->write_pending = true;
        start(pipe_write(state_, asio::buffer(from.data(), from.size())), state_->write_cancel,
              &PipeStreamState::write_pending, std::move(done));
    }
    void cancel_read() override {
        if (state_->read_pending) {
            state_->read_cancel.emit(asio::cancellation_type::terminal);
        }
    }
    void cancel_write() override {
        if (state_->write_pending) {
            state_->write_cancel.emit(asio::cancellation_type::terminal);
        }
    }
    int shutdown_send() override { return error_number(state_->end.shutdown_send()); }

  private:
    void start(asio::awaitable<IoResult> operation, asio::cancellation_signal& signal,
               bool PipeStreamState::*pending, Completion done) {
        asio::co_spawn(state_->end.get_executor(), std::move(operation),
                       asio::bind_cancellation_slot(
                           signal.slot(), [state = state_, pending, done = std::move(done)](
                                              std::exception_ptr failure, IoResult result) mutable {
                               (*state).*pending = false;
                               if (!state->alive) {
                                   return;
                               }
                               if (failure) {
                                   done(ECANCELED, 0);
                               } else {
                                   done(error_number(result.first), result.second);
                               }
                           }));
    }

    std::shared_ptr<PipeStreamState> state_;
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
