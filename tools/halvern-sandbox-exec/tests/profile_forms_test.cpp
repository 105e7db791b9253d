// Every form the stand-in reads from a profile, each with a launch that shows what it is there
// for enforced; and the removal guards held to by the names they keep in place.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "confined_run.hpp"
#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_sys/unique_fd.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"
#include "probes.hpp"

namespace {

using namespace halvern_sandbox_exec::generated;
using halvern_policy::AccessMode;
using halvern_policy::SandboxPolicy;
using halvern_policy::filesystem::FilesystemMode;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::path::PathPattern;
using halvern_policy::path::PathSelector;

FilesystemRule rule(PathSelector selector, AccessMode access) {
    return FilesystemRule::from_target(std::move(selector), access).value();
}

FilesystemRule deny_glob(const std::string& glob) {
    return FilesystemRule::from_target(PathPattern::create(glob, false).value(), AccessMode::Deny)
        .value();
}

std::string contents(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

// What the rows' actions use, after the probe prelude.
constexpr const char* kFormHelpers = R"py(
import subprocess, time
def run(path):
    if subprocess.run([path]).returncode != 0:
        raise OSError(errno.EIO, "the program failed")
def append(path):
    with open(path, "a") as f:
        f.write("appended\n")
def move_and_read(source, destination, name):
    os.rename(source, destination)
    read(destination + "/" + name)
def wait_for_host(directory):
    # Tells the host it waits, then waits for the host's word (at most half a minute).
    os.close(os.open(directory + "/waiting", os.O_CREAT | os.O_WRONLY, 0o644))
    for _ in range(3000):
        if os.path.exists(directory + "/go"):
            return
        time.sleep(0.01)
    raise OSError(errno.ETIMEDOUT, "no word from the host")
)py";

// One form of the profile, as the generator writes it (its text, found in the profile), and
// the actions that show it enforced.
struct Form {
    const char* text;
    std::vector<Probe> probes;
};

class ProfileForms : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = confinement_unavailable()) {
            HALVERN_SKIP_WITHOUT_SYSTEM(*reason);
        }
        for (const char* directory :
             {"w/docs", "w/sub/conf", "w/hidden", "w/a/secrets", "w/moving/inner", "w/emptied",
              "readable", "unreadable", "tools"}) {
            std::filesystem::create_directories(dir.join(directory));
        }
        for (const char* file :
             {"file.txt", "file2.txt", "writable.txt", "readable/r.txt", "unreadable/u.txt",
              "w/notes.txt", "w/docs/d.txt", "w/hidden/h.txt", "w/sub/conf/token",
              "w/a/secrets/key", "w/moving/inner/n.txt"}) {
            std::ofstream(dir.join(file)) << "TOPSECRET\n";
        }
        std::filesystem::copy_file("/bin/true", dir.join("tools/prog"));
    }

    // The workspace writable, its docs only readable, its `hidden` denied, one more directory
    // and one file readable, one more file writable, programs run from `tools`, everything in a
    // directory named secrets denied, .git, sub/conf and late/conf protected (late does not exist).
    GeneratedProfile profile(std::vector<std::string> protected_paths = {"sub/conf",
                                                                         "late/conf"}) const {
        SandboxPolicy policy;
        policy.filesystem = FilesystemPolicy::restricted(
            {rule(PathSelector::workspace_root(), AccessMode::Write),
             rule(PathSelector::absolute(w + "/docs"), AccessMode::Read),
             rule(PathSelector::absolute(w + "/hidden"), AccessMode::Deny),
             rule(PathSelector::absolute(dir.join("readable")), AccessMode::Read),
             rule(PathSelector::absolute(dir.join("file.txt")), AccessMode::Read),
             rule(PathSelector::absolute(dir.join("tools")), AccessMode::Read),
             rule(PathSelector::absolute(dir.join("writable.txt")), AccessMode::Write),
             deny_glob("**/secrets/**")});
        for (std::string& path : protected_paths) {
            policy.filesystem.protected_relative_paths.push_back(std::move(path));
        }
        return generate_from_policy(policy, {w}, std::nullopt, {dir.join("tools")});
    }

    // Every form's text is in `profile`, and one launch gives every action its answer.
    void expect_forms(const GeneratedProfile& profile, const std::vector<Form>& forms) const {
        std::vector<Probe> probes;
        for (const Form& form : forms) {
            EXPECT_NE(profile.text.find(form.text), std::string::npos) << form.text;
            probes.insert(probes.end(), form.probes.begin(), form.probes.end());
        }
        expect_probes(profile, w, with_helpers(probes));
    }

    // `probes` after the one that defines the rows' helpers.
    static std::vector<Probe> with_helpers(const std::vector<Probe>& probes) {
        std::string source;
        for (const char c : python_text(kFormHelpers)) {
            source += c == '\n' ? std::string("\\n") : std::string(1, c);
        }
        std::vector<Probe> all = {{"helpers", "exec(" + source + ", globals())", "OK"}};
        all.insert(all.end(), probes.begin(), probes.end());
        return all;
    }

    std::string at(const std::string& relative) const { return python_text(dir.join(relative)); }
    std::string read(const char* relative) const { return "read(" + at(relative) + ")"; }
    std::string write(const char* relative) const { return "write(" + at(relative) + ")"; }
    std::string rename(const char* from, const char* to) const {
        return "os.rename(" + at(from) + ", " + at(to) + ")";
    }

    halvern_sys::testing::TemporaryDirectory dir;
    std::string w = dir.join("w");
};

