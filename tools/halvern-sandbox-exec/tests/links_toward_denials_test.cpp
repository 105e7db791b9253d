// A denied name that does not exist at launch stays denied when the host makes it later, so the
// command may not make a link on the way to it: the host would follow the link when it makes
// the name, and put what the rule keeps from the command wherever the command pointed it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// A symbolic link, then a second name of it.
constexpr const char* kLinkHelpers = R"py(
def link_of_link(target, name):
    os.symlink(target, "carrier")
    os.link("carrier", name, follow_symlinks=False)
)py";

class LinksTowardDenials : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = confinement_unavailable()) {
            HALVERN_SKIP_WITHOUT_SYSTEM(*reason);
        }
        std::filesystem::create_directories(w + "/pub");
    }

    // The workspace writable; conf/keys denied by its path and *.key in vault by a glob whose
    // fixed directory is vault, neither of which exists at launch.
    GeneratedProfile profile() const {
        SandboxPolicy policy;
        policy.filesystem = FilesystemPolicy::restricted(
            {FilesystemRule::from_target(PathSelector::workspace_root(), AccessMode::Write).value(),
             FilesystemRule::from_target(PathSelector::absolute(w + "/conf/keys"), AccessMode::Deny)
                 .value(),
             FilesystemRule::from_target(PathPattern::create(w + "/vault/*.key", true).value(),
                                         AccessMode::Deny)
                 .value()});
        return generate_from_policy(policy, {w});
    }

    halvern_sys::testing::TemporaryDirectory dir;
    std::string w = dir.join("w");
};

TEST_F(LinksTowardDenials, AreRefusedAndTheNamesTheHostMakesLaterStayDenied) {
    const auto in = [this](const std::string& name) { return python_text(w + "/" + name); };
    const std::vector<Probe> probes{
        {"symlink_above_a_denied_path", "os.symlink(\"pub\", " + in("conf") + ")", "EACCES"},
        {"symlink_at_a_patterns_directory", "os.symlink(\"pub\", " + in("vault") + ")", "EACCES"},
        {"second_name_of_a_link", "link_of_link(\"pub\", " + in("conf") + ")", "EACCES"},
        // Links anywhere else, and below the denial's parent, are made as ever.
        {"symlink_elsewhere", "os.symlink(\"pub\", " + in("elsewhere") + ")", "OK"},
        {"directory_on_the_way", "os.mkdir(" + in("conf") + ")", "OK"},
        {"symlink_beside_the_denial", "os.symlink(\"../pub\", " + in("conf/other") + ")", "OK"},
        {"symlink_over_a_name_there", "os.symlink(\"pub\", " + in("conf") + ")", "EEXIST"},
        {"wait", "wait_for_host()", "OK"},
        {"read_what_the_host_made", "read(" + in("conf/keys/token") + ")", "EPERM"},
        {"read_the_host_made_key", "read(" + in("vault/a.key") + ")", "EPERM"},
    };
    std::thread host([this] {
        answer_command(w, [this] {
            std::filesystem::create_directories(w + "/conf/keys");
            std::filesystem::create_directories(w + "/vault");
            std::ofstream(w + "/conf/keys/token") << "HOSTSECRET\n";
            std::ofstream(w + "/vault/a.key") << "HOSTKEY\n";
        });
    });
    const std::string script =
        kProbePrelude + std::string(kHostHandshake) + kLinkHelpers + probe_lines(probes);
    const ConfinedRun run = run_confined(profile(), {"/usr/bin/python3", "-c", script}, w);
    host.join();
    expect_answers(run, probes);
    // Nothing the host made went where a link of the command's would have taken it.
    EXPECT_FALSE(std::filesystem::exists(w + "/pub/keys"));
    EXPECT_FALSE(std::filesystem::exists(w + "/pub/a.key"));
}

}  // namespace
