// A launch released before its teardown completed is finished by a recovery thread of the test
// program. The program waits for those threads before it ends (CTest runs each test as a program
// of its own), so no test leaves a job cgroup or a storage directory on the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "process/launchd/recovery.hpp"

namespace {

using halvern_macos::process::launchd::recoveries_in_flight;

class RecoveryDrain final : public ::testing::Environment {
  public:
    void TearDown() override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (recoveries_in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(recoveries_in_flight(), 0U) << "a launch's recovery never completed";
    }
};

const ::testing::Environment* const drain = ::testing::AddGlobalTestEnvironment(new RecoveryDrain);

}  // namespace
