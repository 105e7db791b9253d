// Launch preparation: the trial lowering of prepare, and everything a spawn builds before the
// helper session takes over (time limit, gateway, profile, exact environment, command line),
// with everything released when a step fails.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <mutex>
#include <thread>

#include "backend/fixture.hpp"
#include "halvern_platform_testing/system_requirement.hpp"

namespace {

using namespace backend_test;

// Adds no members and serves to name the suite. GoogleTest builds a new fixture object for each
// test, so no directory or backend is shared between them.
class BackendLaunch : public BackendFixture {};

// The fixture configures just the two executables, so the 300 seconds are what a backend gives
// when its limit is left alone. An explicit limit of 7500 ms comes through unrounded, and a
// disabled timeout becomes an empty limit, not zero.
TEST_F(BackendLaunch, TheTimeLimitFollowsTheCommandsPolicy) {
    const struct {
        TimeoutPolicy policy;
        std::optional<Duration> limit;
    } cases[] = {
        {TimeoutPolicy::backend_default(), Duration::from_secs(300)},
        {TimeoutPolicy::limit(Duration::from_millis(7500)), Duration::from_millis(7500)},
        {TimeoutPolicy::disabled(), std::nullopt},
    };
    for (const auto& each : cases) {
        const auto launch =
            scenario(disabled_network(), EnvironmentSpec::inherit_core(), {}, each.policy);
        auto prepared = prepare_launch(*launch, {});
        ASSERT_TRUE(prepared) << prepared.error().message();
        EXPECT_EQ(prepared->time_limit, each.limit);
    }
}

TEST_F(BackendLaunch, TheCommandRunsTheSeatbeltExecutableWithTheProfile) {
    const auto launch = scenario(disabled_network());
    auto prepared = prepare_launch(*launch, {});
    ASSERT_TRUE(prepared) << prepared.error().message();

    EXPECT_EQ(prepared->helper_executable, kHelper);
    EXPECT_EQ(prepared->command.program, seatbelt());
    EXPECT_EQ(prepared->command.working_directory, w());
    // The scenario sets no stdio modes, so these are the defaults: nothing to read on input, and
    // both outputs piped.
    EXPECT_EQ(prepared->stdio, (StdioModes{StdioMode::Null, StdioMode::Pipe, StdioMode::Pipe}));
    EXPECT_FALSE(prepared->gateway);

    // The profile of the launch's own plans, then one word per definition, the workspace among
    // them, then the command.
    auto again =
        backend->prepare(BackendRequest(*launch->command, *launch->sandbox), launch->runtime);
    ASSERT_TRUE(again);
    // The first prepared request was moved into the launch, so the same request is prepared a
    // second time and lowered here by hand. Equal arguments then show that the launch built its
    // profile from these two plans and added nothing of its own.
    const auto profile = SeatbeltProfile::build(
        halvern_macos::filesystem::MacosFilesystemPlan::lower(*backend, *again).value(),
        halvern_macos::network::MacosNetworkPlan::lower(*backend, *again).value());
    ASSERT_TRUE(profile);
    EXPECT_EQ(prepared->command.arguments, seatbelt_arguments(*profile, launch->command->command));
    // The scenario has one read rule, on the workspace, so its root gets index 0.
    EXPECT_NE(std::find(prepared->command.arguments.begin(), prepared->command.arguments.end(),
                        "-DREAD_ROOT_0=" + w()),
              prepared->command.arguments.end());
    // Four words are the separator, the program and its two arguments; taking them from the end
    // keeps the check independent of how many definitions come before.
    const std::vector<std::string> tail(prepared->command.arguments.end() - 4,
                                        prepared->command.arguments.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--", "echo", "hi", "there"}));
}

TEST_F(BackendLaunch, AMissingHelperIsLeftForTheSessionToFind) {
    // No explicit helper, and none beside this test program: the path beside it is handed on.
    auto config =
        MacosBackendConfig::with_seatbelt_executable(MacosBackendConfig(), seatbelt()).value();
    const auto implicit = MacosBackend::create(std::move(config)).value();
    const auto launch = scenario(disabled_network());
    auto prepared =
        implicit.prepare(BackendRequest(*launch->command, *launch->sandbox), launch->runtime);
    ASSERT_TRUE(prepared);
    const HostEnvironment host;
    // Called on the backend directly because the fixture's prepare_launch uses the fixture's own
    // backend, which has an explicit helper. The plan succeeds with the path alone, without the
    // helper having to exist at this stage.
    auto plan = implicit.prepare_launch(std::move(*prepared), &host);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->helper_executable, implicit.config().helper_executable().value());
    EXPECT_TRUE(plan->helper_executable.ends_with("/halvern-macos-helper"));
}

TEST_F(BackendLaunch, TheCommandLineRunsThroughASeatbeltExecutable) {
    // This local hides the fixture's seatbelt() method for the rest of the test.
    const auto seatbelt = backend_with_seatbelt_double();
    EnvironmentSpec environment = EnvironmentSpec::inherit_core();
    environment.add_override("GREETING", EnvironmentOverride::set("hello"));
    const auto launch = scenario(disabled_network(), environment);
    // With sh -c, the word after the script becomes $0. The output therefore shows the override,
    // then \"x y\" still in one piece although it holds a space, then the working directory.
    set_command(*launch, "sh", {"-c", "echo \"$GREETING\" \"$0\" \"$PWD\"", "x y"});
    auto prepared =
        seatbelt.prepare(BackendRequest(*launch->command, *launch->sandbox), launch->runtime);
    ASSERT_TRUE(prepared) << prepared.error().message();
    const HostEnvironment host = {{"PATH", "/usr/bin:/bin"}, {"SECRET", "s"}};
    // The same backend prepares and launches; the fixture's own instance would be refused here as
    // a stranger to the request.
    auto launch_plan = seatbelt.prepare_launch(std::move(*prepared), &host);
    ASSERT_TRUE(launch_plan) << launch_plan.error().message();

    const CommandRun result = run_command(launch_plan->command);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "hello x y " + w() + "\n");
    EXPECT_EQ(result.err, "");
}

