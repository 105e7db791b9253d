#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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
        return SandboxExecutionError(kind, std::make_shared<const Holder<Error>>(std::move(inner)));
    }

    Kind kind() const { return kind_; }
    // The fixed prefix of the kind followed by the inner error's message.
    std::string message() const;
    // The backend's own message.
    std::string inner_message() const { return inner_->message(); }
    // The backend's error when it is of type `Error`, else null.
    template <class Error>
    const Error* inner_as() const {
        const auto* holder = dynamic_cast<const Holder<Error>*>(inner_.get());
        return holder ? &holder->value : nullptr;
    }

  private:
    struct Erased {
        virtual ~Erased() = default;
        virtual std::string message() const = 0;
    };
    template <class Error>
    struct Holder final : Erased {
        explicit Holder(Error error) : value(std::move(error)) {}
        std::string message() const override { return value.message(); }
        Error value;
    };

    SandboxExecutionError(Kind kind, std::shared_ptr<const Erased> inner)
        : kind_(kind), inner_(std::move(inner)) {}

    Kind kind_;
    std::shared_ptr<const Erased> inner_;
};

}  // namespace halvern_backend_api::execution
