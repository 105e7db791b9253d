/*
 * Checks how a process is identified, listed and signalled. The start time from a stat line serves
 * as the pid version, which tells apart two processes that held the same pid one after the other.
 * The parser gets made-up lines, while the remaining tests ask about this process or about a child
 * they fork, and the signalling test proves that a wrong version leaves the child alone before the
 * right one kills it.
 */
#include "halvern_platform/linux_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "halvern_platform/process_information.hpp"
#include "halvern_platform_testing/system_requirement.hpp"

namespace {

// A stat line with fields 3..22 after the name; field 22 (start time) is 123456.
std::string stat_line(std::string_view name) {
    return fmt::format(
        "4242 ({}) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 "
        "123456 1000 200 18446744073709551615\n",
        name);
}

TEST(StatStartTime, ReadAfterTheLastParenthesis) {
    EXPECT_EQ(halvern_platform::parse_stat_start_time(stat_line("sleep")), 123456U);
    // A command name may itself look like the end of the name and more fields.
    EXPECT_EQ(halvern_platform::parse_stat_start_time(stat_line("a) (b 1 2 3")), 123456U);
    // This line begins "4242 () () S 1", so counting fields from the first closing parenthesis
    // would start one field too early and miss the start time.
    EXPECT_EQ(halvern_platform::parse_stat_start_time(stat_line(") (")), 123456U);
    // Both lines yield nothing: this one never closes the name, and the next ends at field 6, well
    // short of field 22.
    EXPECT_FALSE(halvern_platform::parse_stat_start_time("4242 (x S 1 2"));
    EXPECT_FALSE(halvern_platform::parse_stat_start_time("4242 (x) S 1 2 3"));
}

TEST(SystemProcessInformation, OwnGenerationIsStable) {
    auto& information = halvern_platform::system_process_information();
    const auto first = information.generation_record(::getpid());
    const auto second = information.generation_record(::getpid());
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->unique_id, second->unique_id);
    EXPECT_EQ(first->pid_version, second->pid_version);
    // The version must equal the start time read directly, not merely stay the same between two
    // calls.
    EXPECT_EQ(first->pid_version,
              static_cast<std::int64_t>(*halvern_platform::read_start_time(::getpid())));
    EXPECT_NE(first->unique_id, 0U);
}

TEST(SystemProcessInformation, MissingProcessIsNoSuchProcess) {
    auto& information = halvern_platform::system_process_information();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    // Reaping comes before the lookup because a child that has exited but was not waited for keeps
    // its pid and its /proc entry.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const auto record = information.generation_record(child);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().error, halvern_platform::no_such_process);
    // With no process left under the pid, the version passed here makes no difference.
    EXPECT_EQ(information.signal_generation(child, 1, SIGKILL), halvern_platform::no_such_process);
}

TEST(SystemProcessInformation, SnapshotHoldsThisProcess) {
    auto& information = halvern_platform::system_process_information();
    // Room for 65536 pids. The vector is cut to the returned count below, so the search does not
    // run over unused slots.
    std::vector<std::int32_t> room(1 << 16);
    const auto count = information.list_pids(room);
    ASSERT_TRUE(count);
    room.resize(*count);
    EXPECT_NE(std::find(room.begin(), room.end(), ::getpid()), room.end());
    // With room for a single pid the call still succeeds and reports 1, what fits, instead of an
    // error or the full number of processes.
    std::vector<std::int32_t> tiny(1);
    EXPECT_EQ(information.list_pids(tiny), 1U);
}

TEST(SystemProcessInformation, SignalsOnlyTheNamedGeneration) {
    auto& information = halvern_platform::system_process_information();
    ASSERT_TRUE(information.signalling_available());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    // The child stays unreaped until the waitpid below, so its pid cannot pass to another process
    // between this record and the two signals.
    const auto record = information.generation_record(child);
    ASSERT_TRUE(record);
    // Another version of the same pid is "gone": the signal never reaches this process.
    EXPECT_EQ(information.signal_generation(child, record->pid_version + 1, SIGKILL),
              halvern_platform::no_such_process);
    EXPECT_EQ(information.signal_generation(child, record->pid_version, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(SystemProcessInformation, OwnCoalitionIsKnown) {
    auto& information = halvern_platform::system_process_information();
    if (!information.accounting_available()) {
        HALVERN_SKIP_WITHOUT_SYSTEM("no cgroup v2 hierarchy is mounted");
    }
    const auto record = information.coalition_record(::getpid());
    ASSERT_TRUE(record);
    EXPECT_NE(record->id, 0U);  // the root cgroup is a real coalition too
    EXPECT_TRUE(record->path.starts_with('/'));
}

}  // namespace