// Pins how strict the double is, so that a successful run through it says something about the
// command line. A definition split into two words, one without an equals sign and one without a
// name are each refused. The program named in these lines is true, which would exit with 0, so
// status 126 also shows that it did not run.
TEST(SeatbeltDouble, RefusesAnyOtherCommandLine) {
    const std::string program = HALVERN_SEATBELT_DOUBLE;
    const struct {
        std::vector<std::string> arguments;
        std::string complaint;
    } cases[] = {
        {{}, "expected -p PROFILE first"},
        {{"-D", "X=1", "--", "true"}, "expected -p PROFILE first"},
        {{"-p", "", "--", "true"}, "the profile is empty"},
        {{"-p", "P", "-D", "X=1", "--", "true"}, "expected -DNAME=VALUE or --"},
        {{"-p", "P", "-DX", "--", "true"}, "expected -DNAME=VALUE or --"},
        {{"-p", "P", "-D=1", "--", "true"}, "expected -DNAME=VALUE or --"},
        {{"-p", "P", "-DX=1"}, "missing --"},
        {{"-p", "P", "-DX=1", "--"}, "missing the program after --"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.complaint);
        halvern_macos::process::ProcessCommand command;
        command.program = program;
        command.arguments = each.arguments;
        const CommandRun result = run_command(command);
        // Stops here if the spawn failed, because the checks below dereference the status.
        ASSERT_TRUE(result.status);
        EXPECT_TRUE(WIFEXITED(*result.status));
        EXPECT_EQ(WEXITSTATUS(*result.status), 126);
        EXPECT_EQ(result.err, "seatbelt double: " + each.complaint + "\n");
    }
}

// Each definition is one argv word, so a space or a second equals sign in a value needs no
// quoting: B with /x=y becomes -DB=/x=y. Definitions keep their listed order. The separator is
// written even when there are none, so the program's own words cannot be taken for options.
TEST(SeatbeltArguments, OneWordPerDefinitionAroundTheProfile) {
    const CommandSpec echo =
        CommandSpec::with_args(CommandSpec::create("echo").value(), {"hi"}).value();
    const SeatbeltProfile one{"(version 1)\n", {{"READ_ROOT_0", "/w"}}};
    EXPECT_EQ(
        seatbelt_arguments(one, echo),
        (std::vector<std::string>{"-p", "(version 1)\n", "-DREAD_ROOT_0=/w", "--", "echo", "hi"}));

    const SeatbeltProfile spaced{"P", {{"A", "/with space"}, {"B", "/x=y"}, {"C", ""}}};
    const CommandSpec program = CommandSpec::create("./run").value();
    EXPECT_EQ(seatbelt_arguments(spaced, program),
              (std::vector<std::string>{"-p", "P", "-DA=/with space", "-DB=/x=y", "-DC=", "--",
                                        "./run"}));
    EXPECT_EQ(seatbelt_arguments(SeatbeltProfile{"P", {}}, program),
              (std::vector<std::string>{"-p", "P", "--", "./run"}));
}

