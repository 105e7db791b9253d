#pragma once

// One launch of `true` through the whole road: the platform's sandbox built once from the
// native resource directory and kept, then per launch its `launch`, the child's `wait` and the
// child's teardown as it goes.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace halvern_bench {

// The median of `rounds` runs of `run`, in milliseconds; the failure's text when one failed.
std::expected<double, std::string> median_ms(
    int rounds, const std::function<std::expected<void, std::string>()>& run);

class LaunchRoad {
  public:
    // The sandbox, or why this machine cannot run launches (no writable cgroup v2 hierarchy, a
    // backend that failed to build). The workspace is writable; `rules` more absolute-path rules
    // name nested directories below workspace/rules, read and deny in turn, each missing (and
    // skipped) unless `existing` makes every other one. With a `tmpdir`, the host's TMPDIR is
    // that directory and a `tmpdir` rule makes it writable too.
    static std::expected<LaunchRoad, std::string> create(const std::string& workspace,
                                                         std::size_t rules = 0,
                                                         bool existing = false,
                                                         const std::string& tmpdir = {});
    LaunchRoad(LaunchRoad&&) noexcept;
    LaunchRoad& operator=(LaunchRoad&&) noexcept;
    ~LaunchRoad();

    // One launch, wait and teardown; the failure's text when the command did not exit 0.
    std::expected<void, std::string> run_once() const;

    // The host's side of one launch alone, nothing started: preparation with its trial lowering,
    // then both plans lowered again, the profile and the Seatbelt command line.
    std::expected<void, std::string> prepare_once() const;

  private:
    struct State;
    explicit LaunchRoad(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace halvern_bench
