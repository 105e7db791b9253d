// Tests of coalition adoption and teardown rounds, on fakes and this system.
#include "halvern_macos/process/coalition.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_process_information.hpp"
#include "halvern_platform/cgroup.hpp"
#include "halvern_platform_testing/scratch_cgroup.hpp"
#include "halvern_platform_testing/system_requirement.hpp"

namespace {

using halvern_macos::process::coalition::Coalition;
using halvern_macos::process::coalition::CoalitionError;
using halvern_macos::process::identity::ProcessIdentity;
using halvern_macos_testing::FakeProcessInformation;
using halvern_platform::CoalitionRecord;
using halvern_platform::CoalitionUsage;
using halvern_platform::GenerationRecord;
using halvern_platform::RecordFailure;

// Exercises how a helper's coalition is adopted and then torn down in rounds. Most tests script a
// fake process table, adopt from it, change the fake and run a round, which works because the
// coalition keeps reading the same fake. They check which processes are read and signalled, and
// how the started and exited counts decide emptiness. The last test does the same to real
// processes in a scratch cgroup.
constexpr const char* label = "org.halvern.test.job";
constexpr std::uint64_t job_id = 77;
constexpr ProcessIdentity application{500, 10, 1000};
constexpr ProcessIdentity helper{600, 20, 2000};

// The path depends on the effective user as well as the label. Adoption accepts the helper only
// when its record carries this path.
std::string job_path() {
    return halvern_platform::job_cgroup_path(::geteuid(), label);
}

// The application in the root cgroup, the helper in its job's cgroup.
class CoalitionFixture : public ::testing::Test {
  protected:
    // The two processes start in different coalitions, 1 and 77, because adoption refuses a helper
    // that shares the application's.
    void SetUp() override {
        fake.add(application.pid, {application.unique_id, application.pid_version}, {1, "/"});
        fake.add(helper.pid, {helper.unique_id, helper.pid_version}, {job_id, job_path()});
    }

    std::expected<Coalition, CoalitionError> adopt() {
        return Coalition::adopt(helper, application, label, fake);
    }

    // Success becomes the word "adopted", so a check that unexpectedly passes shows up as a
    // readable text mismatch.
    std::string adopt_error() {
        auto adopted = adopt();
        return adopted ? std::string("adopted") : adopted.error().message();
    }

