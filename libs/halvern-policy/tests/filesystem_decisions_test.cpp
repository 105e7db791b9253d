// The indexed decisions against the walk over every rule, on generated policies.
#include "halvern_policy/filesystem_decisions.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using halvern_policy::AccessMode;
using halvern_policy::PathResolutionContext;
using namespace halvern_policy::filesystem;

// Names that share bytes, a glob-looking name, and two bytes that are not UTF-8 and read alike
// once made text.
const std::vector<std::string> kNames = {"a", "b", "ab", "c", "x.log", "s1", "\xff", "\xfe"};
// Several of these match entries of kNames, such as "*.log" and "x.log", so that generated globs
// do hit generated paths.
const std::vector<std::string> kWildNames = {"*", "**", "a*", "?", "[ab]", "{a,c}", "*.log"};

// Draws random rules and paths from one seeded engine. In one build the same seed repeats the same
// draws, so a failing seed can be run again; a draw added or moved changes what is drawn after it.
class Maker {
  public:
    explicit Maker(unsigned seed) : random_(seed) {}

    std::size_t below(std::size_t n) { return random_() % n; }

    // Gives one to `most` names, since below(most) adds 0 to most - 1 further ones. `most` must be
    // at least 1, because below takes a remainder by it.
    std::string relative(std::size_t most) {
        std::string path = kNames[below(kNames.size())];
        for (std::size_t depth = below(most); depth > 0; --depth) {
            path += (below(6) == 0 ? "//" : "/") + kNames[below(kNames.size())];
        }
        return path;
    }

    std::string absolute(std::size_t most) {
        // About one path in twelve is the bare root, and one in six of the others ends with a
        // slash.
        return below(12) == 0 ? "/" : "/" + relative(most) + (below(6) == 0 ? "/" : "");
    }

    FilesystemRule rule() {
        const AccessMode access = static_cast<AccessMode>(below(3));
        if (below(5) == 0) {
            std::string text = below(2) == 0 ? "" : relative(2) + "/";
            text += kWildNames[below(kWildNames.size())];
            if (below(2) == 0) {
                text += "/" + kNames[below(kNames.size())];
            }
            const bool is_absolute = below(2) == 0;
            // Glob rules always deny: the builders refuse anything else.
            return FilesystemRule::from_target(
                       *PathPattern::create(is_absolute ? "/" + text : text, is_absolute),
                       AccessMode::Deny)
                .value();
        }
        const PathSelector selectors[] = {PathSelector::absolute(absolute(3)),
                                          *PathSelector::workspace(relative(2)),
                                          PathSelector::workspace_root(),
                                          PathSelector::root(),
                                          PathSelector::minimal(),
                                          PathSelector::tmpdir(),
                                          PathSelector::slash_tmp()};
        // Half of the draws take the absolute selector at once, and the even draw over all seven
        // takes it again in a seventh of the rest: 1/2 + 1/14 = 4/7 in total.
        const PathSelector& selector = selectors[below(8) < 4 ? 0 : below(7)];
        FilesystemRule made = FilesystemRule::from_target(selector, access).value();
        if (access == AccessMode::Write) {
            for (std::size_t n = below(3); n > 0; --n) {
                // Added without with_read_only_subpath, so a subpath need not lie below its rule's
                // target. The two ways of deciding must agree on such rules as well.
                made.read_only_subpaths.push_back(below(2) == 0
                                                      ? PathSelector::absolute(absolute(4))
                                                      : *PathSelector::workspace(relative(3)));
            }
        }
        made.missing_path = static_cast<MissingPathBehavior>(below(2));
        return made;
    }

  private:
    std::mt19937 random_;
};

TEST(FilesystemDecisions, AnswerAsTheWalkOverEveryRule) {
    // The settings reuse names from kNames so that they overlap the generated scopes. With two
    // workspace roots, one workspace selector stands for two scopes, and "/ab/" shares its first
    // bytes with "/a/b" but no name.
    PathResolutionContext context;
    context = std::move(context).with_workspace_root("/a/b").value();
    context = std::move(context).with_workspace_root("/ab/").value();
    context = std::move(context).with_root("/c").value();
    context = std::move(context).with_minimal_path("/a/s1").value();
    context.tmpdir = "/x.log/\xff";
    context.slash_tmp = "/b";

    // Paths that fail the checks, in every mode.
    const std::vector<std::string> refused = {"", "a/b", std::string("/a\0b", 4), "/a/../b"};
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        Maker maker(seed);
        FilesystemPolicy policy = FilesystemPolicy::restricted();
        for (std::size_t n = 1 + maker.below(60); n > 0; --n) {
            policy.rules.push_back(maker.rule());
        }
        if (maker.below(2) == 0) {
            policy.protected_relative_paths.push_back("b/c");
        }
        // Seeds 10, 20, 30 and 40 swap the generated policy for an empty one, with the mode values
        // 1, 2, 0 and 1: for seed 40, 40 / 10 % 3 = 1.
        if (seed % 10 == 0) {
            policy = FilesystemPolicy{{}, {}, 0, static_cast<FilesystemMode>(seed / 10 % 3)};
        }
        // Built once for this policy and context, then asked about 304 paths: the 4 refused ones
        // and 300 generated ones.
        const FilesystemDecisions decisions(policy, context);
        std::vector<std::string> paths = refused;
        for (int i = 0; i < 300; ++i) {
            paths.push_back(maker.absolute(6));
        }
        for (const std::string& path : paths) {
            const auto walked = policy.access_for_path(path, context);
            const auto indexed = decisions.access_for_path(path);
            ASSERT_EQ(indexed.has_value(), walked.has_value()) << path;
            if (walked) {
                EXPECT_EQ(*indexed, *walked) << path;
            } else {
                // A refusal must agree in kind and text too, so a caller cannot tell which of the
                // two ways produced it.
                EXPECT_EQ(indexed.error().kind(), walked.error().kind()) << path;
                EXPECT_EQ(indexed.error().message(), walked.error().message()) << path;
            }
        }
    }
}

}  // namespace
