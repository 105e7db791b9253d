#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <utility>

#include "halvern_backend_api/erased_error.hpp"

namespace halvern_backend_api::execution {

// An error of a backend as the launch interface reports it: which step failed, around the
// backend's own error. The inner error is held type-erased and immutable, so the value may be
// copied and moved between threads.
class SandboxExecutionError {
  public:
    enum class Kind : std::uint8_t { Preparation, Launch, StatusCheck, Wait, Termination };

    template <class Error>
    requires requires(const Error& e) {
        { e.message() } -> std::convertible_to<std::string>;
    }
    static SandboxExecutionError wrap(Kind kind, Error inner) {
        return SandboxExecutionError(kind, ErasedError::of(std::move(inner)));
    }
    // The same as a wrap for HALVERN_TRY: files a backend's error under `kind`.
    static auto wrapper(Kind kind) {
        return [kind](auto inner) { return wrap(kind, std::move(inner)); };
    }

    Kind kind() const { return kind_; }
    // The fixed prefix of the kind followed by the inner error's message.
    std::string message() const;
    // The backend's own message.
    std::string inner_message() const { return inner_.message(); }
    // The backend's error when it is of type `Error`, else null.
    template <class Error>
    const Error* inner_as() const {
        return inner_.as<Error>();
    }

  private:
    SandboxExecutionError(Kind kind, ErasedError inner) : kind_(kind), inner_(std::move(inner)) {}

    Kind kind_;
    ErasedError inner_;
};

}  // namespace halvern_backend_api::execution
