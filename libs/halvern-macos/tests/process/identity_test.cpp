// Tests of process generation authentication.
#include "halvern_macos/process/identity.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_process_information.hpp"

namespace {

using halvern_macos::process::identity::ProcessIdentity;
using halvern_macos_testing::FakeProcessInformation;
using halvern_platform::RecordFailure;
using halvern_sys::IoErrorKind;

// Checks that a pid is accepted only together with the version of the process now holding it. The
// fake supplies good, missing and failing records, and the tests follow them through
// authentication, the later presence check and the lookup of the calling process. One test repeats
// this on the real system.
TEST(ProcessIdentity, AuthenticatesOnlyTheLiveGeneration) {
    FakeProcessInformation fake;
    fake.add(40, {900, 7}, {});
    fake.processes[41].generations = {std::unexpected(RecordFailure::wrong_size(48))};
    fake.processes[42].generations = {std::unexpected(RecordFailure::os(EIO))};

    const auto identity = ProcessIdentity::authenticated(40, 7, fake);
    ASSERT_TRUE(identity);
    // The caller gives only pid 40 and version 7; the unique id 900 is filled in from the record.
    EXPECT_EQ(*identity, (ProcessIdentity{900, 40, 7}));

    struct Case {
        std::int32_t pid;
        std::int64_t version;
        IoErrorKind kind;
        const char* text;
    };
    // Pid 0 is refused as input. A live pid with the wrong version is a denial, while an absent
    // pid is not found. A record of the wrong size is invalid data, and an OS error keeps its own
    // text.
    for (const Case& c : {
             Case{0, 7, IoErrorKind::InvalidInput, "invalid input parameter"},
             Case{40, 8, IoErrorKind::PermissionDenied, "permission denied"},
             Case{99, 7, IoErrorKind::NotFound, "entity not found"},
             Case{41, 7, IoErrorKind::InvalidData, "invalid data"},
             Case{42, 7, IoErrorKind::Other, "Input/output error (os error 5)"},
         }) {
        const auto refused = ProcessIdentity::authenticated(c.pid, c.version, fake);
        ASSERT_FALSE(refused) << c.pid;
        EXPECT_EQ(refused.error().kind(), c.kind) << c.pid;
        EXPECT_EQ(refused.error().message(), c.text) << c.pid;
    }
}

TEST(ProcessIdentity, GenerationPresenceComparesVersionAndUniqueId) {
    FakeProcessInformation fake;
    fake.add(40, {900, 7}, {});
    using halvern_macos::process::identity::generation_present;
    EXPECT_EQ(generation_present({900, 40, 7}, fake), true);
    // A mismatch in either the unique id or the version is a plain false, not an error: the
    // generation asked about is gone.
    EXPECT_EQ(generation_present({901, 40, 7}, fake), false);
    EXPECT_EQ(generation_present({900, 40, 8}, fake), false);
    EXPECT_EQ(generation_present({900, 41, 7}, fake), false);  // gone
    // A negative pid cannot name a process, so it is reported as an error instead of as absence.
    const auto invalid = generation_present({900, -1, 7}, fake);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "failed to inspect process -1: invalid input parameter");
}

TEST(ProcessIdentity, CurrentIdentityOnThisSystem) {
    const auto own = halvern_macos::process::identity::current_identity();
    ASSERT_TRUE(own) << own.error().message();
    EXPECT_EQ(own->pid, ::getpid());
    EXPECT_EQ(ProcessIdentity::authenticated(own->pid, own->pid_version), *own);
    // The pid is live but the version is one too high, so this must be a denial and not a missing
    // process.
    const auto wrong = ProcessIdentity::authenticated(own->pid, own->pid_version + 1);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), IoErrorKind::PermissionDenied);
    EXPECT_EQ(halvern_macos::process::identity::generation_present(*own), true);
}

TEST(ProcessIdentity, CurrentIdentityReportsABadRecord) {
    FakeProcessInformation fake;
    // The record is stored under this test's own pid, because that is the one `current_identity`
    // looks up.
    fake.processes[::getpid()].generations = {std::unexpected(RecordFailure::wrong_size(12))};
    const auto own = halvern_macos::process::identity::current_identity(fake);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().message(),
              fmt::format("failed to inspect process {}: invalid data", ::getpid()));
}

}  // namespace
