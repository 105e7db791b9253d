#pragma once

#include "halvern_backend_api/capability.hpp"
#include "halvern_policy_compose/identity_token.hpp"

namespace halvern_backend_api::model {

struct BackendIdentityTag;

// The identity of one backend instance, made when the backend is constructed and kept for its
// whole life. Compared by identity: two backends of one type with equal capabilities still
// differ.
using BackendIdentity = halvern_policy_compose::IdentityToken<BackendIdentityTag>;

// What every backend answers about itself. Both calls may run on several threads at once.
class SandboxBackend {
  public:
    virtual ~SandboxBackend() = default;

    virtual const BackendIdentity& identity() const = 0;
    // A freshly built set each time.
    virtual BackendCapabilities capabilities() const = 0;
};

}  // namespace halvern_backend_api::model
