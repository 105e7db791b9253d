#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace halvern::native {

// Why no sandbox of this platform could be made: the build has no backend for the platform, or
// the backend's construction failed (its error held type-erased and immutable, so the value may
// move between threads).
class NativeSandboxError {
  public:
    enum class Kind : std::uint8_t { Unavailable, Initialization };

    static NativeSandboxError unavailable(std::string platform) {
        return NativeSandboxError(Kind::Unavailable, std::move(platform), nullptr);
    }
    template <class Error>
    requires requires(const Error& e) {
        { e.message() } -> std::convertible_to<std::string>;
    }
    static NativeSandboxError initialization(Error inner) {
        return NativeSandboxError(Kind::Initialization, {},
                                  std::make_shared<const Holder<Error>>(std::move(inner)));
    }

    Kind kind() const { return kind_; }
    // The platform text of Unavailable.
    const std::string& platform() const { return platform_; }
    std::string message() const;
    // The construction error when it is of type `Error`, else null.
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

    NativeSandboxError(Kind kind, std::string platform, std::shared_ptr<const Erased> inner)
        : kind_(kind), platform_(std::move(platform)), inner_(std::move(inner)) {}

    Kind kind_;
    std::string platform_;
    std::shared_ptr<const Erased> inner_;
};

}  // namespace halvern::native
