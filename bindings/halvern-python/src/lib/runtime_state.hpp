#pragma once

// The resolved state of one runtime and the handle a Halvern object keeps it behind.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "halvern_backend_api/execution.hpp"
#include "halvern_command/request.hpp"
#include "halvern_policy/context.hpp"
#include "halvern_policy_compose/sandbox.hpp"

namespace halvern_python {

// Built once per runtime and never changed; shared by the runtime and the launches in progress,
// and freed by the last of them.
struct RuntimeState {
    halvern_policy::PathResolutionContext path_context;
    halvern_policy_compose::EffectiveSandbox effective;
    std::optional<halvern_command::request::CommandRequest> profile_command;
    // After a preflight of a profile with a command: its program as text.
    std::optional<std::string> authorized_program;
    std::shared_ptr<const halvern_backend_api::execution::DynSandbox> backend;
    bool preflight_authorized = false;
};

// A mutex that remembers a holder that left by an exception, so later users see that the
// guarded value may be inconsistent instead of carrying on.
class PoisonableMutex {
  public:
    class Guard {
      public:
        explicit Guard(PoisonableMutex& owner)
            : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) {
                owner_.poisoned_ = true;
            }
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        bool poisoned() const { return owner_.poisoned_; }

      private:
        PoisonableMutex& owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

  private:
    std::mutex mutex_;
    bool poisoned_ = false;
};

// What a Halvern object holds: the state reference, present from creation until `close`, under
// a mutex held only to copy or remove the reference, never during a launch.
struct RuntimeHandle {
    PoisonableMutex mutex;
    std::shared_ptr<const RuntimeState> state;
};

}  // namespace halvern_python
