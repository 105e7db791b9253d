/*
 * Gives tests a backend that answers only for its identity and its capabilities. The declared set
 * starts complete and is copied out on each call, so a test can assign a smaller one, such as
 * every_capability_but(x), and later calls report it.
 */
#pragma once

// A backend that declares what the test sets; each instance has its own identity.
#include <optional>

#include "halvern_backend_api/backend.hpp"

namespace backend_test {

using halvern_backend_api::model::BackendCapabilities;
using halvern_backend_api::model::BackendCapability;
using halvern_backend_api::model::BackendIdentity;

inline BackendCapabilities every_capability_but(std::optional<BackendCapability> missing) {
    BackendCapabilities set;
    for (BackendCapability capability : halvern_backend_api::model::all_backend_capabilities()) {
        // An empty `missing` differs from every capability, so nullopt leaves nothing out.
        if (capability != missing) {
            set.insert(capability);
        }
    }
    return set;
}

class DeclaringBackend final : public halvern_backend_api::model::SandboxBackend {
  public:
    const BackendIdentity& identity() const override { return identity_; }
    BackendCapabilities capabilities() const override { return declared; }

    BackendCapabilities declared = every_capability_but(std::nullopt);

  private:
    BackendIdentity identity_ = BackendIdentity::create();
};

}  // namespace backend_test
