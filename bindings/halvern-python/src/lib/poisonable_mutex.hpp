#pragma once

// A mutex that remembers a holder that left by an exception.

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace halvern_python {

// A holder that leaves by an exception may have left the guarded value half changed, so later
// users see the poisoned mark instead of carrying on with it.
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

        // Waits on `changed` with the mutex released meanwhile, until `done` holds.
        template <class Done>
        void wait(std::condition_variable& changed, Done&& done) {
            changed.wait(lock_, std::forward<Done>(done));
        }

      private:
        PoisonableMutex& owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

  private:
    std::mutex mutex_;
    bool poisoned_ = false;
};

}  // namespace halvern_python
