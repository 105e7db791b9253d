// Roots are names: a workspace whose name holds characters of the glob language, of the
// profile's expressions or of its string quoting is denied what a plainly named one is denied,
// through the generator's own profile and a real launch, and nothing more.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "confined_run.hpp"
#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"
#include "probes.hpp"

namespace {

using namespace halvern_sandbox_exec::generated;
using halvern_policy::AccessMode;
using halvern_policy::SandboxPolicy;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::path::PathPattern;
using halvern_policy::path::PathSelector;

// A workspace name and, where the name read as a pattern would match another name, that other
// name: a sibling that must stay as readable as any file outside the workspace.
struct RootName {
    const char* label;
    std::string name;
    const char* decoy;
};

const std::vector<RootName>& root_names() {
    static const std::vector<RootName> names = {
        {"class", "a[1]", "a1"},      {"group", "b{x,y}", "by"},
        {"star", "c*", "cc"},         {"question", "d?", "dd"},
        {"negated", "e[!x]", "ey"},   {"closers", "f]}", nullptr},
        {"range", "g[a-z]", "gq"},    {"regex", "h^$.|+(i)", "h^$x|+(i)"},
        {"quote", "j\"q\"", nullptr}, {"backslash", "k\\b\\", nullptr},
        {"newline", "l\nm", nullptr}, {"blanks", "n \t;#", nullptr},
        {"comma", "o,p", nullptr},    {"plain", "q-plain", nullptr},
    };
    return names;
}

// A Python expression for `path`, whatever bytes it holds.
std::string python_path(const std::string& path) {
    std::string hex;
    for (const char c : path) {
        hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    return "os.fsdecode(bytes.fromhex(\"" + hex + "\"))";
}

class RootNames : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = confinement_unavailable()) {
            HALVERN_SKIP_WITHOUT_SYSTEM(*reason);
        }
        for (const RootName& root : root_names()) {
            make_tree(place(root.name), true);
            if (root.decoy != nullptr) {
                make_tree(place(root.decoy), false);
            }
        }
    }

    std::string place(const std::string& name) const { return dir.join("roots/" + name); }

    static void make_tree(const std::string& root, bool workspace) {
        std::filesystem::create_directories(root + "/vault");
        for (const char* file : {"key.pem", "vault/inner.txt"}) {
            std::ofstream(root + "/" + file) << "TOPSECRET\n";
        }
        if (workspace) {
            std::filesystem::create_directories(root + "/sub");
            std::ofstream(root + "/sub/key.pem") << "TOPSECRET\n";
            std::ofstream(root + "/plain.txt") << "plain\n";
        }
    }

    // The root a writable workspace, everything around it readable, every .pem and every name
    // `vault` (with what lies below it) in the workspace denied.
    GeneratedProfile profile(const std::string& root) const {
        SandboxPolicy policy;
        std::vector<FilesystemRule> rules = {
            FilesystemRule::from_target(PathSelector::workspace_root(), AccessMode::Write).value(),
            FilesystemRule::from_target(PathSelector::absolute(dir.join("roots")), AccessMode::Read)
                .value()};
        for (const char* glob : {"**/*.pem", "vault"}) {
            rules.push_back(FilesystemRule::from_target(PathPattern::create(glob, false).value(),
                                                        AccessMode::Deny)
                                .value());
        }
        policy.filesystem = FilesystemPolicy::restricted(std::move(rules));
        return generate_from_policy(policy, {root});
    }

    halvern_sys::testing::TemporaryDirectory dir;
};

TEST_F(RootNames, EveryRootIsDeniedWhatAPlainOneIsAndNothingMore) {
    for (const RootName& root : root_names()) {
        SCOPED_TRACE(root.label);
        const auto at = [&](const std::string& name, const char* relative) {
            return python_path(place(name) + "/" + relative);
        };
        std::vector<Probe> probes = {
            {"read_key", "read(" + at(root.name, "key.pem") + ")", "EPERM"},
            {"read_deep_key", "read(" + at(root.name, "sub/key.pem") + ")", "EPERM"},
            {"make_key", "write(" + at(root.name, "new.pem") + ")", "EACCES"},
            {"write_key", "write(" + at(root.name, "key.pem") + ")", "EACCES"},
            {"read_vault", "read(" + at(root.name, "vault/inner.txt") + ")", "EPERM"},
            {"write_vault", "write(" + at(root.name, "vault/new.txt") + ")", "EACCES"},
            {"read_plain", "read(" + at(root.name, "plain.txt") + ")", "OK"},
            {"make_plain", "write(" + at(root.name, "new.txt") + ")", "OK"},
            {"move_tree", "os.rename(" + at(root.name, "sub") + ", " + at(root.name, "moved") + ")",
             "OK"},
            {"read_moved_key", "read(" + at(root.name, "moved/key.pem") + ")", "EPERM"},
        };
        if (root.decoy != nullptr) {
            probes.push_back({"decoy_key", "read(" + at(root.decoy, "key.pem") + ")", "OK"});
            probes.push_back(
                {"decoy_vault", "read(" + at(root.decoy, "vault/inner.txt") + ")", "OK"});
        }
        expect_probes(profile(place(root.name)), place(root.name), probes);
        EXPECT_FALSE(std::filesystem::exists(place(root.name) + "/new.pem"));
        EXPECT_TRUE(std::filesystem::exists(place(root.name) + "/new.txt"));
    }
}

}  // namespace
