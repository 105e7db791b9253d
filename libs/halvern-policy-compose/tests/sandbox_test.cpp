/*
 * Checks sandboxes produced by the full composition of a requested policy and a ceiling.
 * Filesystem access is asked in two steps: path_context first narrows and validates the runtime
 * paths, then access_for_path takes the resulting context. That context is tied to the composition
 * that made it. The remaining tests cover the meet of both sides' access, the filtering of
 * workspace roots, and the requirements and glob depth derived from the two policies.
 */
#include <gtest/gtest.h>

#include "halvern_policy_compose/compose.hpp"
#include "halvern_policy_testing/policies.hpp"

namespace {

using namespace halvern_policy::testing;
using halvern_command::environment::EnvironmentSpec;
using halvern_policy::PathResolutionContext;
using halvern_policy_compose::AccessDecision;
using halvern_policy_compose::CompositionRequest;
using halvern_policy_compose::EffectiveSandbox;
using halvern_policy_compose::FilesystemRequirements;
using halvern_policy_compose::NetworkRequirements;
using halvern_policy_compose::PolicyCeiling;
using halvern_policy_compose::compose::compose;
using halvern_policy_compose::filesystem::meet;
using halvern_policy_compose::model::WorkspaceRoots;

// Composes `requested` under `ceiling` with the given roots on each side.
EffectiveSandbox composed(const SandboxPolicy& requested, const SandboxPolicy& ceiling,
                          std::optional<WorkspaceRoots> requested_roots = std::nullopt,
                          std::optional<WorkspaceRoots> ceiling_roots = std::nullopt) {
    // The same default environment goes to both the ceiling and the request, so the tests here
    // vary only in policies and workspace roots.
    static const EnvironmentSpec environment;
    const PolicyCeiling bound{ceiling, std::move(ceiling_roots), environment, std::nullopt};
    CompositionRequest request{requested, environment, bound};
    request.workspace_roots = std::move(requested_roots);
    // Unwrapping here means the helper suits only policies that compose; an error cannot be
    // examined through it.
    return compose(std::move(request)).value();
}

PathResolutionContext runtime_with_workspaces(const std::vector<std::string>& roots) {
    PathResolutionContext context;
    for (const std::string& root : roots) {
        // The builder works on an rvalue and returns a new context, so the result must be assigned
        // back before the next root is added. A root already in the list is skipped without an
        // error.
        context = std::move(context).with_workspace_root(root).value();
    }
    return context;
}

TEST(EffectiveSandbox, PathContextsBelongToOneComposition) {
    const SandboxPolicy policy =
        sandbox_policy(with_rule(filesystem_of_mode(FilesystemMode::Restricted),
                                 absolute_rule("/w", AccessMode::Write)),
                       network_of_mode(NetworkMode::Disabled));
    // Two compositions of identical policies still get separate identities, whereas a copy keeps
    // the identity of its source. The context made by first therefore works with copy and is
    // refused by second.
    const EffectiveSandbox first = composed(policy, policy);
    const EffectiveSandbox second = composed(policy, policy);
    const EffectiveSandbox copy = first;

    const auto context = first.path_context(PathResolutionContext()).value();
    EXPECT_EQ(first.filesystem().access_for_path("/w/a", context).value(), AccessDecision::Write);
    EXPECT_EQ(copy.filesystem().access_for_path("/w/a", context).value(), AccessDecision::Write);
    EXPECT_EQ(second.filesystem().access_for_path("/w/a", context).error().message(),
              "effective path context belongs to a different composed sandbox");

    // Moving a sandbox carries its identity along, so a context made before the move stays valid
    // for the new owner and foreign to other compositions.
    EffectiveSandbox moved = composed(policy, policy);
    const auto moved_context = moved.path_context(PathResolutionContext()).value();
    const EffectiveSandbox taken = std::move(moved);
    EXPECT_TRUE(taken.filesystem().access_for_path("/w/a", moved_context).has_value());
    EXPECT_FALSE(first.filesystem().access_for_path("/w/a", moved_context).has_value());
}

TEST(EffectiveSandbox, AccessIsTheMeetOfBothSides) {
    using D = AccessDecision;
    // The order of this array gives the meaning of both the rows and the columns of the table
    // below. Read and Write meet at Read, Deny wins over everything, and External survives only
    // against External.
    const D values[] = {D::Read, D::Write, D::Deny, D::External};
    const D expected[4][4] = {
        {D::Read, D::Read, D::Deny, D::Deny},
        {D::Read, D::Write, D::Deny, D::Deny},
        {D::Deny, D::Deny, D::Deny, D::Deny},
        {D::Deny, D::Deny, D::Deny, D::External},
    };
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(meet(values[r], values[c]), expected[r][c]) << r << "," << c;
        }
    }
    const SandboxPolicy write =
        sandbox_policy(with_rule(filesystem_of_mode(FilesystemMode::Restricted),
                                 absolute_rule("/w", AccessMode::Write)),
                       network_of_mode(NetworkMode::Disabled));
    const SandboxPolicy read =
        sandbox_policy(with_rule(filesystem_of_mode(FilesystemMode::Restricted),
                                 absolute_rule("/w", AccessMode::Read)),
                       network_of_mode(NetworkMode::Disabled));
    // The request may write under /w and the ceiling may only read there, so /w/a ends as Read.
    const EffectiveSandbox sandbox = composed(write, read);
    const auto context = sandbox.path_context(PathResolutionContext()).value();
    EXPECT_EQ(sandbox.filesystem().access_for_path("/w/a", context).value(), AccessDecision::Read);
    // No rule on either side covers /x, and a restricted filesystem denies what no rule grants.
    EXPECT_EQ(sandbox.filesystem().access_for_path("/x", context).value(), AccessDecision::Deny);
    // A relative path is reported as an evaluation error instead of being resolved or denied.
    EXPECT_EQ(sandbox.filesystem().access_for_path("rel", context).error().message(),
              "filesystem policy evaluation failed: path must be absolute: rel");
}

