/*
 * Tests how environment entries are split into name and value pairs, first on a fixed array and
 * then on the live process environment.
 */
#include "halvern_backend_api/host_environment.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

namespace {

using halvern_backend_api::execution::capture_host_environment;
using halvern_backend_api::execution::HostEnvironment;
using halvern_backend_api::execution::HostVariable;
using halvern_backend_api::execution::parse_host_environment;

TEST(HostEnvironment, SplitsEachEntryAtTheFirstEqualsAfterItsFirstByte) {
    // Laid out like environ, with a null pointer as the end mark. The search for "=" starts at
    // index 1, so "=X=1" splits at index 2 into "=X" and "1".
    const char* entries[] = {"PATH=/usr/bin:/bin",
                             "EMPTY=",
                             "EQUALS=a=b",
                             "=X=1",      // the name keeps its leading "="
                             "NOVALUE",   // no "=": skipped
                             "=",         // no "=" after the first byte: skipped
                             "",          // skipped
                             "Path=low",  // names keep their spelling and order
                             nullptr};
    const HostEnvironment expected{
        {"PATH", "/usr/bin:/bin"}, {"EMPTY", ""}, {"EQUALS", "a=b"}, {"=X", "1"}, {"Path", "low"}};
    EXPECT_EQ(parse_host_environment(entries), expected);
    // A null array is accepted and counts as empty.
    EXPECT_TRUE(parse_host_environment(nullptr).empty());
}

TEST(HostEnvironment, CaptureReadsTheProcessEnvironmentNow) {
    // The value contains "=" so that the live capture also proves the split at the first one.
    ASSERT_EQ(::setenv("HALVERN_HOST_ENVIRONMENT_PROBE", "one=two", 1), 0);
    const HostEnvironment captured = capture_host_environment();
    ::unsetenv("HALVERN_HOST_ENVIRONMENT_PROBE");
    const HostVariable probe{"HALVERN_HOST_ENVIRONMENT_PROBE", "one=two"};
    EXPECT_EQ(std::count(captured.begin(), captured.end(), probe), 1);
    // A second capture no longer finds the variable, which shows that results are not cached.
    const HostEnvironment after = capture_host_environment();
    EXPECT_EQ(std::count(after.begin(), after.end(), probe), 0);
}

}  // namespace
