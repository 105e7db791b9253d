// Tests of the generated Seatbelt profiles and their fixed texts.
#include "halvern_macos/seatbelt/profile.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "halvern_macos/seatbelt/fixed_text.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using namespace halvern_macos;
using error::SeatbeltProfileError;
using filesystem::MacosFilesystemPlan;
using network::MacosNetworkPlan;
using seatbelt::SeatbeltDefinition;
using seatbelt::SeatbeltProfile;

// Returns the digest as lower-case hex, 64 characters for the 32 bytes of SHA-256. A failing
// digest call is recorded as a test failure, but the helper still returns a string.
std::string sha256_hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr),
              1);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        constexpr char kDigits[] = "0123456789abcdef";
        // The high four bits come first, so the byte 0x3f becomes "3f".
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0xf];
    }
    return hex;
}

// The builder puts one line feed after the fixed text, and the generated rules start behind it.
std::string base() {
    return std::string(seatbelt::base_profile_text()) + "\n";
}

// For plans that must build. On an error it records the failure and returns an empty profile, so
// the caller's comparisons still run and fail in the ordinary way.
SeatbeltProfile build_ok(const MacosFilesystemPlan& plan, const MacosNetworkPlan& network = {}) {
    auto profile = SeatbeltProfile::build(plan, network);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a profile.
    EXPECT_TRUE(profile.has_value()) << profile.error().message();
    return profile.value_or(SeatbeltProfile{});
}

// The profile text after the base text and its line feed.
std::string generated_part(const SeatbeltProfile& profile) {
    EXPECT_TRUE(profile.text.starts_with(base()));
    // substr throws when the start lies past the end. The min turns a text shorter than the base
    // into an empty part, leaving the expectation above to report it.
    return profile.text.substr(std::min(base().size(), profile.text.size()));
}

// Pins the three fixed texts byte for byte. A deliberate edit to one of them needs its new size
// and digest here; the other tests call the text functions and would follow the edit unnoticed.
TEST(SeatbeltProfile, FixedTextsAreExact) {
    EXPECT_EQ(seatbelt::base_profile_text().size(), 8926u);
    EXPECT_EQ(sha256_hex(seatbelt::base_profile_text()),
              "69427efda85819dfe137339f3bf8abd82e12c6664f06359891db8f6df939c86b");
    EXPECT_EQ(seatbelt::preferences_profile_text().size(), 384u);
    EXPECT_EQ(sha256_hex(seatbelt::preferences_profile_text()),
              "67581d2c18f3c67beef0bf63746dc564d08d55269623ef7b8c9f33d99e41e706");
    EXPECT_EQ(seatbelt::safe_services_profile_text().size(), 475u);
    EXPECT_EQ(sha256_hex(seatbelt::safe_services_profile_text()),
              "9cf79f0ea86ade3960faa2772283fc57c51bb7fe122be0e76f3848889cf678ef");
}

// The default plan is restricted and the default network plan adds no rules, so nothing may follow
// the base text.
TEST(SeatbeltProfile, EmptyRestrictedPlanIsTheBaseText) {
    const SeatbeltProfile profile = build_ok({});
    EXPECT_EQ(profile.text, base());
    EXPECT_TRUE(profile.definitions.empty());
}

TEST(SeatbeltProfile, WorkspaceExampleIsExact) {
    // Building a profile looks at the roots on disk, and a symbolic link at /w would be refused.
    // This makes such a machine fail here with a clear cause.
    ASSERT_FALSE(std::filesystem::is_symlink("/w"));
    MacosFilesystemPlan plan;
    plan.read_roots = {"/w"};
    plan.write_roots = {"/w"};
    // Lies inside both roots, so it is excluded from the read and the write grant, is denied again
    // by rules of its own, and makes its parent a protected ancestor.
    plan.denied_paths = {"/w/.git"};
    const SeatbeltProfile profile = build_ok(plan);
    EXPECT_EQ(generated_part(profile),
              R"(
(allow file-read*
  (require-all (subpath (param "READ_ROOT_0")) (require-not (literal (param "DENIED_PATH_0"))) (require-not (subpath (param "DENIED_PATH_0"))))
)

(allow file-write*
  (require-all (subpath (param "WRITE_ROOT_0")) (require-not (literal (param "DENIED_PATH_0"))) (require-not (subpath (param "DENIED_PATH_0"))))
)
(deny file-write-unlink (require-all (literal (param "WRITE_ROOT_0")) (vnode-type DIRECTORY)))
(deny file-write-unlink (require-all (vnode-type DIRECTORY) (literal (param "PROTECTED_ANCESTOR_0"))))
(deny file-read* (subpath (param "DENIED_PATH_0")))
(deny file-write* (subpath (param "DENIED_PATH_0")))
(deny file-write-unlink (subpath (param "DENIED_PATH_0")))
)");
    // The order is part of the contract: denied paths, read roots, write roots, then protected
    // ancestors. The last is /w because it is the parent of /w/.git and still within the write
    // root.
    const std::vector<SeatbeltDefinition> expected = {{"DENIED_PATH_0", "/w/.git"},
                                                      {"READ_ROOT_0", "/w"},
                                                      {"WRITE_ROOT_0", "/w"},
                                                      {"PROTECTED_ANCESTOR_0", "/w"}};
    EXPECT_EQ(profile.definitions, expected);
}