TEST(EnvironmentInput, DrawsFromTheSnapshotByBase) {
    // The order of this list matters, since the later of two names that differ in case wins under
    // the base All. The eight entries shrink to five there: Path replaces PATH, lc_all replaces
    // LC_ALL, and Foo with 2 replaces FOO with 1. Core drops both FOO and Foo because neither is a
    // core name.
    const HostEnvironment host = {
        {"PATH", "/bin"}, {"Path", "/mixed"}, {"HOME", "/root"}, {"FOO", "1"},
        {"LC_ALL", "C"},  {"lc_all", "low"},  {"Foo", "2"},      {"TMPDIR", "/t"},
    };
    const struct {
        EnvironmentBase base;
        std::map<std::string, std::string> variables;
    } cases[] = {
        {EnvironmentBase::None, {}},
        // Core names match exactly: Path and lc_all are not copied.
        {EnvironmentBase::Core,
         {{"PATH", "/bin"}, {"HOME", "/root"}, {"LC_ALL", "C"}, {"TMPDIR", "/t"}}},
        // Of names that differ in letter case only, the last listed wins with its spelling.
        {EnvironmentBase::All,
         {{"Path", "/mixed"},
          {"HOME", "/root"},
          {"lc_all", "low"},
          {"Foo", "2"},
          {"TMPDIR", "/t"}}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(halvern_command::environment::model::to_string(each.base));
        auto input = MacosBackend::environment_input(each.base, &host);
        ASSERT_TRUE(input) << input.error().message();
        EXPECT_EQ(input->base, each.base);
        EXPECT_EQ(input->variables, each.variables);
    }
}

// A case without a message is expected to succeed. The same bad name =X fails under All but passes
// under Core and None, so a variable is judged only if the base would copy it. The explicit length
// 3 keeps the NUL inside the value; from the bare literal the string would end after b.
TEST(EnvironmentInput, AHostVariableTheModelRefusesFailsTheLaunch) {
    const struct {
        HostEnvironment host;
        EnvironmentBase base;
        std::optional<std::string> message;
    } cases[] = {
        {{{"=X", "1"}},
         EnvironmentBase::All,
         "failed to prepare the macOS command environment: environment variable name must not "
         "contain '='"},
        {{{"A", std::string("b\0c", 3)}},
         EnvironmentBase::All,
         "failed to prepare the macOS command environment: environment variable value must not "
         "contain a NUL character"},
        // Core reads only the core names, so other names are never judged.
        {{{"=X", "1"}, {"PATH", "/bin"}}, EnvironmentBase::Core, std::nullopt},
        {{{"=X", "1"}}, EnvironmentBase::None, std::nullopt},
    };
    for (const auto& each : cases) {
        auto input = MacosBackend::environment_input(each.base, &each.host);
        if (!each.message) {
            EXPECT_TRUE(input) << input.error().message();
            continue;
        }
        ASSERT_FALSE(input);
        // The kind names the stage that failed, while the message adds the environment model's own
        // wording after the colon.
        EXPECT_EQ(input.error().kind(), MacosBackendError::Kind::EnvironmentPreparation);
        EXPECT_EQ(input.error().message(), *each.message);
    }
}

// A null snapshot means the live process environment, unlike an empty one, which holds no
// variables.
TEST(EnvironmentInput, WithoutASnapshotReadsTheProcessEnvironment) {
    ASSERT_EQ(::setenv("HALVERN_BACKEND_PROBE", "seen", 1), 0);
    // The variable is removed straight after this call and before any assertion, so a failing
    // check cannot leave it behind for later tests. Finding it afterwards also shows that the
    // input keeps its own copy.
    auto input = MacosBackend::environment_input(EnvironmentBase::All, nullptr);
    ::unsetenv("HALVERN_BACKEND_PROBE");
    ASSERT_TRUE(input);
    EXPECT_EQ(input->variables.at("HALVERN_BACKEND_PROBE"), "seen");
}

// Names are matched whole and without regard to case. Four of the six entries are proxy names and
// give way, KEEP and PROXY stay, and the eight written variables bring the map to ten. PROXY
// survives because it is not one of the names, although it ends like them.
TEST(ProxyEnvironment, EveryCaseVariantGivesWayToTheEightVariables) {
    std::map<std::string, std::string> variables = {
        {"Https_Proxy", "http://elsewhere:1"},
        {"no_proxy", "*"},
        {"hTTp_PrOxY", "x"},
        {"ALL_PROXY", "y"},
        {"KEEP", "1"},
        {"PROXY", "kept too"},
    };
    apply_proxy_environment(variables, 49152);
    const std::map<std::string, std::string> expected = {
        {"ALL_PROXY", "socks5h://127.0.0.1:49152"},
        {"HTTPS_PROXY", "http://127.0.0.1:49152"},
        {"HTTP_PROXY", "http://127.0.0.1:49152"},
        {"KEEP", "1"},
        {"NO_PROXY", ""},
        {"PROXY", "kept too"},
        {"all_proxy", "socks5h://127.0.0.1:49152"},
        {"http_proxy", "http://127.0.0.1:49152"},
        {"https_proxy", "http://127.0.0.1:49152"},
        {"no_proxy", ""},
    };
    EXPECT_EQ(variables, expected);
}

TEST_F(BackendLaunch, TheEnvironmentIsExactlyTheComposedOne) {
    // All requested under a core ceiling reads only the core names from the host.
    EnvironmentSpec requested = EnvironmentSpec::inherit_all();
    requested.add_override("GREETING", EnvironmentOverride::set("hello"));
    // The request asks for more than the ceiling grants, and the narrower base applies: PATH is
    // copied, while Path and SECRET are left out. The override is kept, as it comes from the
    // request and not from the host.
    const auto launch = scenario(disabled_network(), requested, EnvironmentSpec::inherit_core());
    const HostEnvironment host = {{"PATH", "/bin"}, {"Path", "/x"}, {"SECRET", "s"}};
    auto prepared = prepare_launch(*launch, host);
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(prepared->command.environment, (Variables{{"GREETING", "hello"}, {"PATH", "/bin"}}));

    // The base all reads every host variable, and refuses one the model refuses.
    const auto everything = scenario(disabled_network(), EnvironmentSpec::inherit_all());
    auto refused = prepare_launch(*everything, {{"PATH", "/bin"}, {"=X", "1"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "failed to prepare the macOS command environment: environment variable name must "
              "not contain '='");
}

// Starts from an empty base so that the result holds just these three variables. The mixed-case
// name shows whether the spelling is kept when there is no gateway, and replaced when there is
// one.
EnvironmentSpec with_own_proxies() {
    EnvironmentSpec spec = EnvironmentSpec::empty();
    spec.add_override("Https_Proxy", EnvironmentOverride::set("http://elsewhere:1"));
    spec.add_override("no_proxy", EnvironmentOverride::set("*"));
    spec.add_override("KEEP", EnvironmentOverride::set("1"));
    return spec;
}

TEST_F(BackendLaunch, OnlyAProxiedNetworkGetsTheProxyVariables) {
    // Neither network needs a gateway, one being off and the other open, so the command's own
    // proxy settings must come through unchanged. The host's http_proxy must not appear, because
    // the environment has an empty base.
    for (const NetworkPolicy& network : {disabled_network(), unrestricted_network()}) {
        const auto launch = scenario(network, with_own_proxies());
        auto prepared = prepare_launch(*launch, {{"http_proxy", "host"}});
        ASSERT_TRUE(prepared) << prepared.error().message();
        EXPECT_FALSE(prepared->gateway);
        EXPECT_EQ(
            prepared->command.environment,
            (Variables{{"Https_Proxy", "http://elsewhere:1"}, {"KEEP", "1"}, {"no_proxy", "*"}}));
    }

    // The check comes after the loop, so the cases without a gateway are still tested on a machine
    // where the rest is skipped.
    std::string reason;
    if (!private_network_available(reason)) {
        HALVERN_SKIP_WITHOUT_SYSTEM(reason);
    }
    const auto launch = scenario(proxied_network(), with_own_proxies());
    auto prepared = prepare_launch(*launch, {});
    ASSERT_TRUE(prepared) << prepared.error().message();
    ASSERT_TRUE(prepared->gateway);
    // The port is known only once the gateway has started, so the expected values are built from
    // it.
    const std::string port = std::to_string(prepared->gateway->port());
    const std::string http = "http://127.0.0.1:" + port;
    const std::string socks = "socks5h://127.0.0.1:" + port;
    // Https_Proxy and the command's own no_proxy value are gone, replaced by the eight variables,
    // and KEEP is the one entry left from the request.
    EXPECT_EQ(prepared->command.environment, (Variables{{"ALL_PROXY", socks},
                                                        {"HTTPS_PROXY", http},
                                                        {"HTTP_PROXY", http},
                                                        {"KEEP", "1"},
                                                        {"NO_PROXY", ""},
                                                        {"all_proxy", socks},
                                                        {"http_proxy", http},
                                                        {"https_proxy", http},
                                                        {"no_proxy", ""}}));
    // The profile lets the command reach that port only.
    EXPECT_NE(prepared->command.arguments[1].find("localhost:" + port), std::string::npos);
}

TEST_F(BackendLaunch, AProxiedGatewayListensInANamespaceOfTheLaunchsOwn) {
    std::string reason;
    if (!private_network_available(reason)) {
        HALVERN_SKIP_WITHOUT_SYSTEM(reason);
    }
    const auto launch = scenario(proxied_network());
    // Both launches are held at the same time. If the first were released before the second began,
    // its namespace number could be reused and the comparison would mean nothing.
    auto first = prepare_launch(*launch, {});
    auto second = prepare_launch(*launch, {});
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second);
    // A namespace is identified by the inode number of its descriptor, so two descriptors with
    // different numbers refer to different namespaces.
    const auto inode = [](int fd) {
        struct stat metadata {};
        ::fstat(fd, &metadata);
        return metadata.st_ino;
    };
    struct stat host {};
    // Reads the namespace of the calling thread, the one a gateway would share if it got none of
    // its own.
    ASSERT_EQ(::stat("/proc/thread-self/ns/net", &host), 0);
    const auto first_namespace =
        halvern_platform::socket_network_namespace(first->gateway->reservation()).value();
    const auto second_namespace =
        halvern_platform::socket_network_namespace(second->gateway->reservation()).value();
    EXPECT_NE(inode(first_namespace.get()), host.st_ino);
    EXPECT_NE(inode(first_namespace.get()), inode(second_namespace.get()));
    EXPECT_TRUE(first->gateway->check_health());
}

TEST_F(BackendLaunch, WithoutThePrivilegeForANamespaceAProxiedLaunchFails) {
    const auto launch = scenario(proxied_network());
    // Done before the capability is dropped, so the refusal below can come only from the launch
    // stage. It also shows that lowering a proxied policy needs no privilege.
    auto prepared =
        backend->prepare(BackendRequest(*launch->command, *launch->sandbox), launch->runtime);
    ASSERT_TRUE(prepared) << prepared.error().message();
    const halvern_platform_testing::WithoutCapability guard(CAP_SYS_ADMIN);
    const HostEnvironment host;
    auto refused = backend->prepare_launch(std::move(*prepared), &host);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), MacosBackendError::Kind::Network);
    EXPECT_EQ(refused.error().message(),
              "failed to bind the per-instance macOS gateway ingress: Operation not permitted (os "
              "error 1)");
    // The cause is the system error alone, without the sentence about the ingress that the full
    // message puts before it.
    EXPECT_EQ(refused.error().cause_message(), "Operation not permitted (os error 1)");
}

