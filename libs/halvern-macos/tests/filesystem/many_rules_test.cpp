// The filesystem plan and the Seatbelt profile of generated profiles of many rules: nested and
// overlapping scopes, every access on both sides of a composition, read-only subpaths, deny
// globs (one below a linked directory), merged spellings of one path and missing paths skipped.
// Each case's plan and profile are digested with the temporary root written as "<root>", so the
// digest holds on any machine; the digests were taken from the plain implementation that asked
// every rule about every path, and pin the indexed one to it byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "backend/declaring_backend.hpp"
#include "halvern_json/sha256.hpp"
#include "halvern_macos/filesystem/plan.hpp"
#include "halvern_macos/seatbelt/glob.hpp"
#include "halvern_macos/seatbelt/profile.hpp"
#include "halvern_path/join.hpp"
#include "halvern_policy/sandbox_policy.hpp"
#include "halvern_policy_compose/compose.hpp"
#include "halvern_policy_testing/policies.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using halvern_backend_api::model::BackendRequest;
using halvern_command::environment::EnvironmentSpec;
using halvern_macos::filesystem::MacosFilesystemPlan;
using halvern_macos::seatbelt::SeatbeltProfile;
using halvern_policy::AccessMode;
using halvern_policy::SandboxPolicy;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::filesystem::MissingPathBehavior;
using halvern_policy::path::PathSelector;
using Paths = std::vector<std::string>;

constexpr AccessMode kAccesses[] = {AccessMode::Read, AccessMode::Write, AccessMode::Deny};

constexpr int kTop = 12;
constexpr int kMiddle = 6;
constexpr int kBottom = 4;

// Rules drawn from a seeded generator over a fixed tree: w/aI/bJ/cK (below kTop, kMiddle and
// kBottom) with a file w/aI/f, other/oI (I < 4), and link -> w/a0. Only globs reach below the
// link. Denials fall mostly deep, so that most scopes keep a grant to lower.
class RuleMaker {
  public:
    RuleMaker(std::string root, unsigned seed) : root_(std::move(root)), random_(seed) {}

    std::vector<FilesystemRule> rules(std::size_t count) {
        std::vector<FilesystemRule> out;
        for (std::size_t made = 0; made < count; ++made) {
            const std::size_t kind = below(100);
            if (kind < 60) {
                keep_unless_missing_denial(out, absolute_scope());
            } else if (kind < 70) {
                keep_unless_missing_denial(out, workspace_scope());
            } else if (kind < 75) {
                // The working directory must stay readable for the launch to prepare.
                out.push_back(halvern_policy::testing::selector_rule(
                    below(2) == 0 ? PathSelector::workspace_root() : PathSelector::tmpdir(),
                    kAccesses[below(2)]));
            } else {
                out.push_back(deny_glob());
            }
        }
        return out;
    }

  private:
    // A denial of a missing path was skipped when the digests were taken and is now kept (the
    // lowering's own tests cover it): it is left out here, after its draws, so that every other
    // rule is still the one the digests were taken of.
    void keep_unless_missing_denial(std::vector<FilesystemRule>& out, FilesystemRule rule) {
        if (!std::exchange(missing_denial_, false)) {
            out.push_back(std::move(rule));
        }
    }

    std::size_t below(std::size_t n) { return random_() % n; }
    // Read, write and deny, the last one in seven times.
    AccessMode access() {
        const std::size_t draw = below(7);
        return draw == 0 ? AccessMode::Deny : draw < 4 ? AccessMode::Read : AccessMode::Write;
    }

    // A directory below w or other, relative to the root, at least `depth` deep below w;
    // `exists` tells whether it is made.
    std::string directory(bool& exists, std::size_t depth = 1) {
        exists = true;
        std::string path;
        if (depth == 1 && below(8) == 0) {
            path = "other/o" + std::to_string(below(4));
        } else {
            path = "w/a" + std::to_string(below(kTop));
            if (depth >= 2 || below(4) != 0) {
                path += "/b" + std::to_string(below(kMiddle));
                if (depth >= 3 || below(2) != 0) {
                    path += "/c" + std::to_string(below(kBottom));
                }
            }
        }
        if (below(6) == 0) {
            path += "/m" + std::to_string(below(5));
            exists = false;
        }
        return path;
    }

    // The same path spelt differently now and then, so that normalisation merges rules.
    std::string spelling(const std::string& relative) {
        switch (below(8)) {
            case 0:
                return root_ + "/" + relative + "/";
            case 1:
                return root_ + "//" + relative;
            case 2:
                return root_ + "/./" + relative;
            default:
                return root_ + "/" + relative;
        }
    }

