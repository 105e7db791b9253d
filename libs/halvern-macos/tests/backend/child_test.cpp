// MacosChild against a helper of the test's own: a service on the job's name that answers each
// Poll from a script, and a coalition read from a scripted process table, so every answer of the
// helper can be shown without root or a real launch.
#include "halvern_macos/backend/child.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_process_information.hpp"
#include "halvern_backend_api/child.hpp"
#include "halvern_macos/process/protocol/encoder.hpp"
#include "halvern_platform/cgroup.hpp"
#include "halvern_platform/xpc_service.hpp"
#include "halvern_platform_testing/scratch_cgroup.hpp"
#include "halvern_sys/io_error.hpp"
#include "halvern_text/duration.hpp"

namespace {

using halvern_macos::process::MacosChild;
using halvern_macos::process::coalition::Coalition;
using halvern_macos::process::identity::ProcessIdentity;
using halvern_macos::process::protocol::Exited;
using halvern_macos::process::protocol::Failed;
using halvern_macos::process::protocol::Ready;
using halvern_macos::process::protocol::Response;
using halvern_macos::process::protocol::Running;
using halvern_macos::process::protocol::Stage;
using halvern_macos_testing::FakeProcessInformation;
using halvern_platform::xpc::Dictionary;
using halvern_platform::xpc::ServiceConnection;

// The application and the helper share no number, so a result that belongs to one cannot pass for
// the other.
constexpr ProcessIdentity application{500, 10, 1000};
constexpr ProcessIdentity helper{600, 20, 2000};

// Serves one connection on the service name of `label`: answers every request with the next
// scripted response (the last one repeats) and counts the requests.
class ScriptedHelper {
  public:
    // The listener is open before the thread starts, so a client that connects as soon as the
    // constructor returns finds the service there. A failed listen throws, because a constructor
    // has no result to carry the error.
    ScriptedHelper(const std::string& label, std::deque<std::optional<Response>> script)
        : script_(std::move(script)) {
        auto listener = halvern_platform::xpc::listen_on_service(
            halvern_platform::xpc::service_socket_name(::geteuid(), label));
        if (!listener) {
            throw std::runtime_error(listener.error().message());
        }
        listener_ = std::move(*listener);
        thread_ = std::thread([this] { serve(); });
    }
    // serve() looks at stop_ after each wait of at most 20 ms, so the join returns soon even when
    // no client ever connected.
    ~ScriptedHelper() {
        stop_ = true;
        thread_.join();
    }

    int requests() const { return requests_.load(); }

  private:
    void serve() {
        pollfd waiting{listener_.get(), POLLIN, 0};
        // poll returns 0 when its 20 ms pass with nothing to accept. The loop ends on a waiting
        // connection, on a poll error or on stop_, and the body has nothing to do.
        while (!stop_ && ::poll(&waiting, 1, 20) == 0) {
        }
        if (stop_) {
            return;
        }
        // One connection is all a helper serves. When it ends the thread returns, and a later
        // client would get no answer.
        auto connection = ServiceConnection::accept_from(listener_.get());
        if (!connection) {
            return;
        }
        while (!stop_) {
            auto request = connection->receive(
                halvern_text::Deadline::after(halvern_text::Duration::from_millis(20)));
            if (!request) {
                // A timeout only means that no request has come yet, so the loop goes round to
                // look at stop_ again.
                if (request.error().kind() == halvern_sys::IoErrorKind::TimedOut) {
                    continue;
                }
                return;  // the module cancelled the connection
            }
            // Counted before the answer is chosen, so a request that is left unanswered counts
            // too.
            ++requests_;
            // Copied, because the entry may be popped before it is sent. The script needs at least
            // one entry, as front() on an empty deque is undefined.
            const auto answer = script_.front();
            if (script_.size() > 1) {
                script_.pop_front();
            }
            if (!answer) {
                return;  // the helper is gone: the connection closes unanswered
            }
            Dictionary reply;
            reply.set_u64("version", 1);
            reply.set_data("payload", *halvern_macos::process::protocol::encode_response(*answer));
            if (!connection->reply(
                    request->request_id, reply,
                    halvern_text::Deadline::after(halvern_text::Duration::from_secs(10)))) {
                return;
            }
        }
    }

    // Belongs to the serving thread once that runs, so it needs no lock. stop_ and requests_ are
    // used from the test's thread as well and are atomic for that reason.
    std::deque<std::optional<Response>> script_;
    halvern_sys::UniqueFd listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace

namespace halvern_macos::process::launchd {

// Builds a session straight from its resources, with default streams and a pid set by hand, so a
// MacosChild can be tested without going through a launch.
struct SessionForTests {
    static Session build(Resources resources, std::uint32_t pid) {
        Session session(std::move(resources), Streams{});
        session.pid = pid;
        return session;
    }
};

}  // namespace halvern_macos::process::launchd

namespace {

using halvern_macos::process::launchd::Resources;
using halvern_macos::process::launchd::SessionForTests;
using halvern_macos::process::transport::Connection;

// The helper is listed in the job's group under this id, while the application is listed under id
// 1 at "/".
constexpr std::uint64_t job_id = 77;

// A status check's answer as one comparable text.
std::string answer(const std::expected<std::optional<int>, MacosChild::Error>& polled) {
    // The outer expected is looked at first and the optional inside it second: an error gives its
    // message, an empty optional "running", and a held 256 "status 256".
    if (!polled) {
        return polled.error().message();
    }
    return *polled ? "status " + std::to_string(**polled) : "running";
}
std::string answer(const std::expected<int, MacosChild::Error>& waited) {
    return waited ? "status " + std::to_string(*waited) : waited.error().message();
}

// Holds what a child needs around it: a name for the job, a process table with just the
// application and the helper, and the helper's serving thread. The label is unique, so tests
// running at the same time do not meet on one service name.
class ChildFixture : public ::testing::Test {
  protected:
    ChildFixture() : label(halvern_platform_testing::unique_name("org.halvern.test.child")) {
        // The path comes from the same user id and label as the service name in ScriptedHelper, so
        // the connection and the coalition both belong to one job.
        const auto job = halvern_platform::job_cgroup_path(::geteuid(), label);
        fake.add(application.pid, {application.unique_id, application.pid_version}, {1, "/"});
        fake.add(helper.pid, {helper.unique_id, helper.pid_version}, {job_id, job});
    }