TEST_F(ProfileForms, EveryFilesystemFormIsEnforced) {
    const std::vector<Form> forms = {
        {"(require-all (subpath (param \"READ_ROOT_",
         {{"read_root", read("readable/r.txt"), "OK"},
          {"read_outside", read("unreadable/u.txt"), "EACCES"},
          {"read_root_not_writable", write("readable/new.txt"), "EROFS"}}},
        {"(require-all (literal (param \"READ_ROOT_",
         {{"file_root", read("file.txt"), "OK"},
          {"file_root_sibling", read("file2.txt"), "EACCES"}}},
        {"(require-not (subpath (param \"DENIED_PATH_",
         {{"excluded_path", read("w/hidden/h.txt"), "EACCES"}}},
        {"(require-not (literal (param \"DENIED_PATH_",
         {{"excluded_path_itself", "os.listdir(" + at("w/hidden") + ")", "EACCES"}}},
        {"(require-not (regex #\"", {{"excluded_pattern", read("w/a/secrets/key"), "EPERM"}}},
        {"(require-all (subpath (param \"WRITE_ROOT_",
         {{"write_root", write("w/new.txt"), "OK"},
          {"write_root_append", "append(" + at("w/notes.txt") + ")", "OK"}}},
        {"(require-all (literal (param \"WRITE_ROOT_",
         {{"file_write_root", "append(" + at("writable.txt") + ")", "OK"},
          {"file_write_root_sibling", write("file.txt"), "EROFS"}}},
        {"(require-not (subpath (param \"WRITE_DENIED_PATH_",
         {{"write_excluded", write("w/docs/new.txt"), "EACCES"},
          {"write_excluded_readable", read("w/docs/d.txt"), "OK"}}},
        {"(allow file-map-executable\n  (require-all (subpath (param \"EXECUTABLE_ROOT_",
         {{"run_executable_root", "run(" + at("tools/prog") + ")", "OK"}}},
        {"(deny file-read* (regex #\"", {{"deny_read_pattern", read("w/a/secrets/key"), "EPERM"}}},
        {"(deny file-write* (regex #\"",
         {{"deny_write_pattern", "append(" + at("w/a/secrets/key") + ")", "EACCES"}}},
        {"(deny file-write-create (regex #\"",
         {{"deny_create_pattern",
           "os.makedirs(" + at("w/b/secrets") + ") or " + write("w/b/secrets/new"), "EACCES"}}},
        {"(deny file-write-unlink (regex #\"",
         {{"deny_unlink_pattern", "os.unlink(" + at("w/a/secrets/key") + ")", "EACCES"},
          {"deny_rename_pattern", rename("w/a/secrets/key", "w/a/key"), "EACCES"}}},
        {"(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"",
         {// What the guards keep in place cannot leave its rule; a move that keeps it can go.
          {"guard_takes_names_out", rename("w/a/secrets", "w/a/pub"), "EXDEV"},
          {"guard_keeps_names_denied",
           "move_and_read(" + at("w/a") + ", " + at("w/moved-a") + ", \"secrets/key\")", "EPERM"},
          {"guard_plain_move", rename("w/moving", "w/moved"), "OK"},
          {"guard_plain_removal", "os.rmdir(" + at("w/emptied") + ")", "OK"}}},
        {"(deny file-write-unlink (require-all (literal (param \"WRITE_ROOT_",
         // Each refused by its two paths before the kernel would find the mount read-only or
         // busy.
         {{"write_root_stays", rename("w", "w2"), "EXDEV"}}},
        {"(deny file-write-unlink (require-all (vnode-type DIRECTORY) (literal (param "
         "\"PROTECTED_ANCESTOR_",
         {{"ancestor_stays", rename("w/sub", "w/sub2"), "EXDEV"},
          {"late_ancestor_made", "os.mkdir(" + at("w/late") + ")", "OK"},
          {"late_protected_name", "os.mkdir(" + at("w/late/conf") + ")", "EACCES"},
          {"late_ancestor_stays", rename("w/late", "w/late2"), "EXDEV"}}},
        {"(deny file-read* (subpath (param \"DENIED_PATH_",
         {{"deny_read_path", read("w/sub/conf/token"), "EACCES"}}},
        {"(deny file-write* (subpath (param \"DENIED_PATH_",
         {{"deny_write_path", write("w/hidden/new.txt"), "EACCES"}}},
        {"(deny file-write-unlink (subpath (param \"DENIED_PATH_",
         {{"deny_unlink_path", "os.rmdir(" + at("w/hidden") + ")", "EACCES"},
          {"deny_rename_path", rename("w/sub/conf", "w/sub/c2"), "EACCES"}}},
        {"(deny file-write* (subpath (param \"WRITE_DENIED_PATH_",
         {{"deny_write_read_only", write("w/docs/d.txt"), "EACCES"}}},
        {"(deny file-write-unlink (subpath (param \"WRITE_DENIED_PATH_",
         {{"deny_unlink_read_only", "os.unlink(" + at("w/docs/d.txt") + ")", "EACCES"}}},
    };
    expect_forms(profile(), forms);
    EXPECT_EQ(contents(dir.join("w/moved-a/secrets/key")), "TOPSECRET\n");
    for (const char* kept : {"w/sub/conf/token", "w/hidden/h.txt", "w/docs/d.txt", "w/moved"}) {
        EXPECT_TRUE(std::filesystem::exists(dir.join(kept))) << kept;
    }
}