    FilesystemRule absolute_scope() {
        const AccessMode mode = access();
        bool exists = false;
        std::string relative = directory(exists, mode == AccessMode::Deny ? 2 + below(2) : 1);
        const bool file = exists && below(10) == 0 && relative.starts_with("w/a");
        if (file) {
            relative = relative.substr(0, 4) + "/f";
        }
        const MissingPathBehavior missing =
            !exists || below(2) == 0 ? MissingPathBehavior::Skip : MissingPathBehavior::Error;
        missing_denial_ = !exists && mode == AccessMode::Deny;
        // A file spelt with a trailing "/" names nothing the system can inspect.
        FilesystemRule rule = halvern_policy::testing::absolute_rule(
            file ? root_ + "/" + relative : spelling(relative), mode, missing);
        if (rule.access == AccessMode::Write && exists && !file) {
            for (std::size_t n = below(3); n > 0; --n) {
                const std::string inner =
                    below(3) == 0 ? "/m" : "/b" + std::to_string(below(kMiddle));
                rule = std::move(rule)
                           .with_read_only_subpath(
                               PathSelector::absolute(root_ + "/" + relative + inner))
                           .value();
            }
        }
        return rule;
    }

    FilesystemRule workspace_scope() {
        std::string relative = "a" + std::to_string(below(kTop));
        if (below(2) == 0) {
            relative += "/b" + std::to_string(below(kMiddle));
        }
        const bool missing = below(5) == 0;
        if (missing) {
            relative += "/gone";
        }
        FilesystemRule rule = halvern_policy::testing::selector_rule(
            PathSelector::workspace(relative).value(), access(),
            missing ? MissingPathBehavior::Skip : MissingPathBehavior::Error);
        missing_denial_ = missing && rule.access == AccessMode::Deny;
        if (rule.access == AccessMode::Write && !missing && below(2) == 0) {
            rule = std::move(rule)
                       .with_read_only_subpath(PathSelector::workspace(relative + "/c1").value())
                       .value();
        }
        return rule;
    }

    FilesystemRule deny_glob() {
        static const char* const kTails[] = {"/*.log", "/**/*.tmp", "/{x,y}", ""};
        static const char* const kWide[] = {"/b?", "/[ab]*", "/**/m*"};
        switch (below(6)) {
            case 0:
                return halvern_policy::testing::deny_glob(
                    "a" + std::to_string(below(kTop)) + "/**/secret" + std::to_string(below(3)),
                    false);
            case 1:
                return halvern_policy::testing::deny_glob(root_ + "/link/*.key" +
                                                          std::to_string(below(3)));
            case 2:
                return halvern_policy::testing::deny_glob(
                    root_ + "/other/o" + std::to_string(below(4)) + kWide[below(3)]);
            default: {
                bool exists = false;
                const std::string base = directory(exists, 2 + below(2));
                return halvern_policy::testing::deny_glob(root_ + "/" + base + kTails[below(4)]);
            }
        }
    }

