// Which pending signals end a waiting open: the kernel runs the caller's handler only for these.
#include "pending_signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <vector>

namespace halvern_sandbox_exec {
namespace {

// Signal n occupies bit n - 1, as in the kernel's status masks: SIGALRM is 14, so its bit is 1 <<
// 13 = 0x2000, the ShdPnd value below. The signal must lie in 1 to 64, or the shift is undefined.
constexpr std::uint64_t bit(int signal) {
    return std::uint64_t{1} << (signal - 1);
}

TEST(PendingSignals, ReadsTheMasksOfAStatusText) {
    const std::string status =
        "Name:\tpython3\nThreads:\t2\nSigQ:\t1/63\nSigPnd:\t0000000000000000\n"
        "ShdPnd:\t0000000000002000\nSigBlk:\t0000000000000000\nSigIgn:\t0000000001001000\n"
        "SigCgt:\t0000000100002002\n";
    const auto masks = signal_masks(status);
    // The checks below dereference the result, so an empty one has to end the test here.
    ASSERT_TRUE(masks);
    EXPECT_EQ(masks->threads, 2);
    EXPECT_EQ(masks->own_pending, 0U);
    EXPECT_EQ(masks->shared_pending, bit(SIGALRM));
    EXPECT_EQ(masks->blocked, 0U);
    // Bit 32 is set here, so a mask cut to 32 bits would fail.
    EXPECT_EQ(masks->caught, 0x100002002U);
    // Missing masks must give no result: read as zeros, they would look like nothing pending.
    EXPECT_FALSE(signal_masks("Name:\tx\nSigPnd:\t0\n"));
}

struct Case {
    const char* name;
    // In order: own pending, shared pending, blocked, caught, thread count.
    SignalMasks thread;
    bool main_thread;
    // Holds one entry fewer than the thread count.
    std::vector<std::uint64_t> others;  // the other threads' blocked masks
    bool waits;
};

TEST(PendingSignals, OnlyASignalTheKernelGivesTheHeldThreadEndsItsCall) {
    const std::uint64_t alarm = bit(SIGALRM);
    const std::uint64_t user = bit(SIGUSR1);
    // A handler waits when the signal is pending, caught and not blocked here. One sent to the
    // process also needs this to be the main thread, or every other thread to block it: {alarm,
    // alarm | user} share the alarm bit, {alarm, user} share none.
    const std::vector<Case> cases = {
        {"sent to the thread, handled", {alarm, 0, 0, alarm, 1}, true, {}, true},
        {"sent to the thread, blocked", {alarm, 0, alarm, alarm, 1}, true, {}, false},
        {"sent to the thread, not handled", {alarm, 0, 0, user, 1}, true, {}, false},
        {"sent to another thread than the main one", {alarm, 0, 0, alarm, 2}, false, {0}, true},
        {"sent to the process, one thread", {0, alarm, 0, alarm, 1}, true, {}, true},
        // The kernel offers it to the main thread first, whatever the others block.
        {"sent to the process, the main thread beside others that take it",
         {0, alarm, 0, alarm, 2},
         true,
         {0},
         true},
        {"sent to the process, blocked in the main thread",
         {0, alarm, alarm, alarm, 2},
         true,
         {0},
         false},
        {"sent to the process, not handled, the main thread",
         {0, alarm, 0, user, 2},
         true,
         {0},
         false},
        {"sent to the process, blocked here", {0, alarm, alarm, alarm, 2}, false, {0}, false},
        // The kernel may have given it to another thread, which then takes it itself.
        {"sent to the process, another thread may take it",
         {0, alarm, 0, alarm, 2},
         false,
         {0},
         false},
        {"sent to the process, every other thread blocks it",
         {0, alarm, 0, alarm, 3},
         false,
         {alarm, alarm | user},
         true},
        {"sent to the process, one other thread of two blocks it",
         {0, alarm, 0, alarm, 3},
         false,
         {alarm, user},
         false},
        {"nothing pending", {0, 0, 0, alarm | user, 1}, true, {}, false},
    };
    for (const Case& row : cases) {
        // A failed row is named and the remaining rows still run.
        EXPECT_EQ(handler_waits(row.thread, row.main_thread, row.others), row.waits) << row.name;
    }
}

}  // namespace
}  // namespace halvern_sandbox_exec