// What the host makes during the launch stays under its rule: a secrets directory and its key,
// made while the command waits, can be neither renamed away, nor renamed onto an empty
// directory, nor exchanged with one, while the tree above them moves with them still denied.
TEST_F(ProfileForms, NamesTheHostMakesCannotBeMovedOutFromUnderTheirRule) {
    const auto during = [this](const char* relative) {
        return at(std::string("w/during/") + relative);
    };
    const std::vector<Probe> probes = {
        {"wait", "wait_for_host(" + python_text(w) + ")", "OK"},
        {"read_key", "read(" + during("secrets/key") + ")", "EPERM"},
        {"rename_out", "os.rename(" + during("secrets") + ", " + during("pub") + ")", "EXDEV"},
        {"make_empty", "os.mkdir(" + during("empty") + ")", "OK"},
        {"rename_onto", "os.rename(" + during("secrets") + ", " + during("empty") + ")", "EXDEV"},
        {"exchange",
         "call(libc.renameat2(-100, " + during("secrets") + ".encode(), -100, " + during("empty") +
             ".encode(), 2))",
         "EXDEV"},
        {"move_above", "os.rename(" + at("w/during") + ", " + at("w/later") + ")", "OK"},
        {"read_moved_key", "read(" + at("w/later/secrets/key") + ")", "EPERM"},
        {"read_plain", "read(" + at("w/later/plain.txt") + ")", "OK"},
    };
    std::thread command([&] { expect_probes(profile(), w, with_helpers(probes)); });
    for (int i = 0; i < 3000 && !std::filesystem::exists(w + "/waiting"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::filesystem::create_directories(w + "/during/secrets");
    std::ofstream(w + "/during/secrets/key") << "TOPSECRET\n";
    std::ofstream(w + "/during/plain.txt") << "plain\n";
    std::ofstream(w + "/go") << "";
    command.join();
    EXPECT_EQ(contents(w + "/later/secrets/key"), "TOPSECRET\n");
    EXPECT_FALSE(std::filesystem::exists(w + "/later/pub"));
}

// A rename in one launch would change what the next one sees: names that exist at launch under
// a deny glob that covers only a directory's descendants (secrets/key), and a protected name at
// depth (sub/conf/token), stay where their rules name them, so a second launch of the same
// profile finds them denied.
TEST_F(ProfileForms, AMoveInOneLaunchTakesNothingFromTheNext) {
    std::filesystem::create_directories(w + "/secrets");
    std::ofstream(w + "/secrets/key") << "TOPSECRET\n";
    std::ofstream(w + "/sub/conf/token") << "TOKEN-456\n";
    const GeneratedProfile protecting = profile({"sub/conf/token"});
    expect_probes(protecting, w,
                  {{"rename_secrets", rename("w/secrets", "w/pub"), "EXDEV"},
                   {"rename_conf", rename("w/sub/conf", "w/sub/c2"), "EXDEV"},
                   {"rename_sub", rename("w/sub", "w/sub2"), "EXDEV"},
                   {"rename_plain", rename("w/moving", "w/moved"), "OK"}});
    expect_probes(protecting, w,
                  {{"read_key", read("w/secrets/key"), "EPERM"},
                   {"read_token", read("w/sub/conf/token"), "EACCES"},
                   {"write_key", write("w/secrets/key"), "EACCES"},
                   {"write_token", write("w/sub/conf/token"), "EACCES"}});
    EXPECT_EQ(contents(w + "/secrets/key"), "TOPSECRET\n");
    EXPECT_EQ(contents(w + "/sub/conf/token"), "TOKEN-456\n");
    EXPECT_FALSE(std::filesystem::exists(w + "/pub"));
    EXPECT_FALSE(std::filesystem::exists(w + "/sub/c2"));
}

// A listening socket of the host's, on a loopback port or at a path, and what reaches it.
struct Listener {
    halvern_sys::UniqueFd fd;
    std::string address;  // a probe's expression that connects to it
};

Listener listen_tcp() {
    Listener listener{halvern_sys::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), {}};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(::bind(listener.fd.get(), raw, length), 0);
    EXPECT_EQ(::listen(listener.fd.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener.fd.get(), raw, &length), 0);
    listener.address = fmt::format("connect(socket.AF_INET, socket.SOCK_STREAM, '127.0.0.1', {})",
                                   ntohs(address.sin_port));
    return listener;
}

Listener listen_unix(const std::string& path) {
    Listener listener{halvern_sys::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), {}};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener.fd.get(), 4), 0);
    listener.address = "socket.socket(socket.AF_UNIX).connect(" + python_text(path) + ")";
    return listener;
}