    std::string root_;
    std::mt19937 random_;
    bool missing_denial_ = false;
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class ManyRules : public ::testing::Test {
  protected:
    ManyRules() {
        for (int i = 0; i < kTop; ++i) {
            const std::string a = dir.join("w/a" + std::to_string(i));
            for (int j = 0; j < kMiddle; ++j) {
                for (int k = 0; k < kBottom; ++k) {
                    std::filesystem::create_directories(a + "/b" + std::to_string(j) + "/c" +
                                                        std::to_string(k));
                }
            }
            std::ofstream(a + "/f") << "";
        }
        for (int i = 0; i < 4; ++i) {
            std::filesystem::create_directories(dir.join("other/o" + std::to_string(i)));
        }
        std::filesystem::create_directories(dir.join("tmp"));
        std::filesystem::create_directories(dir.join("rt"));
        std::filesystem::create_directory_symlink(dir.join("w/a0"), dir.join("link"));
    }

    // The text of the plan and of its profile (definitions, then the text), every path of the
    // temporary root written as "<root>".
    std::string lowered(unsigned seed, std::size_t count) {
        const std::string w = dir.join("w");
        RuleMaker maker(dir.path(), seed);
        std::vector<FilesystemRule> requested_rules{
            halvern_policy::testing::absolute_rule(w, AccessMode::Write),
            halvern_policy::testing::absolute_rule(dir.join("rt"), AccessMode::Read)};
        for (FilesystemRule& rule : maker.rules(count)) {
            requested_rules.push_back(std::move(rule));
        }
        FilesystemPolicy requested_filesystem =
            halvern_policy::testing::restricted(requested_rules);
        requested_filesystem = std::move(requested_filesystem)
                                   .with_additional_protected_relative_path("node_modules")
                                   .value();
        std::vector<FilesystemRule> ceiling_rules{
            halvern_policy::testing::absolute_rule(dir.path(), AccessMode::Write)};
        for (FilesystemRule& rule : maker.rules(count / 4)) {
            ceiling_rules.push_back(std::move(rule));
        }
        FilesystemPolicy ceiling_filesystem = halvern_policy::testing::restricted(ceiling_rules);
        if (seed % 2 == 0) {
            ceiling_filesystem = std::move(ceiling_filesystem).dangerously_allow_git_write();
        }

        const SandboxPolicy requested{std::move(requested_filesystem), {}};
        const EnvironmentSpec environment = EnvironmentSpec::inherit_core();
        const halvern_policy_compose::PolicyCeiling ceiling{
            SandboxPolicy{std::move(ceiling_filesystem), {}}, Paths{w}, environment, std::nullopt};
        halvern_policy_compose::CompositionRequest composition{requested, environment, ceiling};
        composition.workspace_roots = Paths{w};
        const auto sandbox = halvern_policy_compose::compose::compose(std::move(composition));
        if (!sandbox) {
            ADD_FAILURE() << sandbox.error().message();
            return {};
        }
        halvern_policy::PathResolutionContext runtime;
        runtime = std::move(runtime).with_workspace_root(w).value();
        runtime = std::move(runtime).with_executable_root(dir.join("rt")).value();
        runtime.tmpdir = dir.join("tmp");
        runtime.current_directory = w;
        const halvern_command::request::CommandRequest command{
            halvern_command::command::CommandSpec::create("tool").value()};
        const backend_test::DeclaringBackend backend;
        const auto prepared = BackendRequest(command, *sandbox).prepare_for(backend, runtime);
        if (!prepared) {
            ADD_FAILURE() << prepared.error().message();
            return {};
        }
        const auto plan = MacosFilesystemPlan::lower(backend, *prepared);
        if (!plan) {
            ADD_FAILURE() << plan.error().message();
            return {};
        }
        const auto profile = SeatbeltProfile::build(*plan, {});
        if (!profile) {
            ADD_FAILURE() << profile.error().message();
            return {};
        }

        // The generator must reach every list, or the digest would pin less than it claims.
        EXPECT_FALSE(plan->write_roots.empty());
        EXPECT_FALSE(plan->denied_paths.empty());
        EXPECT_FALSE(plan->write_denied_paths.empty());
        EXPECT_FALSE(plan->deny_globs.empty());

        std::string text;
        const auto list = [&](const char* name, const Paths& paths) {
            text += name;
            text += '\n';
            for (const std::string& path : paths) {
                text += replaced(path, dir.path(), "<root>") + '\n';
            }
        };
        list("read_roots", plan->read_roots);
        list("write_roots", plan->write_roots);
        list("executable_roots", plan->executable_roots);
        list("denied_paths", plan->denied_paths);
        list("write_denied_paths", plan->write_denied_paths);
        list("deny_globs", plan->deny_globs);
        list("protected_globs", plan->protected_globs);
        text += plan->unrestricted ? "unrestricted\n" : "restricted\n";
        for (const auto& definition : profile->definitions) {
            text += definition.name + '=' + replaced(definition.value, dir.path(), "<root>") + '\n';
        }
        // The root reaches the text only inside the expressions of globs.
        std::string root_expression = halvern_macos::seatbelt::escape_regex_literal(
            halvern_macos::seatbelt::glob_to_seatbelt_regex_with_descendants(dir.path(), false));
        EXPECT_TRUE(root_expression.starts_with('^') && root_expression.ends_with('$'));
        root_expression = root_expression.substr(1, root_expression.size() - 2);
        // The guards of the root's own ancestors depend on where the temporary root lies.
        std::vector<std::string> above;
        for (auto ancestor = halvern_path::parent_by_components(dir.path());
             ancestor && !ancestor->empty();
             ancestor = halvern_path::parent_by_components(*ancestor)) {
            above.push_back("#\"" +
                            halvern_macos::seatbelt::escape_regex_literal(
                                halvern_macos::seatbelt::glob_to_seatbelt_regex_with_descendants(
                                    *ancestor, false)) +
                            "\"");
        }
        std::istringstream lines(profile->text);
        for (std::string line; std::getline(lines, line);) {
            if (std::ranges::none_of(above, [&line](const std::string& guard) {
                    return line.find(guard) != std::string::npos;
                })) {
                text += replaced(line, root_expression, "<root>") + '\n';
            }
        }
        return text;
    }

    halvern_sys::testing::TemporaryDirectory dir;
};

TEST_F(ManyRules, PlanAndProfileAreTheOnesTheRuleByRuleDecisionsGave) {
    struct Case {
        unsigned seed;
        std::size_t rules;
        const char* digest;
    };
    const Case cases[] = {
        {1, 40, "357ca21a1b44c75e005f5376dc92413e6dffb9129515789f65d77b5b56379cb3"},
        {2, 200, "52325a8327e6626147b6b2a015b5cc17e9d787a8ab271bf552793b11c5548170"},
        {3, 500, "c229ff2d91c68b95b24f4dee4488c43abfa03f8d1f882158e6a093615fee619b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "seed " << c.seed << ", " << c.rules << " rules");
        EXPECT_EQ(halvern_json::sha256_hex(lowered(c.seed, c.rules)), c.digest);
    }
}

}  // namespace
