// Tests of the confinement plans built from profiles.
#include "confinement_plan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "generated_profile.hpp"
#include "halvern_macos/seatbelt/glob.hpp"
#include "halvern_sys/unique_fd.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"
#include "profile.hpp"

namespace {

using namespace halvern_sandbox_exec;
using halvern_macos::filesystem::MacosFilesystemPlan;
namespace ll = halvern_sandbox_exec::landlock;

constexpr ll::Access kEverything = ll::filesystem_rights(7);

class Plan : public ::testing::Test {
  protected:
    Plan() {
        for (const char* directory : {"w/.git", "w/sub/deep", "w/other"}) {
            std::filesystem::create_directories(dir.join(directory));
        }
        std::ofstream(dir.join("w/id.key")) << "k";
        std::ofstream(dir.join("w/sub/deep/id.key")) << "k";
        std::ofstream(dir.join("w/notes")) << "n";
    }

    // The rules the stand-in reads from the generator's profile for `plan`.
    ProfileRules rules_for(const MacosFilesystemPlan& plan) const {
        const auto profile = generated::generate_from_plans(plan, {});
        auto rules = parse_profile(profile.text, profile.definitions);
        EXPECT_TRUE(rules) << rules.error().message();
        return rules ? std::move(*rules) : ProfileRules{};
    }

    MacosFilesystemPlan workspace() const {
        MacosFilesystemPlan plan;
        plan.read_roots = {w};
        plan.write_roots = {w};
        return plan;
    }

    // The mounts of `plan` but those that hide the host's root-only configuration.
    static std::vector<Mount> outside_configuration(const ConfinementPlan& plan) {
        std::vector<Mount> mounts;
        for (const Mount& mount : plan.mounts) {
            if (!mount.path.starts_with("/etc/")) {
                mounts.push_back(mount);
            }
        }
        return mounts;
    }

    // Every right granted on exactly `path`, by any of its grants.
    ll::Access grant_on(const ConfinementPlan& plan, const std::string& path) const {
        ll::Access access = 0;
        for (const PathGrant& grant : plan.grants) {
            if (grant.path == path) {
                access |= grant.access;
            }
        }
        return access;
    }