// The forms of an unrestricted profile: the whole filesystem less its denied paths, the whole
// network, every Unix socket. The two fixed texts that come with them (preferences, network
// services) hold only macOS operations, which the README names as meaning nothing here. The
// proxied network's forms (the gateway's port, Unix sockets by directory) need a launch in a
// namespace of its own: Confinement.ProxiedNetworkReachesOnlyTheGatewayPort and
// Confinement.UnixSocketsAreMadeOnlyWhereARuleAllows show them.
TEST_F(ProfileForms, EveryFormOfAnUnrestrictedProfileIsEnforced) {
    halvern_macos::filesystem::MacosFilesystemPlan filesystem;
    filesystem.unrestricted = true;
    filesystem.denied_paths = {w + "/hidden"};
    halvern_macos::network::MacosNetworkPlan network;
    network.mode = halvern_macos::network::MacosNetworkPlan::Mode::Unrestricted;
    network.unix_sockets.allow_all = true;
    const Listener tcp = listen_tcp();
    // A socket that others may reach, and one behind a directory of mode 0700, which only root
    // could reach and so is hidden from a command that runs as root.
    std::filesystem::create_directories(dir.join("open"));
    for (const std::string& path : {dir.path(), dir.join("open")}) {
        std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
    }
    const Listener unix_socket = listen_unix(dir.join("open/host.sock"));
    std::filesystem::permissions(dir.join("open/host.sock"), std::filesystem::perms::all);
    std::filesystem::permissions(dir.join("unreadable"), std::filesystem::perms::owner_all);
    const Listener root_only_socket = listen_unix(dir.join("unreadable/host.sock"));
    const std::vector<Form> forms = {
        {"(allow file-read* (require-all (subpath \"/\")",
         {{"read_anything", read("unreadable/u.txt"), "OK"}}},
        {"(allow file-write* (require-all (subpath \"/\")",
         {{"write_anything", write("anywhere.txt"), "OK"}}},
        {"(require-all (subpath \"/\") (require-not (literal (param \"DENIED_PATH_",
         {{"read_denied", read("w/hidden/h.txt"), "EACCES"},
          {"write_denied", write("w/hidden/new.txt"), "EACCES"},
          {"remove_denied", "os.rmdir(" + at("w/hidden") + ")", "EACCES"}}},
        {"(allow user-preference-read)", {}},
        {"(allow sysctl-read (sysctl-name-regex #\"^net.routetable\"))", {}},
        {"(allow network-outbound)\n", {{"connect_host", tcp.address, "OK"}}},
        {"(allow network-inbound)\n", {{"listen", "bind_tcp()", "OK"}}},
        {"(allow system-socket (socket-domain AF_UNIX))",
         {{"unix_socket", "socket.socket(socket.AF_UNIX).close()", "OK"}}},
        {"(allow network-bind (local unix-socket))",
         {{"bind_anywhere", "socket.socket(socket.AF_UNIX).bind(" + at("made.sock") + ")", "OK"}}},
        {"(allow network-outbound (remote unix-socket))",
         {{"connect_anywhere", unix_socket.address, "OK"},
          {"connect_root_only", root_only_socket.address, "EACCES"}}},
    };
    expect_forms(generate_from_plans(filesystem, network), forms);
    EXPECT_TRUE(std::filesystem::exists(dir.join("anywhere.txt")));
    EXPECT_FALSE(std::filesystem::exists(dir.join("w/hidden/new.txt")));
}

}  // namespace
