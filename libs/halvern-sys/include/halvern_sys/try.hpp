// The one way a fallible call's error is passed up to the caller.
#pragma once

#include <expected>
#include <utility>

namespace halvern_sys::detail {

template <class Error>
Error&& propagated(Error&& error) {
    return std::forward<Error>(error);
}

template <class Error, class Wrap>
auto propagated(Error&& error, Wrap&& wrap) {
    return std::forward<Wrap>(wrap)(std::forward<Error>(error));
}

}  // namespace halvern_sys::detail

// Evaluates a std::expected; on failure returns its error (passed through `wrap` when given) from
// the enclosing function, else yields the value (nothing for std::expected<void, E>):
//
//     auto name = HALVERN_TRY(read_name(value));
//     HALVERN_TRY(check_reader(reader));
//     policy = HALVERN_TRY(build(rules), [&](auto error) { return Wrapped(std::move(error)); });
//
// A GNU statement expression, so a chain of reads stays one line each; `__extension__` keeps
// -Wpedantic quiet about it. Not for coroutines, which must `co_return`.
#define HALVERN_TRY(expression, ...)                                                 \
    __extension__({                                                                  \
        auto halvern_try_result_ = (expression);                                     \
        if (!halvern_try_result_) {                                                  \
            return std::unexpected(::halvern_sys::detail::propagated(                \
                std::move(halvern_try_result_).error() __VA_OPT__(, ) __VA_ARGS__)); \
        }                                                                            \
        *std::move(halvern_try_result_);                                             \
    })
