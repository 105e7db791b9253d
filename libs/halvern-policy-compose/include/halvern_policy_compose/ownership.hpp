#pragma once

#include "halvern_policy_compose/identity_token.hpp"

namespace halvern_policy_compose::ownership {

struct ExternalOwnerTag;

// Proof of who enforces an externally enforced boundary. Nothing in this system creates one, so
// composition refuses every external boundary.
using ExternalOwner = IdentityToken<ExternalOwnerTag>;

}  // namespace halvern_policy_compose::ownership