TEST(EffectiveSandbox, PathContextWorkspaceRoots) {
    const SandboxPolicy policy = sandbox_policy(FilesystemMode::Restricted, NetworkMode::Disabled);
    const PathResolutionContext runtime = runtime_with_workspaces({"/w/a", "/x"});

    // The ceiling root /w keeps /w/a and drops /x from the runtime roots. The dropped root is
    // filtered out silently and causes no error.
    const auto under_ceiling = composed(policy, policy, std::nullopt, WorkspaceRoots{"/w"});
    EXPECT_EQ(under_ceiling.path_context(runtime)->context().workspace_roots().paths(),
              (std::vector<std::string>{"/w/a"}));

    // An empty requested list leaves no workspace root at all, unlike the absent list further
    // down, which lets both runtime roots through.
    const auto requested_none = composed(policy, policy, WorkspaceRoots{}, std::nullopt);
    EXPECT_TRUE(requested_none.path_context(runtime)->context().workspace_roots().paths().empty());

    const auto unbounded = composed(policy, policy);
    EXPECT_EQ(unbounded.path_context(runtime)->context().workspace_roots().paths(),
              (std::vector<std::string>{"/w/a", "/x"}));

    PathResolutionContext relative_cwd;
    // Assigning the field directly skips validation, so path_context has to check it and reports
    // the bad value.
    relative_cwd.current_directory = "rel";
    EXPECT_EQ(unbounded.path_context(relative_cwd).error().message(),
              "effective path context is invalid: path must be absolute: rel");
}

TEST(EffectiveSandbox, FilesystemRequirementsAndLowering) {
    FilesystemRule write_root = absolute_rule("/w", AccessMode::Write);
    // The read-only subpath uses the tmpdir selector, and no other rule in this test names tmpdir,
    // so tmpdir_scopes below comes from this nested selector.
    write_root = std::move(write_root).with_read_only_subpath(PathSelector::tmpdir()).value();
    FilesystemPolicy requested =
        with_rule(filesystem_of_mode(FilesystemMode::Restricted), std::move(write_root));
    requested = with_rule(std::move(requested), deny_glob("/w/**/*.pem"));
    requested = std::move(requested).with_glob_scan_max_depth(3).value();
    FilesystemPolicy ceiling =
        with_rule(filesystem_of_mode(FilesystemMode::Restricted),
                  selector_rule(PathSelector::slash_tmp(), AccessMode::Read));
    ceiling = std::move(ceiling).with_glob_scan_max_depth(5).value();

    const auto net = network_of_mode(NetworkMode::Disabled);
    const auto sandbox = composed(sandbox_policy(requested, net), sandbox_policy(ceiling, net));
    // The flags combine both sides: absolute scopes and deny globs come from the request, the
    // conventional temporary scope from the ceiling's /tmp rule. Flags not set here are compared
    // too, at their default values.
    FilesystemRequirements expected;
    expected.scopes = true;
    expected.absolute_scopes = true;
    expected.tmpdir_scopes = true;
    expected.conventional_temporary_scopes = true;
    expected.globs = true;
    expected.deny_globs = true;
    expected.read_only_subpaths = true;
    expected.selector_rules = true;
    expected.protected_paths = true;
    expected.mode = FilesystemMode::Restricted;
    EXPECT_EQ(sandbox.filesystem().requirements(), expected);
    // Only the requested side has deny globs, so its depth applies.
    EXPECT_EQ(sandbox.filesystem().lowering().glob_scan_max_depth, 3U);

    // Now both sides have deny globs, with depths 3 and 5, and the larger one is used so that the
    // scan reaches as deep as either side asks. The relative pattern *.key also brings in
    // workspace scopes.
    const auto both_globs =
        composed(sandbox_policy(requested, net),
                 sandbox_policy(with_rule(std::move(ceiling), deny_glob("*.key", false)), net));
    EXPECT_EQ(both_globs.filesystem().lowering().glob_scan_max_depth, 5U);
    EXPECT_TRUE(both_globs.filesystem().requirements().workspace_scopes);

    // Either side asking for an unbounded scan makes the scan unbounded.
    FilesystemPolicy unbounded =
        with_rule(filesystem_of_mode(FilesystemMode::Restricted), deny_glob("/x/*.key"));
    const auto with_unbounded =
        composed(sandbox_policy(std::move(unbounded), net), sandbox_policy(requested, net));
    // Zero stands for no limit here. It wins over the depth of 3 on the other side, so this value
    // must not be compared as an ordinary smaller number.
    EXPECT_EQ(with_unbounded.filesystem().lowering().glob_scan_max_depth, 0U);

    const auto unrestricted =
        composed(sandbox_policy(FilesystemMode::Unrestricted, NetworkMode::Disabled),
                 sandbox_policy(FilesystemMode::Unrestricted, NetworkMode::Disabled));
    // With both sides unrestricted only the mode is set, and every other requirement keeps its
    // default.
    EXPECT_EQ(unrestricted.filesystem().requirements(),
              (FilesystemRequirements{.mode = FilesystemMode::Unrestricted}));
    // One restricted side is enough to make the result restricted, even when that side has no
    // rules.
    const auto mixed = composed(sandbox_policy(FilesystemMode::Unrestricted, NetworkMode::Disabled),
                                sandbox_policy(FilesystemMode::Restricted, NetworkMode::Disabled));
    EXPECT_EQ(mixed.filesystem().requirements().mode, FilesystemMode::Restricted);
}

}  // namespace
