/*
 * Checks how workspace roots are validated, deduplicated and held within a ceiling. Each root
 * passes the same validation, lists are normalised so that one path appears once, and composition
 * then tests each requested root for containment in a ceiling root. An absent list and an empty
 * list mean different things throughout.
 */
#include "halvern_policy_compose/roots.hpp"

#include <gtest/gtest.h>

namespace {

using halvern_policy_compose::CompositionError;
using halvern_policy_compose::compose::compose_workspace_roots;
using halvern_policy_compose::model::normalize_roots;
using halvern_policy_compose::model::validate_root;
using halvern_policy_compose::model::WorkspaceRoots;
using namespace std::string_literals;

TEST(WorkspaceRoots, ValidationOrderAndTexts) {
    // Rows that break two rules fix the order of the checks: "../a" is also relative, yet
    // traversal is reported. The s suffix keeps the bytes after the NUL, as a plain literal would
    // end at "/a".
    const std::pair<std::string, const char*> cases[] = {
        {"", "invalid workspace root \"\": root must not be empty"},
        {"/a\0/../b"s, "invalid workspace root \"/a\\0/../b\": root must not contain NUL"},
        {"/a/../b", "invalid workspace root \"/a/../b\": parent traversal is not allowed"},
        {"../a", "invalid workspace root \"../a\": parent traversal is not allowed"},
        {"a", "invalid workspace root \"a\": root must be absolute at composition time"},
    };
    for (const auto& [path, message] : cases) {
        auto result = validate_root(path);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().kind(), CompositionError::Kind::InvalidWorkspaceRoot);
        EXPECT_EQ(result.error().message(), message);
    }
    EXPECT_TRUE(validate_root("/w"));
}

TEST(WorkspaceRoots, NormalisingKeepsTheFirstSpellingInOrder) {
    // "/w/", "/w" and "/w/." are one root and "/x//" repeats "/x", so two entries remain in
    // first-seen order.
    EXPECT_EQ(normalize_roots({"/w/", "/x", "/w", "/w/.", "/x//"}).value(),
              (WorkspaceRoots{"/w/", "/x"}));
    // One bad root fails the whole list; the good ones around it are not returned.
    EXPECT_EQ(normalize_roots({"/w", "rel", "/x"}).error().message(),
              "invalid workspace root \"rel\": root must be absolute at composition time");
}

TEST(WorkspaceRoots, ContainmentUnderTheCeiling) {
    using Roots = std::optional<WorkspaceRoots>;
    struct Case {
        Roots requested;
        Roots ceiling;
        const char* error;  // null when granted
    };
    // Containment goes by path component, so "/wa" is outside "/w" although the text begins alike.
    // An empty ceiling grants no root, an absent one sets no limit, and an invalid ceiling root is
    // an error in itself.
    const Case cases[] = {
        {WorkspaceRoots{"/w/a"}, WorkspaceRoots{"/w"}, nullptr},
        {WorkspaceRoots{"/w"}, WorkspaceRoots{"/w/"}, nullptr},
        {WorkspaceRoots{"/w/a", "/w2"}, WorkspaceRoots{"/w"},
         "requested workspace root \"/w2\" is outside the policy ceiling"},
        {WorkspaceRoots{"/wa"}, WorkspaceRoots{"/w"},
         "requested workspace root \"/wa\" is outside the policy ceiling"},
        {WorkspaceRoots{"/w"}, WorkspaceRoots{},
         "requested workspace root \"/w\" is outside the policy ceiling"},
        {WorkspaceRoots{}, WorkspaceRoots{}, nullptr},
        {WorkspaceRoots{"/anything"}, std::nullopt, nullptr},
        {std::nullopt, WorkspaceRoots{"/w"}, nullptr},
        {WorkspaceRoots{"/w"}, WorkspaceRoots{"bad"},
         "invalid workspace root \"bad\": root must be absolute at composition time"},
    };
    for (const Case& c : cases) {
        auto result = compose_workspace_roots(c.requested, c.ceiling);
        if (c.error == nullptr) {
            // The streamed message is evaluated only if the check fails, so error() is not called
            // on a result that holds a value.
            EXPECT_TRUE(result) << result.error().message();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
    // An absent request stays absent and does not take over the ceiling's roots, while the ceiling
    // is still normalised to one entry.
    auto absent = compose_workspace_roots(std::nullopt, WorkspaceRoots{"/w", "/w/"}).value();
    EXPECT_FALSE(absent.first.has_value());
    EXPECT_EQ(absent.second, (WorkspaceRoots{"/w"}));
}

}  // namespace