TEST_F(BackendLaunch, AProfileFailureShutsTheStartedGatewayDown) {
    // The gateway listens in this namespace here, so the test can see whether it still does.
    std::optional<std::uint16_t> port;
    // Neither a successful connect, which gives 0, nor an errno value is negative, so -1 remains
    // only if the profile step never ran.
    int while_building = -1;
    LaunchSteps steps = LaunchSteps::system();
    // Runs a real gateway and notes its port outside the launch, because the failed launch returns
    // nothing from which the port could be read.
    steps.start_gateway = [&](halvern_policy_compose::network::EffectiveNetworkPolicy policy,
                              const halvern_network_proxy::config::GatewayConfig& config) {
        auto started = GatewayRuntime::start(std::move(policy), config);
        if (started) {
            port = started->port();
        }
        return started;
    };
    steps.build_profile = [&](const auto&, const halvern_macos::network::MacosNetworkPlan& plan)
        -> std::expected<SeatbeltProfile, SeatbeltProfileError> {
        // The plan already holds the port, which proves the order: the gateway must be listening
        // before the profile is built, since the profile names that port.
        EXPECT_EQ(plan.ingress_port, port);
        // Connecting now shows that the gateway was up at the moment of failure. Without this, the
        // refusal at the end could also mean that it had never listened.
        while_building = halvern_test::connect_result(*port);
        return std::unexpected(SeatbeltProfileError::symlinked_root("/w"));
    };
    const auto launch = scenario(proxied_network());
    auto failed = prepare_launch(*launch, {}, steps);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), MacosBackendError::Kind::SeatbeltProfile);
    EXPECT_EQ(failed.error().message(), SeatbeltProfileError::symlinked_root("/w").message());
    ASSERT_TRUE(port);
    EXPECT_EQ(while_building, 0);
    // The launch has returned its error by now, so a refused connection means that the gateway was
    // shut down along with it.
    EXPECT_EQ(halvern_test::connect_result(*port), ECONNREFUSED);
}