    // A child whose helper answers from `script`; its coalition is always empty.
    MacosChild child(std::deque<std::optional<Response>> script) {
        // The helper has to listen before Connection::client looks for it. emplace first destroys
        // an earlier helper, which joins its thread.
        scripted.emplace(label, std::move(script));
        auto connection = Connection::client(label);
        // ASSERT_TRUE returns without a value and so cannot be used in a function that returns a
        // child; a failure is recorded here and the function goes on.
        EXPECT_TRUE(connection);
        auto coalition = Coalition::adopt(helper, application, label, fake);
        EXPECT_TRUE(coalition) << coalition.error().message();
        return MacosChild(SessionForTests::build(
            Resources(std::move(*connection), std::nullopt, std::nullopt, std::move(*coalition)),
            4242));
    }

    // A child is a local of the test body and is destroyed before these members, so the process
    // table and the helper are still there while it is torn down.
    std::string label;
    FakeProcessInformation fake;
    std::optional<ScriptedHelper> scripted;
};

TEST_F(ChildFixture, AnExitIsTornDownOnceAndKeptWithoutAskingTheHelperAgain) {
    // try_wait() takes the first Running. wait() gets the second, asks again and gets Exited,
    // which makes three requests. The status is handed on raw: 256 is a wait status for exit code
    // 1.
    auto launched = child({Running{4242}, Running{4242}, Exited{256, false}});
    EXPECT_EQ(launched.id(), 4242U);
    EXPECT_EQ(answer(launched.try_wait()), "running");
    EXPECT_EQ(answer(launched.wait()), "status 256");
    EXPECT_EQ(scripted->requests(), 3);
    EXPECT_EQ(answer(launched.try_wait()), "status 256");
    EXPECT_EQ(answer(launched.wait()), "status 256");
    EXPECT_TRUE(launched.kill());
    // Still three: the two later status calls and the kill were answered from what the child had
    // kept.
    EXPECT_EQ(scripted->requests(), 3);
}

TEST_F(ChildFixture, ATimedOutExitIsProcessTimedOutOnEveryCall) {
    // The true marks the exit as a timeout, and the raw status 9 gives way to the error. The
    // script would repeat this answer for ever, so only the count of one request shows that the
    // child remembers it.
    auto launched = child({Exited{9, true}});
    for (int call = 0; call < 3; ++call) {
        const auto status = launched.try_wait();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().kind(), MacosChild::Error::Kind::ProcessTimedOut);
    }
    EXPECT_EQ(scripted->requests(), 1);
}

TEST_F(ChildFixture, AnswersThatDoNotFitFailTheStatusCheck) {
    struct AnswerCase {
        std::string name;
        std::optional<Response> answer;
        std::string text;
    };
    // Each text is what follows "sandbox status check failed: ", the prefix seen through
    // ErasedChild. An empty answer makes the helper close the connection after it has read the
    // request.
    const std::vector<AnswerCase> cases = {
        {"Ready", Response(Ready{}),
         "macOS helper returned a response incompatible with the current launch phase"},
        {"Failed", Response(Failed{Stage::ProcessWait, 10, "waitpid failed"}),
         "macOS helper failed at ProcessWait (native code Some(10)): waitpid failed"},
        {"no answer", std::nullopt, "macOS helper Transport failed: connection aborted"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        halvern_backend_api::execution::ErasedChild<MacosChild> launched(child({item.answer}));
        const auto status = launched.try_wait();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), "sandbox status check failed: " + item.text);
        // Nothing was kept: the launch is still the child's to kill.
        EXPECT_TRUE(launched.kill());
        // The next case listens on the same label, so this helper's thread is joined and its
        // listener dropped first.
        scripted.reset();
    }
}

TEST_F(ChildFixture, AKilledChildHasNoStatusAndASecondKillDoesNothing) {
    // The scripted Running is never used: neither kill nor the status check after it sends a
    // request, as the count of 0 at the end shows.
    auto launched = child({Running{4242}});
    ASSERT_TRUE(launched.kill());
    EXPECT_TRUE(launched.kill());
    // The check has to fail here. An empty optional would tell the caller that the command is
    // still running.
    const auto status = launched.try_wait();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "the macOS helper command is owned by recovery");
    EXPECT_EQ(scripted->requests(), 0);
}

}  // namespace