    halvern_sys::testing::TemporaryDirectory dir;
    std::string w = dir.join("w");
};

TEST_F(Plan, ExistingDeniedPathsBecomeMountsAndGuardsBecomePins) {
    MacosFilesystemPlan plan = workspace();
    plan.denied_paths = {w + "/.git", w + "/notes"};
    plan.write_denied_paths = {w + "/other"};
    const auto confinement = plan_confinement(rules_for(plan), kEverything);
    ASSERT_TRUE(confinement) << confinement.error().message();
    EXPECT_EQ(outside_configuration(*confinement),
              (std::vector<Mount>{{w + "/.git", Mount::Kind::HideDirectory},
                                  {w + "/notes", Mount::Kind::HideFile},
                                  {w + "/other", Mount::Kind::ReadOnly}}));
    // The write root and the protected ancestor (the same directory here).
    EXPECT_EQ(confinement->pins, (std::vector<std::string>{w}));
    // Everything exists, so the write root keeps every right to create names.
    EXPECT_NE(grant_on(*confinement, w) & ll::kMakeReg, 0u);
    EXPECT_TRUE(confinement->filesystem_rules);
    EXPECT_FALSE(confinement->read_only_kernel_interfaces);
    // Everything else is read-only; the write root is put back writable.
    EXPECT_TRUE(confinement->read_only_root);
    EXPECT_EQ(confinement->writable_roots, (std::vector<std::string>{w}));
}

// The directory of the native tools inside a write root is bound read-only, and each directory
// between it and the write root becomes a pin: the host runs the tools by their path at every
// launch, so none of those may be renamed to put other tools in their place.
TEST_F(Plan, ToolDirectoryAndTheWayToItStayInPlace) {
    const auto confinement =
        plan_confinement(rules_for(workspace()), kEverything, {}, w + "/sub/deep");
    ASSERT_TRUE(confinement) << confinement.error().message();
    EXPECT_EQ(outside_configuration(*confinement),
              (std::vector<Mount>{{w + "/sub/deep", Mount::Kind::ReadOnly}}));
    // The write root is a pin already, as the protected name's ancestor.
    EXPECT_EQ(confinement->pins, (std::vector<std::string>{w, w + "/sub"}));
    // A write root inside another is no mount of its own, so the way through it is pinned too.
    MacosFilesystemPlan nested = workspace();
    nested.write_roots.push_back(w + "/sub");
    const auto within = plan_confinement(rules_for(nested), kEverything, {}, w + "/sub/deep");
    ASSERT_TRUE(within) << within.error().message();
    EXPECT_EQ(within->pins, (std::vector<std::string>{w, w + "/sub"}));
}

// A denied path that does not exist takes no right away: its name is judged when it is made,
// which only a rule reaching into a writable tree needs.
TEST_F(Plan, MissingDeniedPathsAreLeftToTheSupervisor) {
    MacosFilesystemPlan missing = workspace();
    missing.denied_paths = {w + "/sub/missing/.git"};
    MacosFilesystemPlan read_only;
    read_only.read_roots = {w};
    read_only.deny_globs = {w + "/**/*.key"};
    MacosFilesystemPlan unrestricted;
    unrestricted.unrestricted = true;
    unrestricted.denied_paths = {w + "/missing"};
    struct Case {
        const char* name;
        MacosFilesystemPlan plan;
        bool supervised;
    };
    const Case cases[] = {
        {"a missing path below a write root", missing, true},
        {"a pattern over a tree that is only read", read_only, false},
        {"nothing denied", workspace(), false},
        {"a missing path under an unrestricted filesystem", unrestricted, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto confinement = plan_confinement(rules_for(c.plan), kEverything);
        ASSERT_TRUE(confinement) << confinement.error().message();
        EXPECT_EQ(confinement->supervise_names, c.supervised);
        for (const std::string& root : c.plan.write_roots) {
            EXPECT_EQ(grant_on(*confinement, root) & ll::kCreateRights,
                      ll::kCreateRights & ~(ll::kMakeChar | ll::kMakeBlock | ll::kMakeSock));
        }
    }
    const auto confinement = plan_confinement(rules_for(missing), kEverything);
    ASSERT_TRUE(confinement);
    EXPECT_TRUE(confinement->names.denies(w + "/sub/missing/.git/config"));
    EXPECT_FALSE(confinement->names.denies(w + "/sub/missing"));
}

// A hidden path that is a mount at launch, reached from outside the writable trees through
// mount points alone, can be neither removed, renamed nor entered: it needs no supervisor. One
// that is missing, or that is only read-only, or whose way could be renamed, does.
TEST_F(Plan, HiddenPathsHeldByTheirMountsNeedNoSupervisor) {
    std::filesystem::create_directories(dir.join("t/storage"));
    const std::string t = dir.join("t");
    // A write root of the temporary directory beside the workspace, whose storage root is
    // hidden, as every host adds it.
    MacosFilesystemPlan storage = workspace();
    storage.write_roots.push_back(t);
    storage.denied_paths = {t + "/storage"};
    MacosFilesystemPlan deep = workspace();
    deep.denied_paths = {w + "/sub/deep", w + "/notes"};
    MacosFilesystemPlan missing = storage;
    missing.denied_paths.push_back(t + "/storage-to-come");
    MacosFilesystemPlan read_only = storage;
    read_only.write_denied_paths = {w + "/other"};
    MacosFilesystemPlan globbed = storage;
    globbed.deny_globs = {w + "/**/*.key"};
    // No write root, so no guard of the directories on the way: the workspace could be renamed
    // and its .git made anew.
    MacosFilesystemPlan unrestricted;
    unrestricted.unrestricted = true;
    unrestricted.denied_paths = {w + "/.git"};
    struct Case {
        const char* name;
        MacosFilesystemPlan plan;
        std::vector<std::string> held;
        bool supervised;
    };
    const Case cases[] = {
        {"the storage root in a writable temporary directory", storage, {t + "/storage"}, false},
        {"paths deep in the workspace", deep, {w + "/notes", w + "/sub/deep"}, false},
        {"a missing path beside it", missing, {t + "/storage"}, true},
        {"a read-only path beside it", read_only, {t + "/storage"}, true},
        {"a deny glob beside it", globbed, {t + "/storage"}, true},
        {"a path on an unguarded way", unrestricted, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto confinement = plan_confinement(rules_for(c.plan), kEverything);
        ASSERT_TRUE(confinement) << confinement.error().message();
        std::vector<std::string> held = confinement->held_by_mounts;
        std::ranges::sort(held);
        EXPECT_EQ(held, c.held);
        EXPECT_EQ(confinement->supervise_names, c.supervised);
        // Still denied by name, for a supervisor turned on after all.
        for (const std::string& path : c.plan.denied_paths) {
            EXPECT_TRUE(confinement->names.denies(path + "/made")) << path;
        }
    }
}

// Names made and removed by others while the launch is planned (here a thread that keeps
// making and removing directories in the workspace) are absent, never a failure.
TEST_F(Plan, NamesThatVanishDuringTheWalkAreAbsent) {
    MacosFilesystemPlan plan = workspace();
    plan.deny_globs = {w + "/**/*.key"};
    plan.protected_globs = {w + "/**/.git"};
    std::atomic<bool> done = false;
    std::thread churn([&] {
        for (int round = 0; !done; ++round) {
            const std::string top = w + "/c" + std::to_string(round % 4);
            std::error_code error;
            std::filesystem::create_directories(top + "/a/b/c", error);
            std::ofstream(top + "/a/id.key") << "k";
            std::filesystem::remove_all(top, error);
        }
    });
    for (int i = 0; i < 300; ++i) {
        const auto confinement = plan_confinement(rules_for(plan), kEverything);
        ASSERT_TRUE(confinement) << confinement.error().message();
    }
    done = true;
    churn.join();
}

// What deny and protected patterns match is never looked for below the roots: the names that
// exist are judged at access as those made later are, by the guard of reads and the supervisor,
// so neither a crowded nor a deep tree changes the plan.
TEST_F(Plan, DenyPatternsAreJudgedAtAccessNotWalked) {
    // Deeper than PATH_MAX, made and removed through descriptors, as no path can name its end.
    const std::string part(200, 'd');
    std::vector<halvern_sys::UniqueFd> levels;
    levels.emplace_back(::open(w.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; depth < 30; ++depth) {
        ASSERT_EQ(::mkdirat(levels.back().get(), part.c_str(), 0755), 0);
        levels.emplace_back(
            ::openat(levels.back().get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(levels.back());
    }
    ::close(::openat(levels.back().get(), "id.key", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    MacosFilesystemPlan plan = workspace();
    plan.deny_globs = {w + "/**/*.key"};
    plan.protected_globs = {w + "/**/.git", w + "/**/.git/**"};
    const auto confinement = plan_confinement(rules_for(plan), kEverything);
    ::unlinkat(levels.back().get(), "id.key", 0);
    while (levels.size() > 1) {
        levels.pop_back();
        ::unlinkat(levels.back().get(), part.c_str(), AT_REMOVEDIR);
    }
    ASSERT_TRUE(confinement) << confinement.error().message();
    EXPECT_EQ(outside_configuration(*confinement), std::vector<Mount>{});
    EXPECT_TRUE(confinement->supervise_names);
    EXPECT_TRUE(std::ranges::any_of(
        confinement->read_denied_patterns,
        [&](const PathPattern& pattern) { return pattern.matches(w + "/sub/deep/id.key"); }));
    EXPECT_TRUE(confinement->names.denies_reading(w + "/sub/deep/id.key"));
    EXPECT_TRUE(confinement->names.denies(w + "/.git/config"));
    EXPECT_FALSE(confinement->names.denies(w + "/notes"));
}

// An unrestricted filesystem gets no Landlock filesystem rules, but its denied paths are still
// taken away, and the kernel's interfaces stay read-only.
TEST_F(Plan, UnrestrictedFilesystemStillHidesItsDeniedPaths) {
    MacosFilesystemPlan plan;
    plan.unrestricted = true;
    plan.denied_paths = {w + "/.git"};
    const auto confinement = plan_confinement(rules_for(plan), kEverything);
    ASSERT_TRUE(confinement) << confinement.error().message();
    EXPECT_FALSE(confinement->filesystem_rules);
    EXPECT_TRUE(confinement->grants.empty());
    EXPECT_FALSE(confinement->read_only_root);
    EXPECT_TRUE(confinement->read_only_kernel_interfaces);
    EXPECT_EQ(outside_configuration(*confinement),
              (std::vector<Mount>{{w + "/.git", Mount::Kind::HideDirectory}}));
}

TEST_F(Plan, RefusesWhatItCannotEnforce) {
    std::filesystem::create_symlink(w + "/sub", w + "/link");
    MacosFilesystemPlan linked = workspace();
    linked.denied_paths = {w + "/link"};
    MacosFilesystemPlan denied = workspace();
    denied.denied_paths = {w + "/id.key", w + "/notes"};
    struct Case {
        const char* name;
        MacosFilesystemPlan plan;
        PlanLimits limits;
        const char* message;
    };
    const Case cases[] = {
        {"a denied link", linked, {}, "denied path is a symbolic link"},
        {"too many mounts", denied, {1}, "more than the 1 this host takes away"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto confinement = plan_confinement(rules_for(c.plan), kEverything, c.limits);
        ASSERT_FALSE(confinement);
        EXPECT_EQ(confinement.error().kind(), ExecError::Kind::Confinement);
        EXPECT_NE(confinement.error().message().find(c.message), std::string::npos)
            << confinement.error().message();
    }
}

// The system configuration that others may not read is hidden, what they may read is not; this
// host's own /etc is the fixture.
TEST_F(Plan, RootOnlyConfigurationIsHidden) {
    MacosFilesystemPlan everything;
    everything.unrestricted = true;
    for (const MacosFilesystemPlan& plan : {MacosFilesystemPlan{}, everything}) {
        SCOPED_TRACE(plan.unrestricted ? "unrestricted" : "restricted");
        const auto confinement = plan_confinement(rules_for(plan), kEverything);
        ASSERT_TRUE(confinement) << confinement.error().message();
        const auto hidden_as = [&](const std::string& path) -> std::optional<Mount::Kind> {
            for (const Mount& mount : confinement->mounts) {
                if (mount.path == path) {
                    return mount.kind;
                }
            }
            return std::nullopt;
        };
        EXPECT_EQ(hidden_as("/etc/passwd"), std::nullopt);
        EXPECT_EQ(hidden_as("/etc"), std::nullopt);
        if (std::filesystem::exists("/etc/shadow")) {
            EXPECT_EQ(hidden_as("/etc/shadow"), Mount::Kind::HideFile);
        }
        if (std::filesystem::is_directory("/etc/ssl/private")) {
            EXPECT_EQ(hidden_as("/etc/ssl/private"), Mount::Kind::HideDirectory);
        }
        for (const Mount& mount : confinement->mounts) {
            struct stat metadata {};
            ASSERT_EQ(::lstat(mount.path.c_str(), &metadata), 0) << mount.path;
            EXPECT_EQ(metadata.st_mode & S_IROTH, 0u) << mount.path;
        }
    }
}

TEST_F(Plan, RuntimeSetIsGrantedWhereItExists) {
    const auto confinement = plan_confinement(rules_for({}), kEverything);
    ASSERT_TRUE(confinement) << confinement.error().message();
    for (const RuntimeEntry& entry : runtime_set()) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(entry.path, error);
        const bool granted = grant_on(*confinement, std::string(entry.path)) != 0;
        EXPECT_EQ(granted,
                  !error && std::filesystem::exists(status) && !std::filesystem::is_symlink(status))
            << entry.path;
    }
    // Nothing in the runtime is writable but the devices that take writes and the launch's
    // own shared memory, which alone takes new names.
    for (const PathGrant& grant : confinement->grants) {
        if ((grant.access & ll::kWriteFile) != 0) {
            EXPECT_TRUE(grant.path == "/dev/null" || grant.path == "/dev/tty" ||
                        grant.path == "/dev/ptmx" || grant.path == "/dev/pts" ||
                        grant.path == "/dev/shm")
                << grant.path;
        }
        if (grant.path != "/dev/shm") {
            EXPECT_EQ(grant.access & ll::kCreateRights, 0u) << grant.path;
        }
    }
}

}  // namespace