// The whole filesystem is granted by a literal "/", so no definitions are needed. The preferences
// text is added here, while the empty restricted plan above goes without it.
TEST(SeatbeltProfile, UnrestrictedPlanGrantsTheWholeFilesystemAndPreferences) {
    MacosFilesystemPlan plan;
    plan.unrestricted = true;
    const SeatbeltProfile profile = build_ok(plan);
    EXPECT_EQ(generated_part(profile),
              "\n(allow file-read* (require-all (subpath \"/\")))\n"
              "\n(allow file-write* (require-all (subpath \"/\")))\n" +
                  std::string(seatbelt::preferences_profile_text()) + "\n");
    EXPECT_TRUE(profile.definitions.empty());
}

// The read grant leaves out only the denied path, the write grant leaves out the write-denied path
// as well. /w/ro stays readable but cannot be written.
TEST(SeatbeltProfile, UnrestrictedPlanExcludesEveryDeniedPath) {
    MacosFilesystemPlan plan;
    plan.unrestricted = true;
    plan.write_roots = {"/w"};
    plan.denied_paths = {"/x"};
    plan.write_denied_paths = {"/w/ro"};
    const SeatbeltProfile profile = build_ok(plan);
    const std::string text = generated_part(profile);
    EXPECT_TRUE(text.starts_with(
        "\n(allow file-read* (require-all (subpath \"/\") (require-not (literal (param "
        "\"DENIED_PATH_0\"))) (require-not (subpath (param \"DENIED_PATH_0\")))))\n"
        "\n(allow file-write* (require-all (subpath \"/\") (require-not (literal (param "
        "\"DENIED_PATH_0\"))) (require-not (subpath (param \"DENIED_PATH_0\"))) (require-not "
        "(literal (param \"WRITE_DENIED_PATH_0\"))) (require-not (subpath (param "
        "\"WRITE_DENIED_PATH_0\")))))\n"
        "(deny file-write-unlink (require-all (literal (param \"WRITE_ROOT_0\")) (vnode-type "
        "DIRECTORY)))\n"
        "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (literal (param "
        "\"PROTECTED_ANCESTOR_0\"))))\n"))
        << text;
    // /x lies outside the write root and so adds no ancestor; the single one, /w, comes from
    // /w/ro.
    const std::vector<SeatbeltDefinition> expected = {
        {"DENIED_PATH_0", "/x"}, {"WRITE_DENIED_PATH_0", "/w/ro"}, {"PROTECTED_ANCESTOR_0", "/w"}};
    EXPECT_EQ(profile.definitions, expected);
    // Write-denied paths get a rule for unlinking next to the one for writing. The two are
    // expected side by side, in this order.
    EXPECT_NE(text.find("(deny file-write* (subpath (param \"WRITE_DENIED_PATH_0\")))\n"
                        "(deny file-write-unlink (subpath (param \"WRITE_DENIED_PATH_0\")))\n"),
              std::string::npos);
}

