#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <utility>

namespace halvern_backend_api::execution {

// Any error that can show its message, held type-erased and immutable, so that the value may be
// copied and moved between threads and its holder need not know the error's type.
class ErasedError {
  public:
    template <class Error>
    requires requires(const Error& e) {
        { e.message() } -> std::convertible_to<std::string>;
    }
    static ErasedError of(Error error) {
        return ErasedError(std::make_shared<const Holder<Error>>(std::move(error)));
    }

    std::string message() const { return inner_->message(); }
    // The error when it is of type `Error`, else null.
    template <class Error>
    const Error* as() const {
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

    explicit ErasedError(std::shared_ptr<const Erased> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<const Erased> inner_;
};

}  // namespace halvern_backend_api::execution
