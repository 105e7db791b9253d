#pragma once

#include <string>
#include <vector>

#include "halvern_policy/context.hpp"
#include "halvern_policy/path.hpp"
#include "halvern_policy_compose/identity_token.hpp"

namespace halvern_policy_compose::context {

struct ContextIdentityTag;

// The identity of one composition. Every copy of a composed sandbox shares it, and a path
// context is accepted only by the sandbox whose identity it carries.
using ContextIdentity = IdentityToken<ContextIdentityTag>;

// Runtime paths bound to the composed sandbox they were checked for.
class EffectivePathContext {
  public:
    EffectivePathContext(halvern_policy::PathResolutionContext context, ContextIdentity identity)
        : context_(std::move(context)), identity_(std::move(identity)) {}

    const halvern_policy::PathResolutionContext& context() const { return context_; }
    const ContextIdentity& identity() const { return identity_; }

    // The selector's paths against the bound context.
    std::vector<std::string> resolve(const halvern_policy::path::PathSelector& selector) const {
        return selector.resolve(context_);
    }

  private:
    halvern_policy::PathResolutionContext context_;
    ContextIdentity identity_;
};

}  // namespace halvern_policy_compose::context
