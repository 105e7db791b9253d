#pragma once

// The coalition-recovery thread: the owner of a launch whose teardown did not complete while
// someone was there to report it (a child released while its command runs, a teardown that
// failed, a launch that failed after its session existed). Internal to halvern-macos.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "halvern_macos/process/launchd/job.hpp"
#include "halvern_macos/process/launchd/teardown.hpp"
#include "thread_names.hpp"

namespace halvern_macos::process::launchd {

inline constexpr std::string_view recovery_thread_name = coalition_recovery_thread_name;

// What the recovery thread owns: the unfinished launch, torn down by repeated attempts. Its
// destruction releases it, once an attempt succeeded; destroying it unfinished leaves what it
// holds in place.
class RecoveryWork {
  public:
    virtual ~RecoveryWork() = default;
    // One full teardown attempt; true once it has succeeded. Its error is nobody's to report.
    virtual bool attempt() = 0;
};

struct RecoveryTiming {
    std::chrono::steady_clock::duration retry_interval = std::chrono::seconds(1);
};

// Moves `work` to a new detached thread that attempts its teardown at once and then every retry
// interval, without limit, and ends after the first success. Never blocks and never throws:
// when the thread cannot be started, `work` is destroyed unfinished here and false is returned.
bool hand_to_recovery(std::unique_ptr<RecoveryWork> work, RecoveryTiming timing = {}) noexcept;

// How many recovery threads of this process have not ended yet. A process that ends while one
// runs leaves that launch's job and storage behind (its helper ends the command once the
// application is gone), so a program that wants nothing left can wait for this to reach 0.
std::size_t recoveries_in_flight() noexcept;

// A launch's resources as the recovery thread owns them. Resources that were never finished
// are left in place when this is destroyed: the connection open, the job loaded with its
// storage, the gateway running. Releasing them would cancel, boot out or stop what the teardown
// could not confirm, so they are never destroyed unfinished.
template <std::derived_from<LaunchTeardown> Resources>
class ResourcesRecovery final : public RecoveryWork {
  public:
    explicit ResourcesRecovery(std::unique_ptr<Resources> resources)
        : resources_(std::move(resources)) {}
    ~ResourcesRecovery() override {
        if (resources_ && !resources_->finished()) {
            static_cast<void>(resources_.release());
        }
    }

    bool attempt() override { return resources_->finish().has_value(); }

  private:
    std::unique_ptr<Resources> resources_;
};

// A job that a launch bootstrapped but never handed to a session (the launch failed between
// the two) and that could not be booted out then, as the recovery thread owns it: booted out and
// its storage cleaned up by repeated attempts. Destroyed unfinished it is left in place, as a
// job whose bootout fails leaves itself.
class JobRecovery final : public RecoveryWork {
  public:
    explicit JobRecovery(std::unique_ptr<Job> job) : job_(std::move(job)) {}
    ~JobRecovery() override {
        if (job_ && !finished_) {
            static_cast<void>(job_.release());
        }
    }

    bool attempt() override {
        finished_ = job_->remove().has_value() && job_->storage.cleanup().has_value();
        return finished_;
    }

  private:
    std::unique_ptr<Job> job_;
    bool finished_ = false;
};

// Releases a job that never reached a session: removed here (its storage with it), or where its
// bootout fails now (a launch short of descriptors, say) handed to a new recovery thread, which
// retries until it can, so that neither the job nor its storage outlives the failed launch.
// `slot` is empty afterwards. Never blocks past the job's own release and never throws.
inline void release_job(std::optional<Job>& slot, RecoveryTiming timing = {}) noexcept {
    if (!slot) {
        return;
    }
    if (slot->remove()) {
        slot.reset();  // removed: its release cleans the storage up
        return;
    }
    std::unique_ptr<RecoveryWork> work;
    try {
        work = std::make_unique<JobRecovery>(std::make_unique<Job>(std::move(*slot)));
    } catch (const std::bad_alloc&) {
    }
    slot.reset();  // moved from, or left to its own release when nothing could take it
    if (work) {
        hand_to_recovery(std::move(work), timing);
    }
}

// Releases a launch's resources: finished ones at once, unfinished ones to a new recovery
// thread. Never blocks and never throws; when no thread can take them they stay in place.
template <std::derived_from<LaunchTeardown> Resources>
void release_resources(std::unique_ptr<Resources> resources, RecoveryTiming timing = {}) noexcept {
    if (!resources) {
        return;
    }
    if (resources->finished()) {
        resources.reset();
        return;
    }
    std::unique_ptr<RecoveryWork> work;
    try {
        work = std::make_unique<ResourcesRecovery<Resources>>(std::move(resources));
    } catch (const std::bad_alloc&) {
        static_cast<void>(resources.release());
        return;
    }
    hand_to_recovery(std::move(work), timing);
}

// The same for resources held in place: `slot` is empty afterwards. A move must leave the
// source with nothing to tear down. When not even the hand-off can be allocated, the resources
// are released where they are.
template <std::derived_from<LaunchTeardown> Resources>
void release_resources(std::optional<Resources>& slot, RecoveryTiming timing = {}) noexcept {
    if (!slot) {
        return;
    }
    std::unique_ptr<Resources> owned;
    try {
        owned = std::make_unique<Resources>(std::move(*slot));
    } catch (const std::bad_alloc&) {
    }
    slot.reset();
    release_resources(std::move(owned), timing);
}

}  // namespace halvern_macos::process::launchd