TEST_F(BackendLaunch, AGatewayThatCannotStartIsANetworkError) {
    LaunchSteps steps = LaunchSteps::system();
    bool built = false;
    steps.start_gateway = [](auto,
                             const auto&) -> std::expected<GatewayRuntime, MacosNetworkError> {
        return std::unexpected(MacosNetworkError::startup_channel_closed());
    };
    // Wraps the real step and records that it was called; a failed gateway leaves no port to build
    // a profile for, so the flag must stay false.
    steps.build_profile = [&](const auto& filesystem, const auto& network) {
        built = true;
        return SeatbeltProfile::build(filesystem, network);
    };
    const auto launch = scenario(proxied_network());
    auto failed = prepare_launch(*launch, {}, steps);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), MacosBackendError::Kind::Network);
    EXPECT_EQ(failed.error().message(), "macOS network gateway startup channel closed");
    EXPECT_FALSE(built);
}

TEST_F(BackendLaunch, ManyThreadsPrepareLaunchesOnOneBackendAtOnce) {
    std::string reason;
    const bool proxied = private_network_available(reason);
    // Falls back to a launch without a gateway instead of skipping, so concurrent use of the
    // backend is tested either way.
    const auto launch = scenario(proxied ? proxied_network() : disabled_network());
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread can write its own slot
    // without a lock. The list of ports grows from several threads and needs one.
    std::vector<int> ready(4, 0);
    std::vector<std::uint16_t> ports;
    std::mutex ports_lock;
    for (std::size_t i = 0; i < ready.size(); ++i) {
        // The index is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                auto prepared = prepare_launch(*launch, {});
                // A failure is not reported here; it leaves this thread's count below three, which
                // the comparison after the joins catches.
                if (!prepared) {
                    continue;
                }
                ++ready[i];
                if (prepared->gateway) {
                    const std::lock_guard guard(ports_lock);
                    ports.push_back(prepared->gateway->port());
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(ready, std::vector<int>(4, 3));
    // Each proxied launch got a gateway of its own.
    EXPECT_EQ(ports.size(), proxied ? 12U : 0U);
}

TEST_F(BackendLaunch, OnlyThePreparingBackendMaySpawn) {
    const auto launch = scenario(disabled_network());
    auto prepared =
        backend->prepare(BackendRequest(*launch->command, *launch->sandbox), launch->runtime);
    ASSERT_TRUE(prepared);
    // Built from the very same configuration, so the refusal depends on which instance prepared
    // the request and not on how it is configured.
    const auto other = MacosBackend::create(backend->config()).value();
    const HostEnvironment host;
    auto refused = other.prepare_launch(std::move(*prepared), &host);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), MacosBackendError::Kind::Contract);
    EXPECT_EQ(refused.error().message(),
              "prepared backend request belongs to a different backend instance");
}

TEST_F(BackendLaunch, PreparationChecksTheContractFirst) {
    auto launch = scenario(disabled_network());
    // Takes away the one thing the scenario had filled in for the runtime. The refusal comes from
    // prepare itself, so no launch step is reached.
    launch->runtime.current_directory.reset();
    auto refused =
        backend->prepare(BackendRequest(*launch->command, *launch->sandbox), launch->runtime);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), MacosBackendError::Kind::Contract);
    EXPECT_EQ(refused.error().message(),
              "runtime current directory is required for backend preflight");
}

}  // namespace
