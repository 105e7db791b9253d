#pragma once

#include <string>

#include "halvern_policy/network.hpp"

namespace halvern_macos::error {

// Why the network policy of a launch could not be lowered, or its gateway not run.
class MacosNetworkError {
  public:
    enum class Kind {
        BackendContract,
        ExternalOwnership,
        UnixSocketPolicy,
    };

    static MacosNetworkError external_ownership() {
        return MacosNetworkError(Kind::ExternalOwnership);
    }
    static MacosNetworkError unix_socket_policy(halvern_policy::network::UnixSocketMode mode) {
        MacosNetworkError error(Kind::UnixSocketPolicy);
        error.mode_ = mode;
        return error;
    }

    Kind kind() const { return kind_; }
    // The Unix-socket mode of UnixSocketPolicy.
    halvern_policy::network::UnixSocketMode mode() const { return mode_; }

    std::string message() const;

  private:
    explicit MacosNetworkError(Kind kind) : kind_(kind) {}

    Kind kind_;
    halvern_policy::network::UnixSocketMode mode_ =
        halvern_policy::network::UnixSocketMode::Disabled;
};

}  // namespace halvern_macos::error