    FakeProcessInformation fake;
};

TEST_F(CoalitionFixture, AdoptsTheHelpersOwnCoalition) {
    const auto coalition = adopt();
    ASSERT_TRUE(coalition) << coalition.error().message();
    EXPECT_EQ(coalition->id(), job_id);
    EXPECT_EQ(coalition->helper(), helper);
}

TEST_F(CoalitionFixture, AdoptChecksInOrder) {
    // Each fault is undone before the next one is set, so every message can be tied to a single
    // cause.
    fake.accounting = false;
    EXPECT_EQ(adopt_error(), "coalition resource accounting is unavailable");
    fake.accounting = true;

    fake.processes[application.pid].coalition = std::unexpected(RecordFailure::wrong_size(32));
    EXPECT_EQ(adopt_error(), "process 10 returned 32 coalition bytes instead of 40");
    // A default record counts as having no coalition at all, which is a different error from a
    // failed read.
    fake.processes[application.pid].coalition = CoalitionRecord{};
    EXPECT_EQ(adopt_error(), "process 10 did not have a resource coalition");
    fake.processes[application.pid].coalition = CoalitionRecord{1, "/"};

    fake.processes[helper.pid].coalition = std::unexpected(RecordFailure::os(EIO));
    EXPECT_EQ(adopt_error(), "failed to inspect process 20: Input/output error (os error 5)");
    // Id 1 is also the application's. Adopting it would make teardown reach the application too.
    fake.processes[helper.pid].coalition = CoalitionRecord{1, "/"};
    EXPECT_EQ(adopt_error(), "the helper shares the application's coalition");
    // A peer in any cgroup but its job's is never adopted: teardown would kill a foreign group.
    fake.processes[helper.pid].coalition = CoalitionRecord{job_id, "/system.slice"};
    EXPECT_EQ(adopt_error(), "process 20 did not have a resource coalition");
    fake.processes[helper.pid].coalition = CoalitionRecord{job_id, job_path()};

    // Only the unique id differs, 601 against 600, while the version still matches. The version
    // alone therefore does not prove that this is the same process.
    fake.processes[helper.pid].generations = {GenerationRecord{601, helper.pid_version}};
    EXPECT_EQ(adopt_error(), "the helper generation changed while acquiring its coalition");
    fake.processes[helper.pid].generations = {GenerationRecord{600, helper.pid_version}};
    // The entry is recreated with a coalition but no generation, so the coalition read passes and
    // the application's generation check is the one that fails.
    fake.processes.erase(application.pid);
    fake.processes[application.pid].coalition = CoalitionRecord{1, "/"};
    EXPECT_EQ(adopt_error(),
              "the authenticated application generation changed while acquiring the coalition");
}

TEST_F(CoalitionFixture, RoundKillsOnlyMembersSeenTwiceUnchanged) {
    fake.add(30, {700, 3000}, {job_id, job_path()});
    fake.add(31, {701, 3100}, {9, "/other"});
    // Pid 32 is reused between the two reads of the round: it is not signalled.
    fake.add(32, {702, 3200}, {job_id, job_path()});
    // Successive reads take successive entries: the first sees 702 with version 3200, the second
    // 703 with version 3201.
    fake.processes[32].generations.push_back(GenerationRecord{703, 3201});
    // Pid 33 cannot be inspected and is skipped.
    fake.processes[33].coalition = CoalitionRecord{job_id, job_path()};
    fake.signal_results[30] = halvern_platform::no_such_process;  // died meanwhile: fine
    // Three tasks started and two exited, so one is left and the round must report false.
    fake.usage = CoalitionUsage{3, 2};
    const auto coalition = adopt();
    ASSERT_TRUE(coalition);
    EXPECT_EQ(coalition->terminate_round(), false);
    // Pid 30 is listed although its signal found no process, because the attempt itself is
    // recorded. Pids 10 and 31 belong elsewhere, and 32 and 33 fail the generation check.
    const std::vector<std::pair<std::int32_t, std::int64_t>> expected{{20, 2000}, {30, 3000}};
    EXPECT_EQ(fake.signalled, expected);
    EXPECT_EQ(fake.kill_passes, 1);
}

// A process is first looked at for its coalition alone; only a member is read again, as one
// generation seen unchanged around a second look at its coalition.
TEST_F(CoalitionFixture, RoundReadsNonMembersOnceAndMembersInOrder) {
    fake.add(31, {701, 3100}, {9, "/other"});
    fake.add(34, {704, 3400}, {0, ""});
    const auto coalition = adopt();
    ASSERT_TRUE(coalition);
    // Adoption reads records as well, so the log is cleared to leave only the reads of the round.
    fake.reads.clear();
    ASSERT_TRUE(coalition->terminate_round());
    // 'c' marks a coalition read and 'g' a generation read. Pid 20 is the only member: after its
    // first 'c' it gets 'g', 'c', 'g', while 10, 31 and 34 are dropped after one 'c'.
    const std::vector<std::pair<char, std::int32_t>> expected{
        {'c', 10}, {'c', 20}, {'g', 20}, {'c', 20}, {'g', 20}, {'c', 31}, {'c', 34}};
    EXPECT_EQ(fake.reads, expected);
}

TEST_F(CoalitionFixture, SignalFailuresStopTheRound) {
    fake.add(30, {700, 3000}, {job_id, job_path()});
    auto coalition = adopt();
    ASSERT_TRUE(coalition);
    // Unlike a process that is already gone, a refused signal is an error: the member is still
    // alive and the round cannot claim progress.
    fake.signal_results[20] = EPERM;
    auto round = coalition->terminate_round();
    ASSERT_FALSE(round);
    EXPECT_EQ(round.error().message(),
              "failed to signal owned process 20: Operation not permitted (os error 1)");
    EXPECT_EQ(fake.signalled.size(), 1U);  // pid 30 was not visited

    // EPERM is still set for pid 20, so the new text shows that missing signal support is reported
    // in its place.
    fake.signalling = false;
    round = coalition->terminate_round();
    ASSERT_FALSE(round);
    EXPECT_EQ(round.error().message(), "failed to signal owned process 20: unsupported");
}

TEST_F(CoalitionFixture, CountingDecidesEmptiness) {
    auto coalition = adopt();
    ASSERT_TRUE(coalition);
    struct Case {
        std::expected<CoalitionUsage, int> usage;
        const char* outcome;
    };
    // The counts are started, then exited. Equal counts mean empty, and fewer exits mean something
    // still runs. More exits than starts is impossible and becomes an error. Accounting that no
    // longer exists also means empty, while other read errors are passed on.
    const Case cases[] = {
        {CoalitionUsage{3, 3}, "empty"},
        {CoalitionUsage{3, 2}, "not empty"},
        {CoalitionUsage{3, 4}, "coalition 77 has more exited tasks (4) than started tasks (3)"},
        {std::unexpected(halvern_platform::no_such_process), "empty"},
        {std::unexpected(EIO),
         "failed to read coalition 77 accounting: Input/output error (os error 5)"},
    };
    // One coalition serves all cases, since each round reads the usage afresh.
    for (const auto& c : cases) {
        fake.usage = c.usage;
        const auto round = coalition->terminate_round();
        const std::string outcome =
            round ? (*round ? "empty" : "not empty") : round.error().message();
        EXPECT_EQ(outcome, c.outcome);
    }
    // Support for accounting is checked again in every round, not only at adoption.
    fake.accounting = false;
    EXPECT_EQ(coalition->terminate_round().error().message(),
              "coalition resource accounting is unavailable");
}

TEST_F(CoalitionFixture, SnapshotGrowsUntilItFits) {
    auto coalition = adopt();
    ASSERT_TRUE(coalition);
    // A hundred ids do not fit the first room of 64, so the listing is repeated with 128.
    fake.listed = std::vector<std::int32_t>(100, 0);  // ids of 0 are skipped
    ASSERT_EQ(coalition->terminate_round(), true);
    EXPECT_EQ(fake.list_rooms, (std::vector<std::size_t>{64, 128}));
    EXPECT_TRUE(fake.signalled.empty());

    fake.list_error = EIO;
    EXPECT_EQ(coalition->terminate_round().error().message(),
              "failed to enumerate native processes: Input/output error (os error 5)");
}

// These errors are built directly through their factories, because the fake rounds above do not
// lead to them.
TEST(CoalitionError, TextsOfTheUnraisedVariants) {
    EXPECT_EQ(CoalitionError::wrong_cleanup_owner().message(),
              "only the executing helper may exclude itself from coalition cleanup");
    EXPECT_EQ(CoalitionError::snapshot_size().message(),
              "the native PID snapshot exceeds the representable buffer size");
    EXPECT_EQ(CoalitionError::snapshot_allocation().message(),
              "could not allocate the PID snapshot: out of memory");
    // The allocation failure wraps an underlying error, whereas a changed helper is a finding of
    // its own and has no cause.
    EXPECT_NE(CoalitionError::snapshot_allocation().cause(), nullptr);
    EXPECT_EQ(CoalitionError::helper_changed().cause(), nullptr);
}

// A helper in a real job cgroup with a process tree below it (one branch double-forked into a
// new session) is killed round by round until the cgroup is empty.
TEST(CoalitionOnThisSystem, KillsAProcessTreeUntilEmpty) {
    const auto test_label = halvern_platform_testing::unique_name("org.halvern.test");
    std::string skip;
    auto cgroup = halvern_platform_testing::ScratchCgroup::create(
        halvern_platform::job_cgroup_path(::geteuid(), test_label), skip);
    if (!cgroup) {
        HALVERN_SKIP_WITHOUT_SYSTEM(skip);
    }
    // Two pipes order the setup. The child waits on `moved` until it is inside the cgroup, so that
    // everything it forks inherits the membership, and it reports on `ready` once its forks are
    // done.
    int moved[2];
    int ready[2];
    ASSERT_EQ(::pipe2(moved, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = 0;
        if (::read(moved[0], &byte, 1) != 1) {
            ::_exit(1);
        }
        // Leaves four live processes: the child, two direct children, and a grandchild in a new
        // session whose parent exits at once. Neither a session nor a parent link would find them
        // all, but the cgroup does.
        for (int i = 0; i < 3; ++i) {
            if (::fork() == 0) {
                if (i == 0) {
                    ::setsid();
                    if (::fork() != 0) {
                        ::_exit(0);
                    }
                }
                // `pause` returns after a handled signal, so the loop keeps a forked process from
                // running on into the test code.
                for (;;) {
                    ::pause();
                }
            }
        }
        (void)!::write(ready[1], "r", 1);
        for (;;) {
            ::pause();
        }
    }
    ASSERT_EQ(cgroup->move_in(child), 0);
    ASSERT_EQ(::write(moved[1], "m", 1), 1);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    for (const int fd : {moved[0], moved[1], ready[0], ready[1]}) {
        ::close(fd);
    }

    auto& system = halvern_platform::system_process_information();
    // The child is not reaped until the end, so its pid cannot be reused between this read and the
    // authentication.
    const auto record = system.generation_record(child);
    ASSERT_TRUE(record);
    const auto helper_identity = ProcessIdentity::authenticated(child, record->pid_version);
    ASSERT_TRUE(helper_identity);
    const auto coalition = Coalition::from_authenticated_helper(*helper_identity, test_label);
    ASSERT_TRUE(coalition) << coalition.error().message();
    EXPECT_TRUE(cgroup->populated());

    bool empty = false;
    // The steady clock bounds the loop at ten seconds even if the wall time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!empty && std::chrono::steady_clock::now() < deadline) {
        // One round may not be enough: killed processes need time to exit, and a member may fork
        // while the round is running.
        const auto round = coalition->terminate_round();
        ASSERT_TRUE(round) << round.error().message();
        empty = *round;
        if (!empty) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_TRUE(empty);
    int status = 0;
    // The child is reaped only here, so the rounds must reach emptiness while it is still a
    // zombie. Death by signal also rules out its early `_exit(1)` path.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(cgroup->populated());
}

}  // namespace
