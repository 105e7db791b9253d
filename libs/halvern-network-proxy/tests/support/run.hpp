/*
 * Drives an awaitable from blocking code: a wrapper coroutine stores its value in the caller's
 * optional, the completion handler keeps its exception, and the caller gets one or the other.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace halvern_test {

template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> coroutine,
                                          std::optional<T>& out) {
    out.emplace(co_await std::move(coroutine));
}

// Runs one coroutine to its end on the context and gives back its result.
template <typename T>
T run_to_end(boost::asio::io_context& context, boost::asio::awaitable<T> coroutine) {
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(context, store_result(std::move(coroutine), result),
                          [&](std::exception_ptr error) { failure = error; });
    // A context that ran out of work stays stopped; without this, a second call's run() would
    // return at once, leaving `result` empty.
    context.restart();
    context.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

}  // namespace halvern_test