TEST(SeatbeltProfile, DenyGlobAddsDenialsExclusionsAndAncestorGuards) {
    MacosFilesystemPlan plan;
    plan.read_roots = {"/w"};
    plan.deny_globs = {"/w/*.log"};
    const SeatbeltProfile profile = build_ok(plan);
    EXPECT_EQ(generated_part(profile),
              R"(
(allow file-read*
  (require-all (subpath (param "READ_ROOT_0")) (require-not (regex #"^/w/[^/]*\.log$")))
)
(deny file-read* (regex #"^/w/[^/]*\.log$"))
(deny file-write* (regex #"^/w/[^/]*\.log$"))
(deny file-write-create (regex #"^/w/[^/]*\.log$"))
(deny file-write-unlink (regex #"^/w/[^/]*\.log$"))
(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #"^/w$")))
(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #"^/$")))
)");
}

// An unescaped quote would end the regex literal early. The glob has no wildcard, so its regex
// also covers what lies below the path, through the (/.*)? ending.
TEST(SeatbeltProfile, GlobQuotesAreEscapedInTheLiteral) {
    MacosFilesystemPlan plan;
    plan.deny_globs = {"/a\"b"};
    const std::string text = generated_part(build_ok(plan));
    EXPECT_NE(text.find(R"((deny file-read* (regex #"^/a\"b(/.*)?$")))"), std::string::npos)
        << text;
}

// Protected globs get the same exclusions and four denials as deny globs, but no guards on the
// directories above them. The guard on the write root itself stays.
TEST(SeatbeltProfile, ProtectedGlobsAreDeniedWithoutAncestorGuards) {
    MacosFilesystemPlan plan;
    plan.read_roots = {"/w"};
    plan.write_roots = {"/w"};
    // Two patterns are needed: the first contains a wildcard and so matches just the .git entry,
    // at /w/.git or deeper, and the second matches what lies below it.
    plan.protected_globs = {"/w/**/.git", "/w/**/.git/**"};
    const SeatbeltProfile profile = build_ok(plan);
    // Both grants carry the same exclusions, in the order of the globs in the plan.
    const std::string exclusions =
        R"( (require-not (regex #"^/w/(.*/)?\.git$")) (require-not (regex #"^/w/(.*/)?\.git/.*$")))";
    EXPECT_EQ(generated_part(profile),
              "\n(allow file-read*\n  (require-all (subpath (param \"READ_ROOT_0\"))" + exclusions +
                  ")\n)\n\n(allow file-write*\n  (require-all (subpath (param \"WRITE_ROOT_0\"))" +
                  exclusions + R"()
)
(deny file-read* (regex #"^/w/(.*/)?\.git$"))
(deny file-write* (regex #"^/w/(.*/)?\.git$"))
(deny file-write-create (regex #"^/w/(.*/)?\.git$"))
(deny file-write-unlink (regex #"^/w/(.*/)?\.git$"))
(deny file-read* (regex #"^/w/(.*/)?\.git/.*$"))
(deny file-write* (regex #"^/w/(.*/)?\.git/.*$"))
(deny file-write-create (regex #"^/w/(.*/)?\.git/.*$"))
(deny file-write-unlink (regex #"^/w/(.*/)?\.git/.*$"))
(deny file-write-unlink (require-all (literal (param "WRITE_ROOT_0")) (vnode-type DIRECTORY)))
)");
}

// A denied path is excluded only from the root that contains it: /opt/rt/secret from the first, /x
// from neither. The glob is excluded from both roots, although neither contains /y.
TEST(SeatbeltProfile, ExecutableRootsExcludeDeniedPathsInsideAndEveryGlob) {
    MacosFilesystemPlan plan;
    plan.executable_roots = {"/opt/rt", "/usr/local"};
    plan.denied_paths = {"/opt/rt/secret", "/x"};
    plan.deny_globs = {"/y/*"};
    const SeatbeltProfile profile = build_ok(plan);
    const std::string text = generated_part(profile);
    EXPECT_TRUE(text.starts_with(R"(
(allow file-map-executable
  (require-all (subpath (param "EXECUTABLE_ROOT_0")) (require-not (literal (param "DENIED_PATH_0"))) (require-not (subpath (param "DENIED_PATH_0"))) (require-not (regex #"^/y/[^/]*$")))
  (require-all (subpath (param "EXECUTABLE_ROOT_1")) (require-not (regex #"^/y/[^/]*$")))
)
)")) << text;
    // /x takes a number and a definition even though no executable root excludes it, because
    // definitions follow the plan's list of denied paths.
    const std::vector<SeatbeltDefinition> expected = {{"DENIED_PATH_0", "/opt/rt/secret"},
                                                      {"DENIED_PATH_1", "/x"},
                                                      {"EXECUTABLE_ROOT_0", "/opt/rt"},
                                                      {"EXECUTABLE_ROOT_1", "/usr/local"}};
    EXPECT_EQ(profile.definitions, expected);
}

// Each denied or write-denied path contributes its parents up to the write root: /w/b/c/.git gives
// /w/b/c, /w/b and /w, while /w/a/x and /w/a/docs both give /w/a and /w. Duplicates merge, and
// /other/y adds none because it lies outside the write root.
TEST(SeatbeltProfile, ProtectedAncestorsAreOrderedAndInsideWriteRoots) {
    MacosFilesystemPlan plan;
    plan.read_roots = {"/w"};
    plan.write_roots = {"/w"};
    plan.denied_paths = {"/w/b/c/.git", "/w/a/x", "/other/y"};
    plan.write_denied_paths = {"/w/a/docs"};
    const SeatbeltProfile profile = build_ok(plan);
    std::vector<std::string> ancestors;
    for (const SeatbeltDefinition& definition : profile.definitions) {
        if (definition.name.starts_with("PROTECTED_ANCESTOR_")) {
            ancestors.push_back(definition.name + "=" + definition.value);
        }
    }
    // Numbers follow the sorted paths, not the plan: /w/a comes before /w/b although the path
    // under /w/b is listed first.
    const std::vector<std::string> expected = {
        "PROTECTED_ANCESTOR_0=/w", "PROTECTED_ANCESTOR_1=/w/a", "PROTECTED_ANCESTOR_2=/w/b",
        "PROTECTED_ANCESTOR_3=/w/b/c"};
    EXPECT_EQ(ancestors, expected);
}

TEST(SeatbeltProfile, NetworkModes) {
    const std::string socket_lines = "\n(allow system-socket (socket-domain AF_UNIX))\n";
    MacosNetworkPlan unrestricted{MacosNetworkPlan::Mode::Unrestricted, std::nullopt, {}};
    EXPECT_EQ(generated_part(build_ok({}, unrestricted)),
              "\n(allow network-outbound)\n(allow network-inbound)\n" +
                  std::string(seatbelt::safe_services_profile_text()));

    // With the flag set and no socket paths listed, the unix socket rules carry no path filter, so
    // they need no definitions. The port goes straight into the outbound rule.
    MacosNetworkPlan proxied{MacosNetworkPlan::Mode::Proxied, 49152, {{}, true}};
    EXPECT_EQ(generated_part(build_ok({}, proxied)),
              "\n(allow network-outbound (remote ip \"localhost:49152\"))\n" +
                  std::string(seatbelt::safe_services_profile_text()) + socket_lines +
                  "(allow network-bind (local unix-socket))\n"
                  "(allow network-outbound (remote unix-socket))\n");
    EXPECT_TRUE(build_ok({}, proxied).definitions.empty());

    // A proxied plan without its port must fail to build instead of yielding a profile that
    // silently lacks the outbound rule.
    proxied.ingress_port.reset();
    const auto missing = SeatbeltProfile::build({}, proxied);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), SeatbeltProfileError::Kind::InvalidFragment);
    EXPECT_EQ(missing.error().message(),
              "generated Seatbelt profile fragment is invalid: proxy ingress port is missing");
    EXPECT_FALSE(missing.error().cause().has_value());

    // The socket path and the flag are set on purpose: Disabled overrides both, and the text stays
    // the bare base.
    MacosNetworkPlan disabled{MacosNetworkPlan::Mode::Disabled, std::nullopt, {{"/s"}, true}};
    EXPECT_EQ(build_ok({}, disabled).text, base());
}

// Each socket path gets its own pair of bind and outbound rules, numbered in list order, while the
// system-socket line appears once however many paths there are.
TEST(SeatbeltProfile, UnixSocketPathsGetDefinitionsAndRules) {
    MacosNetworkPlan network{MacosNetworkPlan::Mode::Unrestricted,
                             std::nullopt,
                             {{"/run/a.sock", "/run/b.sock"}, false}};
    const SeatbeltProfile profile = build_ok({}, network);
    EXPECT_TRUE(profile.text.ends_with(std::string(seatbelt::safe_services_profile_text()) + R"(
(allow system-socket (socket-domain AF_UNIX))
(allow network-bind (local unix-socket (subpath (param "UNIX_SOCKET_PATH_0"))))
(allow network-outbound (remote unix-socket (subpath (param "UNIX_SOCKET_PATH_0"))))
(allow network-bind (local unix-socket (subpath (param "UNIX_SOCKET_PATH_1"))))
(allow network-outbound (remote unix-socket (subpath (param "UNIX_SOCKET_PATH_1"))))
)")) << profile.text;
    const std::vector<SeatbeltDefinition> expected = {{"UNIX_SOCKET_PATH_0", "/run/a.sock"},
                                                      {"UNIX_SOCKET_PATH_1", "/run/b.sock"}};
    EXPECT_EQ(profile.definitions, expected);
}

// A directory becomes a subpath rule and a plain file a literal one. A missing path is no error
// and is treated as a subpath, so the rule also covers what is created below it later.
TEST(SeatbeltProfile, RootKindsComeFromTheDisk) {
    const halvern_sys::testing::TemporaryDirectory dir;
    const std::string file = dir.path() + "/file";
    const std::string missing = dir.path() + "/missing";
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // profile is built.
    std::ofstream(file) << "x";
    MacosFilesystemPlan plan;
    plan.read_roots = {dir.path(), file, missing};
    const std::string text = generated_part(build_ok(plan));
    EXPECT_EQ(text, R"(
(allow file-read*
  (require-all (subpath (param "READ_ROOT_0")))
  (require-all (literal (param "READ_ROOT_1")))
  (require-all (subpath (param "READ_ROOT_2")))
)
)");

    const std::string link = dir.path() + "/link";
    // The link points to a directory that is accepted as a root in the same list, so the refusal
    // is about the link itself, not its target.
    ASSERT_EQ(::symlink(dir.path().c_str(), link.c_str()), 0);
    plan.read_roots = {dir.path(), link};
    const auto linked = SeatbeltProfile::build(plan, {});
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().kind(), SeatbeltProfileError::Kind::SymlinkedRoot);
    EXPECT_EQ(linked.error().message(),
              "Seatbelt filesystem root must not be a symbolic link: \"" + link + "\"");

    // A name of 300 bytes exceeds the 255 that Linux file systems commonly allow, so inspecting it
    // fails with ENAMETOOLONG. Unlike a missing path, such a failure stops the build and keeps the
    // system error as its cause.
    const std::string too_long = "/" + std::string(300, 'n');
    plan.read_roots = {too_long};
    const auto metadata = SeatbeltProfile::build(plan, {});
    ASSERT_FALSE(metadata.has_value());
    EXPECT_EQ(metadata.error().kind(), SeatbeltProfileError::Kind::PathMetadata);
    EXPECT_EQ(metadata.error().message(), "failed to inspect Seatbelt filesystem root \"" +
                                              too_long + "\": File name too long (os error 36)");
    EXPECT_EQ(metadata.error().cause(), halvern_sys::IoError::from_os(ENAMETOOLONG));
}

TEST(SeatbeltProfile, NulBytesAreRefused) {
    MacosFilesystemPlan plan;
    // The explicit length keeps the NUL and the b after it; built from the literal alone, the
    // string would end at "/a".
    plan.denied_paths = {std::string("/a\0b", 4)};
    const auto path = SeatbeltProfile::build(plan, {});
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().kind(), SeatbeltProfileError::Kind::PathContainsNul);
    EXPECT_EQ(path.error().message(), R"(path contains an unsupported NUL character: "/a\0b")");

    // Cleared so that the build gets past the paths and the glob's own error can show.
    plan.denied_paths.clear();
    plan.deny_globs = {std::string("/a/*\0", 5)};
    const auto glob = SeatbeltProfile::build(plan, {});
    ASSERT_FALSE(glob.has_value());
    EXPECT_EQ(glob.error().kind(), SeatbeltProfileError::Kind::GlobContainsNul);
    EXPECT_EQ(glob.error().message(),
              R"(filesystem glob contains an unsupported NUL character: "/a/*\0")");

    // Calls the builder directly, because the plan supplies values and not definition names. An
    // empty name is refused, and so is a NUL after a valid letter.
    seatbelt::ProfileBuilder builder;
    const auto name = builder.add_definition("", "/a");
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().message(), R"(generated Seatbelt definition name is invalid: "")");
    EXPECT_FALSE(builder.add_definition(std::string("A\0", 2), "/a").has_value());
}

}  // namespace
