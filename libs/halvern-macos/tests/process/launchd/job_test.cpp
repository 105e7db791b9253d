// Tests of the helper job: escaping, job file text and launcher calls.
#include "halvern_macos/process/launchd/job.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "halvern_macos/process/launchd/session.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using halvern_macos::process::launchd::helper_arguments;
using halvern_macos::process::launchd::job_file_text;
using halvern_macos::process::launchd::launchctl;
using halvern_macos::process::launchd::launchctl_path;
using halvern_macos::process::launchd::Operation;
using halvern_macos::process::launchd::output;
using halvern_macos::process::launchd::StdioMode;
using halvern_macos::process::launchd::xml;

// Input counts as plain text even when it looks escaped: "&amp;" becomes "&amp;amp;", so that
// parsing the XML gives back the same five characters. The "<x>" case guards the other direction:
// if ampersands were replaced after the angle brackets, the result would be "&amp;lt;x&amp;gt;".
TEST(LaunchdJob, XmlEscapesEachCharacterOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},   {"a&b", "a&amp;b"},      {"&amp;", "&amp;amp;"},
        {"<x>", "&lt;x&gt;"}, {"\"'", "&quot;&apos;"}, {"", ""},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(xml(text), escaped);
    }
}

TEST(LaunchdJob, JobFileIsTheTemplateWithEscapedValues) {
    // The helper path and the storage directory contain XML special characters on purpose. The
    // arguments themselves must stay unescaped, since job_file_text does the escaping; doing it in
    // both places would corrupt the paths. The numbers 42 and 7 become decimal strings.
    const auto arguments =
        helper_arguments("/opt/h&<i>/helper", "org.x.l", 42, 7, "user/0/org.x.l", "/tmp/s&t");
    // Stops the test on a wrong size, because the checks below index into the vector.
    ASSERT_EQ(arguments.size(), 7U);
    EXPECT_EQ(arguments[1], "--halvern-macos-helper");
    EXPECT_EQ(arguments[3], "42");
    EXPECT_EQ(arguments[4], "7");
    // The whole text is compared, so order and spacing count too. The label has to be the same in
    // the Label key, the helper's arguments and the MachServices key, and both output streams go
    // to the one log path.
    EXPECT_EQ(
        job_file_text("org.x.l", arguments, "/tmp/s&t/helper.log"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Label</key>"
        "<string>org.x.l</string><key>ProgramArguments</key><array>"
        "<string>/opt/h&amp;&lt;i&gt;/helper</string><string>--halvern-macos-helper</string>"
        "<string>org.x.l</string><string>42</string><string>7</string>"
        "<string>user/0/org.x.l</string><string>/tmp/s&amp;t</string></array>"
        "<key>MachServices</key><dict><key>org.x.l</key><true/></dict>"
        "<key>LimitLoadToSessionType</key><string>Background</string><key>RunAtLoad</key><true/>"
        "<key>StandardOutPath</key><string>/tmp/s&amp;t/helper.log</string>"
        "<key>StandardErrorPath</key><string>/tmp/s&amp;t/helper.log</string></dict></plist>");
}

// Only the last path component is replaced. The second case has the helper directly in the root,
// where the directory part is empty and the result must still start with exactly one slash.
TEST(LaunchdJob, LauncherLivesBesideTheHelper) {
    EXPECT_EQ(launchctl_path("/opt/native/halvern-macos-helper"), "/opt/native/halvern-launchctl");
    EXPECT_EQ(launchctl_path("/halvern-macos-helper"), "/halvern-launchctl");
}

bool close_on_exec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Checks what output() returns for each mode: the helper's end is present in all three, the
// application's end only for Pipe. The ends are close-on-exec, so a program started meanwhile does
// not inherit them; a stray copy of a pipe's write end would keep its reader from seeing the end
// of the data.
TEST(LaunchdJob, OutputEndsByMode) {
    auto inherit = output(StdioMode::Inherit, 2);
    ASSERT_TRUE(inherit);
    EXPECT_FALSE(inherit->application);
    // The duplicate must not land on 0, 1 or 2, which are reserved for the standard streams.
    EXPECT_GE(inherit->helper.get(), 3);
    EXPECT_TRUE(close_on_exec(inherit->helper.get()));
    struct stat own {
    }, duplicate{};
    ASSERT_EQ(::fstat(2, &own), 0);
    ASSERT_EQ(::fstat(inherit->helper.get(), &duplicate), 0);
    // Equal inode numbers show that the new descriptor refers to the same file as descriptor 2.
    EXPECT_EQ(own.st_ino, duplicate.st_ino);

    auto null = output(StdioMode::Null, 1);
    ASSERT_TRUE(null);
    EXPECT_FALSE(null->application);
    // F_GETFL also returns status flags, so O_ACCMODE masks out the access mode before the
    // comparison.
    EXPECT_EQ(::fcntl(null->helper.get(), F_GETFL) & O_ACCMODE, O_WRONLY);
    EXPECT_TRUE(close_on_exec(null->helper.get()));

    auto pipe = output(StdioMode::Pipe, 1);
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(pipe->application);
    EXPECT_TRUE(close_on_exec(pipe->application.get()));
    EXPECT_TRUE(close_on_exec(pipe->helper.get()));
    // Sends one byte through to prove the direction: the helper writes and the application reads.
    // A single byte fits the pipe's buffer, so one thread can do both without blocking.
    ASSERT_EQ(::write(pipe->helper.get(), "x", 1), 1);
    char byte = 0;
    ASSERT_EQ(::read(pipe->application.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
}

// A launcher of the test's own: a shell script with `body`.
std::string fake_launcher(const halvern_sys::testing::TemporaryDirectory& directory,
                          const std::string& body) {
    const std::string path = directory.join("halvern-launchctl");
    // The temporary stream is closed at the end of this statement, which flushes the script and
    // leaves no descriptor open for writing; Linux refuses to execute a file that is still open
    // for writing. A second call in the same directory overwrites the earlier script.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
}

// Whether the test process has any child left, a zombie included (reaped here if so).
bool has_children() {
    // With WNOHANG, waitpid returns 0 while a child still runs and a pid when it reaps a zombie;
    // -1 with ECHILD means there is no child at all.
    return ::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
}

TEST(LaunchdJob, LaunchctlResults) {
    halvern_sys::testing::TemporaryDirectory directory;
    EXPECT_TRUE(launchctl(fake_launcher(directory, "exit 0"), {"bootstrap"}, Operation::Bootstrap));
    const auto failed =
        launchctl(fake_launcher(directory, "exit 5"), {"bootstrap"}, Operation::Bootstrap);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "launchctl Bootstrap failed: exit status: 5");
    // `$$` is the shell's own pid, so the launcher itself dies by the signal and the raw status
    // carries 9 instead of an exit code.
    const auto signalled =
        launchctl(fake_launcher(directory, "kill -9 $$"), {"bootout", "x"}, Operation::Bootout);
    ASSERT_FALSE(signalled);
    EXPECT_EQ(signalled.error().message(), "launchctl Bootout failed: signal: 9 (SIGKILL)");
    // The words reach the launcher as they are.
    EXPECT_TRUE(launchctl(fake_launcher(directory, "[ \"$1\" = bootout ] && [ \"$2\" = 'a b' ]"),
                          {"bootout", "a b"}, Operation::Bootout));
    // A launcher that cannot be started has no exit status, so the error is the I/O form with the
    // operation's name, not the "launchctl ... failed" form.
    const auto missing = launchctl(directory.join("none"), {}, Operation::Bootstrap);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "macOS helper Bootstrap failed: No such file or directory (os error 2)");
    // Covers the calls above together: success, failure, signal and failed start must each leave
    // no child unreaped.
    EXPECT_FALSE(has_children());
}

TEST(LaunchdJob, LaunchctlIsKilledAndReapedAtItsLimit) {
    halvern_sys::testing::TemporaryDirectory directory;
    const auto started = std::chrono::steady_clock::now();
    // `exec` replaces the shell with sleep, so the process that gets killed is the sleep itself.
    // Without it, killing the shell would leave an orphaned sleep running for up to 30 seconds.
    const auto late =
        launchctl(fake_launcher(directory, "exec /bin/sleep 30"), {}, Operation::Bootstrap);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "macOS helper Bootstrap exceeded its deadline");
    // Proves that the launcher was given its full five seconds; the deadline message above shows
    // that it was not left to finish its 30.
    EXPECT_GE(elapsed, std::chrono::seconds(5));
    EXPECT_FALSE(has_children());
}

}  // namespace
