/*
 * Tests a backend request from the capabilities it demands, through preparation, to launch on a
 * fake backend. The first group compares required_capabilities with different commands and
 * policies; the next checks in which order prepare_for refuses a request; the last covers the
 * reader checks on a prepared request and the path through launch. Messages are compared in full,
 * so wording and the nesting of wrapped errors are part of what is fixed here.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace {

using namespace backend_test;
using C = BackendCapability;
using halvern_command::command::CommandSpec;
using halvern_command::environment::EnvironmentBase;
using halvern_command::environment::EnvironmentInput;
using halvern_command::environment::EnvironmentOverride;

// Without a directory the command runs in the runtime context's current directory.
CommandRequest command_in(std::optional<std::string> directory = std::nullopt) {
    CommandRequest request(CommandSpec::create("tool").value());
    request.working_directory = std::move(directory);
    return request;
}

// Sets only the current directory and does not validate it, so a test can pass a relative one on
// purpose.
PathResolutionContext runtime_in(const char* current_directory) {
    PathResolutionContext runtime;
    runtime.current_directory = current_directory;
    return runtime;
}

TEST(RequiredCapabilities, StreamsTimeoutAndEnvironment) {
    const Composition composition =
        same_on_both_sides(restricted_with({}), EnvironmentSpec::inherit_core());
    const auto sandbox = composition.compose();
    CommandRequest command = command_in();
    // Only stdin is changed; stdout and stderr keep their default of Pipe, so StdioInherit and a
    // single StdioPipe are expected.
    command.stdin = StdioMode::Inherit;
    const BackendRequest request(command, sandbox);
    // Compares the whole set, so a superfluous capability fails as well as a missing one.
    // FilesystemProtectedPaths is expected even though no rule was given.
    EXPECT_EQ(
        request.required_capabilities(),
        (BackendCapabilities{C::CommandExecution, C::WorkingDirectory, C::StdioInherit,
                             C::StdioPipe, C::TimeoutBackendDefault, C::FilesystemRestricted,
                             C::FilesystemProtectedPaths, C::NetworkDisabled, C::EnvironmentCore}));

    // With stdin piped all three streams agree, and StdioInherit must vanish from a newly computed
    // set.
    command.stdin = StdioMode::Pipe;
    command.timeout = TimeoutPolicy::disabled();
    const BackendCapabilities piped = BackendRequest(command, sandbox).required_capabilities();
    EXPECT_FALSE(piped.supports(C::StdioInherit));
    EXPECT_TRUE(piped.supports(C::TimeoutDisabled));
}

TEST(RequiredCapabilities, EnvironmentBasesAndContents) {
    EnvironmentSpec with_filter = EnvironmentSpec::inherit_all();
    with_filter.add_filter(halvern_command::environment::EnvironmentPattern::create("LC_*").value(),
                           halvern_command::environment::EnvironmentFilterAction::Include);
    EnvironmentSpec with_override = EnvironmentSpec::inherit_core();
    with_override.add_override("A", EnvironmentOverride::remove());
    // Lists only the capabilities of interest, since each case also yields the usual stream,
    // timeout, filesystem and network entries.
    struct Case {
        EnvironmentSpec requested;
        EnvironmentSpec ceiling;
        std::vector<C> present;
        std::vector<C> absent;
    };
    // The rows cover equal bases, a ceiling narrower than the request, a request narrower than the
    // ceiling, and contents from both sides. In the last row the filter comes from the request and
    // the override from the ceiling, yet both capabilities are required, and the base is Core
    // because the ceiling has it.
    const Case cases[] = {
        {EnvironmentSpec::inherit_all(),
         EnvironmentSpec::inherit_all(),
         {C::EnvironmentAll},
         {C::EnvironmentCore, C::EnvironmentFilters, C::EnvironmentOverrides}},
        {EnvironmentSpec::inherit_all(),
         EnvironmentSpec::inherit_core(),
         {C::EnvironmentCore},
         {C::EnvironmentAll}},
        {EnvironmentSpec::empty(),
         EnvironmentSpec::inherit_all(),
         {C::EnvironmentNone},
         {C::EnvironmentAll, C::EnvironmentCore}},
        {with_filter,
         with_override,
         {C::EnvironmentCore, C::EnvironmentFilters, C::EnvironmentOverrides},
         {}},
    };
    for (const Case& c : cases) {
        // One policy serves both sides, so differences between the cases come from the
        // environments alone.
        SandboxPolicy policy{restricted_with({}), disabled_network()};
        const halvern_policy_compose::PolicyCeiling ceiling{policy, std::nullopt, c.ceiling,
                                                            std::nullopt};
        const Composition composition{policy, c.requested, ceiling, std::nullopt};
        const auto sandbox = composition.compose();
        const CommandRequest command = command_in();
        const BackendCapabilities required =
            BackendRequest(command, sandbox).required_capabilities();
        for (C capability : c.present) {
            EXPECT_TRUE(required.supports(capability)) << debug_name(capability);
        }
        for (C capability : c.absent) {
            EXPECT_FALSE(required.supports(capability)) << debug_name(capability);
        }
    }
}

TEST(RequiredCapabilities, UnrestrictedFilesystemNeedsOnlyComposedRoots) {
    // Not const, because the roots are set halfway through and the sandbox is composed a second
    // time.
    Composition composition = same_on_both_sides(filesystem_of_mode(FilesystemMode::Unrestricted));
    const CommandRequest command = command_in();
    {
        const auto sandbox = composition.compose();
        const BackendCapabilities required =
            BackendRequest(command, sandbox).required_capabilities();
        EXPECT_TRUE(required.supports(C::FilesystemUnrestricted));
        EXPECT_FALSE(required.supports(C::FilesystemScopes));
        EXPECT_FALSE(required.supports(C::FilesystemProtectedPaths));
    }
    // An empty list of roots is the only change from the first half, so the two scope capabilities
    // that appear must come from it.
    composition.requested_roots = WorkspaceRoots{};
    const auto sandbox = composition.compose();
    const BackendCapabilities required = BackendRequest(command, sandbox).required_capabilities();
    EXPECT_TRUE(required.supports(C::FilesystemScopes));
    EXPECT_TRUE(required.supports(C::FilesystemWorkspaceScopes));
    // Absolute scopes remain absent because detail flags are not consulted for an unrestricted
    // filesystem.
    EXPECT_FALSE(required.supports(C::FilesystemAbsoluteScopes));
}

TEST(PrepareFor, ChecksRunInOrder) {
    // Write on /w, with a read-only and a denied directory nested inside, so the cases can reach
    // each kind of access as a working directory.
    const Composition composition =
        same_on_both_sides(restricted_with({{"/w", AccessMode::Write},
                                            {"/w/docs", AccessMode::Read},
                                            {"/w/secret", AccessMode::Deny}}));
    const auto sandbox = composition.compose();
    const FakeBackend full(every_capability());

    struct Case {
        const char* name;
        std::optional<std::string> directory;
        EnvironmentSpec environment;
        // What the backend declares; leaving entries out provokes a capability refusal.
        BackendCapabilities declared;
        // Absent means that the runtime context offers no directory to fall back on or to resolve
        // against.
        std::optional<std::string> current_directory;
        bool executable_root;
        std::string expected;  // resolved directory, or the error message
        bool prepared;
    };
    const BackendCapabilities all = every_capability();
    // Several rows break more than one rule to show which check comes first. The first has both a
    // wrong environment and no capabilities, and the environment is reported. The second lacks
    // EnvironmentCore and StdioPipe, and the lower-numbered StdioPipe is named. Later rows trace
    // path handling: "secret/x" is joined to "/w", giving "/w/secret/x", which falls under the
    // denied rule, while "/w/docs/" loses its trailing slash and is accepted with read access
    // only.
    const Case cases[] = {
        {"environment before capabilities", std::nullopt, EnvironmentSpec::inherit_all(),
         BackendCapabilities{}, "/w", false,
         "command environment does not match the composed requested environment", false},
        {"smallest missing capability", std::nullopt, EnvironmentSpec::inherit_core(),
         every_capability_but({C::EnvironmentCore, C::StdioPipe}), "/w", false,
         "backend cannot safely enforce required capability: piped standard streams", false},
        {"executable roots need mapping", std::nullopt, EnvironmentSpec::inherit_core(),
         every_capability_but({C::FilesystemExecutableMapping}), "/w", true,
         "backend cannot safely enforce required capability: validated executable runtime-root "
         "mapping",
         false},
        {"no directory at all", std::nullopt, EnvironmentSpec::inherit_core(), all, std::nullopt,
         false, "runtime current directory is required for backend preflight", false},
        {"relative without a current directory", "build", EnvironmentSpec::inherit_core(), all,
         std::nullopt, false,
         "relative working directory \"build\" requires a runtime current directory", false},
        {"relative under the current directory", "./build", EnvironmentSpec::inherit_core(), all,
         "/w", false, "/w/build", true},
        {"current directory normalised", std::nullopt, EnvironmentSpec::inherit_core(), all,
         "/w//src/", false, "/w/src", true},
        {"absolute", "/w/docs/", EnvironmentSpec::inherit_core(), all, "/elsewhere", false,
         "/w/docs", true},
        {"denied", "secret/x", EnvironmentSpec::inherit_core(), all, "/w", false,
         "working directory \"/w/secret/x\" is denied by the effective filesystem policy", false},
        {"outside every rule", "/tmp", EnvironmentSpec::inherit_core(), all, "/w", false,
         "working directory \"/tmp\" is denied by the effective filesystem policy", false},
    };
    for (const Case& c : cases) {
        CommandRequest command = command_in(c.directory);
        // Set on the command only; the sandbox keeps the core environment, so inherit_all here
        // creates the mismatch of the first case.
        command.environment = c.environment;
        PathResolutionContext runtime;
        runtime.current_directory = c.current_directory;
        if (c.executable_root) {
            // The call consumes the context and returns a new one, so the result has to be
            // assigned back.
            runtime = std::move(runtime).with_executable_root("/opt/tool").value();
        }
        const FakeBackend backend(c.declared);
        // The request is a temporary, but the command and the sandbox are named objects that
        // outlive the prepared result.
        auto prepared = BackendRequest(command, sandbox).prepare_for(backend, runtime);
        // Stops the test on a mismatch, because the branches below read a value or an error that
        // would otherwise not exist.
        ASSERT_EQ(prepared.has_value(), c.prepared) << c.name;
        if (c.prepared) {
            // The outer dereference order is expected first, then the pointer to the stored
            // directory.
            EXPECT_EQ(**prepared->working_directory(backend), c.expected) << c.name;
        } else {
            EXPECT_EQ(prepared.error().message(), c.expected) << c.name;
        }
    }
    (void)full;
}

TEST(PrepareFor, InvalidRuntimeContext) {
    const Composition composition =
        same_on_both_sides(restricted_with({{"/w", AccessMode::Write}}));
    const auto sandbox = composition.compose();
    const CommandRequest command = command_in();
    // Every capability is declared, so the relative current directory is the only thing left to
    // refuse.
    const FakeBackend backend(every_capability());
    auto prepared = BackendRequest(command, sandbox).prepare_for(backend, runtime_in("rel"));
    ASSERT_FALSE(prepared);
    // The text shows the nesting: the backend's prefix, then the path context's, then the path
    // error itself.
    EXPECT_EQ(prepared.error().message(),
              "invalid backend runtime context: effective path context is invalid: path must be "
              "absolute: rel");
}

TEST(PreparedRequest, AccessorsCheckTheReader) {
    const Composition composition =
        same_on_both_sides(restricted_with({{"/w", AccessMode::Write}}));
    const auto sandbox = composition.compose();
    const CommandRequest command = command_in();
    // Not const, because its declared set is changed at the end of the test.
    FakeBackend backend(every_capability());
    // Equal in capabilities but different in identity, which isolates the identity check.
    const FakeBackend twin(every_capability());
    auto prepared = BackendRequest(command, sandbox).prepare_for(backend, runtime_in("/w")).value();

    EXPECT_EQ((*prepared.command_spec(backend))->program(), "tool");
    EXPECT_EQ(*prepared.timeout_policy(backend), TimeoutPolicy::backend_default());
    // These are the defaults of a command that sets no streams.
    EXPECT_EQ(*prepared.stdio(backend),
              (StdioModes{StdioMode::Null, StdioMode::Pipe, StdioMode::Pipe}));
    // Compares addresses, so a copy of the sandbox would fail.
    EXPECT_EQ(*prepared.sandbox(backend), &sandbox);
    EXPECT_EQ(*prepared.filesystem_access_for_path(backend, "/w/a"),
              halvern_policy_compose::AccessDecision::Write);
    // The phrase is expected twice: the wrapper adds it in front of an inner message that already
    // begins with it.
    EXPECT_EQ(prepared.filesystem_access_for_path(backend, "a").error().message(),
              "filesystem policy evaluation failed: filesystem policy evaluation failed: path must "
              "be absolute: a");
    // The composed network is disabled, so a socket path is denied without any rule for it.
    EXPECT_EQ(*prepared.network_decision_for_unix_socket(backend, "/s"),
              halvern_policy_compose::NetworkDecision::Deny);
    // The input states which base its variables were gathered for. Core equals the effective base
    // and passes, whereas All, tried next, is broader and is refused.
    auto environment =
        prepared.apply_environment(backend, EnvironmentInput{{{"A", "1"}}, EnvironmentBase::Core});
    EXPECT_EQ(*environment, (std::map<std::string, std::string>{{"A", "1"}}));
    EXPECT_EQ(prepared.apply_environment(backend, EnvironmentInput{{}, EnvironmentBase::All})
                  .error()
                  .message(),
              "environment preparation failed: environment input base All is broader than "
              "effective base Core");
    ASSERT_TRUE(prepared.path_context(backend));

    // An otherwise valid request is refused for the twin, although both declare the same
    // capabilities.
    EXPECT_EQ(prepared.command_spec(twin).error().message(),
              "prepared backend request belongs to a different backend instance");
    // The request needs EnvironmentCore, not EnvironmentAll, yet dropping the latter is refused
    // because the sets must be equal. This has to come last, since the accessors reject this
    // backend from here on.
    backend.declared = every_capability_but({C::EnvironmentAll});
    EXPECT_EQ(prepared.working_directory(backend).error().message(),
              "backend capabilities changed after request preparation");
}

TEST(Launch, PreparationFailureSpawnsNothing) {
    const Composition composition =
        same_on_both_sides(restricted_with({{"/w", AccessMode::Write}}));
    const auto sandbox = composition.compose();
    const CommandRequest command = command_in();
    const FakeBackend backend(every_capability());

    // A default context has no current directory and the command names none, so preparation fails.
    auto refused =
        backend.launch(BackendRequest(command, sandbox), PathResolutionContext(), nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "sandbox preparation failed: runtime current directory is required for backend "
              "preflight");
    // The counters show that preparation was tried once and that the failure kept spawn from being
    // reached.
    EXPECT_EQ(backend.prepared, 1);
    EXPECT_EQ(backend.spawned, 0);

    FakeBackend failing(every_capability());
    // Preparation succeeds here and the failure arises in spawn, so the message carries the launch
    // prefix instead of the preparation one.
    failing.spawn_error = "no helper";
    auto failed = failing.launch(BackendRequest(command, sandbox), runtime_in("/w"), nullptr);
    EXPECT_EQ(failed.error().message(), "sandbox launch failed: no helper");
    EXPECT_EQ(failing.spawned, 1);

    auto child = backend.launch(BackendRequest(command, sandbox), runtime_in("/w/x/.."), nullptr);
    ASSERT_FALSE(child);  // a current directory with ".." is refused with the runtime context
    // Declared as a named object because the backend keeps only its address, which is compared
    // below.
    const halvern_backend_api::execution::HostEnvironment snapshot{{"PATH", "/bin"}};
    auto launched = backend.launch(BackendRequest(command, sandbox), runtime_in("/w/x"), &snapshot);
    ASSERT_TRUE(launched);
    // The child is now behind the erased interface, and 7 is the id that FakeChild reports.
    EXPECT_EQ((*launched)->id(), 7U);
    EXPECT_EQ(backend.last_directory, "/w/x");
    EXPECT_EQ(backend.last_host_environment, &snapshot);  // the caller's snapshot reaches spawn
    // The first dereference reaches the child through the result and its owning pointer; the outer
    // one unwraps the status, which is 0 for a finished child.
    EXPECT_EQ(*(*launched)->try_wait(), std::optional<int>(0));
}

}  // namespace
