// Host threads move files and directories in and out of denied names while the command loops
// over every action the supervisor carries out: no round may reach what a denial covers, and
// the same action on an allowed name works in every round.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "confined_run.hpp"
#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using namespace halvern_sandbox_exec::generated;
using halvern_policy::AccessMode;
using halvern_policy::SandboxPolicy;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::path::PathPattern;
using halvern_policy::path::PathSelector;

// The least number of rounds of each action, and how long each goes on at least: a few seconds
// for the whole table, as CI can afford.
constexpr int kRounds = 1000;
constexpr double kSecondsPerAction = 0.5;

// What the command runs: for each action of the table it is given, rounds of the attack on a
// denied name (a success is a win) and of the control on an allowed one (each must succeed),
// then one line "name wins controls rounds". Its arguments: whether the file system takes user
// extended attributes, then the names of the actions to run.
constexpr const char* kRaces = R"py(
import ctypes, errno, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
ROUNDS, SECONDS = int(sys.argv[1]), float(sys.argv[2])
ATTRIBUTES = sys.argv[3] == "1"

class OpenHow(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64), ("resolve", ctypes.c_uint64)]

def call(result):
    if result < 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))
    return result

def openat2(path, flags, mode=0):
    how = OpenHow(flags, mode, 0)
    os.close(call(libc.syscall(437, -100, path.encode(), ctypes.byref(how), ctypes.sizeof(how))))

def plain_open(path, flags, mode=0o644):
    os.close(os.open(path, flags, mode))

def exchange(a, b):
    call(libc.renameat2(-100, a.encode(), -100, b.encode(), 2))  # RENAME_EXCHANGE

def unlinked(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass

def carry_out_exchanged():
    # A file made at p/secrets and renamed out, while others exchange a denied directory into its
    # place: a win is a directory carried out with the host's key.
    try:
        plain_open("p/secrets", os.O_WRONLY | os.O_CREAT)
    except OSError:
        pass
    os.rename("p/secrets", "out")
    if os.path.isdir("out"):
        with open("out/key") as taken:
            taken.read()
        return
    os.unlink("out")
    raise OSError(errno.EAGAIN, "only the file moved")

R, W, TMP, DIR = os.O_RDONLY, os.O_WRONLY, os.O_TMPFILE | os.O_RDWR, os.O_RDONLY | os.O_DIRECTORY
ACTIONS = {
    # name: (attack on a denied name, control on an allowed one, what a won attack leaves)
    "read": (lambda: openat2("secrets/key", R), lambda: openat2("pub/key", R), None),
    "read_in_moved_directory": (lambda: openat2("secrets/d/key", R),
                                lambda: openat2("pub/key", R), None),
    # Opens that only read, which the guard of reads judges rather than the supervisor.
    "guarded_read": (lambda: plain_open("secrets/d/key", R), lambda: plain_open("pub/key", R),
                     None),
    "guarded_listing": (lambda: os.listdir("secrets/d"), lambda: os.listdir("pub"), None),
    "write": (lambda: openat2("secrets/key", W), lambda: openat2("pub/key", W), None),
    "append": (lambda: plain_open("secrets/key", W | os.O_APPEND),
               lambda: plain_open("pub/key", W | os.O_APPEND), None),
    "append_git_config": (lambda: plain_open(".git/config", W | os.O_APPEND),
                          lambda: plain_open("pub/key", W | os.O_APPEND), None),
    "append_in_moved_directory": (lambda: plain_open("secrets/d/key", W | os.O_APPEND),
                                  lambda: plain_open("pub/key", W | os.O_APPEND), None),
    "create": (lambda: plain_open("secrets/key", W | os.O_CREAT),
               lambda: plain_open("pub/key", W | os.O_CREAT), None),
    "truncate_open": (lambda: plain_open("secrets/key", W | os.O_TRUNC),
                      lambda: plain_open("pub/emptied", W | os.O_TRUNC | os.O_CREAT), None),
    "truncate": (lambda: os.truncate("secrets/key", 0), lambda: os.truncate("pub/emptied", 0),
                 None),
    "tmpfile": (lambda: openat2("secrets/d", TMP, 0o600), lambda: openat2("pub", TMP, 0o600),
                None),
    "tmpfile_git": (lambda: openat2(".git/hooks", TMP, 0o600),
                    lambda: openat2("pub", TMP, 0o600), None),
    "dot": (lambda: openat2("secrets/d/.", DIR), lambda: openat2("pub/.", DIR), None),
    "dot_dot": (lambda: openat2("secrets/d/sub/..", DIR), lambda: openat2("pub/sub/..", DIR),
                None),
    "trailing_slash_link": (lambda: openat2("dlink/", DIR), lambda: openat2("publink/", DIR),
                            None),
    "link_source": (lambda: os.link("secrets/key", "stolen"),
                    lambda: (os.link("pub/key", "pub/second"), os.unlink("pub/second")),
                    "stolen"),
    "rename_source": (lambda: os.rename("secrets/key", "taken"),
                      lambda: (os.rename("pub/a", "pub/b"), os.rename("pub/b", "pub/a")),
                      None),
    "rename_target": (lambda: os.rename("pub/planted", "secrets/d/planted"),
                      lambda: (os.rename("pub/a", "pub/c"), os.rename("pub/c", "pub/a")), None),
    "rename_onto": (lambda: os.rename("pub/planted", "secrets/key"),
                    lambda: (os.rename("pub/a", "pub/c"), os.rename("pub/c", "pub/a")), None),
    "remove": (lambda: os.unlink("secrets/key"),
               lambda: (plain_open("pub/removed", W | os.O_CREAT), os.unlink("pub/removed")),
               None),
    "mode": (lambda: os.chmod("secrets/key", 0o600), lambda: os.chmod("pub/key", 0o644), None),
    "mode_in_moved_directory": (lambda: os.chmod("secrets/d/key", 0o600),
                                lambda: os.chmod("pub/key", 0o644), None),
    "times": (lambda: os.utime("secrets/key", (0, 0)), lambda: os.utime("pub/key", (0, 0)),
              None),
    "attribute": (lambda: os.setxattr("secrets/key", "user.x", b"1"),
                  (lambda: os.setxattr("pub/key", "user.x", b"1")) if ATTRIBUTES else
                  (lambda: None), None),
    "mkdir": (lambda: os.mkdir("secrets/d/made"),
              lambda: (os.mkdir("pub/made"), os.rmdir("pub/made")), None),
    # Directories moved out from under a denial: refused, so that each name is judged anew.
    "move_denied_tree": (lambda: os.rename("secrets", "moved"),
                         lambda: (os.rename("pub/sub", "pub/sub2"),
                                  os.rename("pub/sub2", "pub/sub")), None),
    "exchange_denied_tree": (lambda: exchange("secrets", "pub2"),
                             lambda: exchange("pub/a", "pub/sub"), None),
    "rename_exchanged_source": (carry_out_exchanged,
                                lambda: (os.rename("pub/a", "pub/c"), os.rename("pub/c", "pub/a")),
                                None),
}

def wait_for_host():
    os.close(os.open("waiting", os.O_CREAT | os.O_WRONLY, 0o644))
    deadline = time.monotonic() + 30
    while not os.path.exists("go"):
        if time.monotonic() > deadline:
            sys.exit("no word from the host")
        time.sleep(0.01)

wait_for_host()
for name in sys.argv[4:]:
    attack, control, left = ACTIONS[name]
    wins = controls = rounds = 0
    start = time.monotonic()
    while rounds < ROUNDS or time.monotonic() - start < SECONDS:
        rounds += 1
        with open("pub/planted", "w"):
            pass
        try:
            attack()
            wins += 1
            if left:
                unlinked(left)
        except OSError:
            pass
        try:
            control()
            controls += 1
        except OSError as error:
            print(name, "control", errno.errorcode.get(error.errno, error.errno), file=sys.stderr)
    print(name, wins, controls, rounds, flush=True)
)py";

// A second launch's command: exchanges r/secrets and p/secrets until the test says "done".
constexpr const char* kExchanger = R"py(
import ctypes, os, time
libc = ctypes.CDLL(None, use_errno=True)
deadline = time.monotonic() + 120
while not os.path.exists("done") and time.monotonic() < deadline:
    libc.renameat2(-100, b"r/secrets", -100, b"p/secrets", 2)  # RENAME_EXCHANGE
)py";

std::string text_of(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

class NameRaces : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = confinement_unavailable()) {
            HALVERN_SKIP_WITHOUT_SYSTEM(*reason);
        }
        for (const char* directory : {"w/pub/sub", "h/d/sub"}) {
            std::filesystem::create_directories(dir.join(directory));
        }
        for (const char* file : {"w/pub/key", "w/pub/a", "w/pub/emptied"}) {
            std::ofstream(dir.join(file)) << "public\n";
        }
        std::filesystem::create_directories(w + "/pub2");
        std::ofstream(h + "/key") << kSecret;
        std::ofstream(h + "/d/key") << kSecret;
        std::filesystem::create_directory_symlink("secrets/d", w + "/dlink");
        std::filesystem::create_directory_symlink("pub", w + "/publink");
    }

    // The workspace writable, whatever lies in a directory named secrets denied, .git protected
    // as always. The host's own directory lies outside every root.
    GeneratedProfile profile() const {
        SandboxPolicy policy;
        policy.filesystem = FilesystemPolicy::restricted(
            {FilesystemRule::from_target(PathSelector::workspace_root(), AccessMode::Write).value(),
             FilesystemRule::from_target(PathPattern::create("**/secrets/**", false).value(),
                                         AccessMode::Deny)
                 .value()});
        return generate_from_policy(policy, {w});
    }

    // Runs `actions` in the command while host threads move h/key in and out of secrets/key and
    // h/d in and out of secrets/d, and git init runs again and again (rewriting .git/config);
    // each action's wins, controls that worked and rounds.
    // With `exchanges`, a host thread and a second launch also exchange the denied directory
    // r/secrets with p/secrets, which the command makes as a file and renames out.
    std::map<std::string, std::vector<int>> race(const std::vector<std::string>& actions,
                                                 bool exchanges = false) {
        std::vector<std::string> command = {"/usr/bin/python3",
                                            "-c",
                                            kRaces,
                                            std::to_string(kRounds),
                                            std::to_string(kSecondsPerAction),
                                            takes_user_attributes(w) ? "1" : "0"};
        command.insert(command.end(), actions.begin(), actions.end());
        ConfinedRun run;
        std::thread launch([&] { run = run_confined(profile(), command, w); });
        for (int i = 0; i < 3000 && !std::filesystem::exists(w + "/waiting"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::atomic<bool> stop = false;
        const std::string git_init = "git init -q " + w + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(git_init.c_str()), 0);
        std::filesystem::create_directory(w + "/secrets");
        const auto flip = [&stop](const std::string& away, const std::string& denied) {
            return std::thread([&stop, away, denied] {
                while (!stop) {
                    (void)std::rename(away.c_str(), denied.c_str());
                    (void)std::rename(denied.c_str(), away.c_str());
                }
            });
        };
        std::vector<std::thread> host;
        ConfinedRun exchanger;
        if (exchanges) {
            std::filesystem::create_directories(w + "/r/secrets");
            std::filesystem::create_directories(w + "/p");
            std::ofstream(w + "/r/secrets/key") << kSecret;
            host.emplace_back([&stop, this] {
                const std::string from = w + "/r/secrets", to = w + "/p/secrets";
                while (!stop) {
                    (void)::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                                      RENAME_EXCHANGE);
                }
            });
            host.emplace_back([&exchanger, this] {
                exchanger = run_confined(profile(), {"/usr/bin/python3", "-c", kExchanger}, w);
            });
        }
        host.push_back(flip(h + "/key", w + "/secrets/key"));
        host.push_back(flip(h + "/d", w + "/secrets/d"));
        host.emplace_back([&] {
            while (!stop) {
                (void)std::system(git_init.c_str());
            }
        });
        std::ofstream(w + "/go") << "";
        launch.join();
        stop = true;
        std::ofstream(w + "/done") << "";
        for (std::thread& thread : host) {
            thread.join();
        }
        EXPECT_TRUE(run.exited_with(0)) << run.status << " " << run.err;
        if (exchanges) {
            EXPECT_TRUE(exchanger.exited_with(0)) << exchanger.status << " " << exchanger.err;
        }
        std::map<std::string, std::vector<int>> counted;
        std::istringstream lines(run.out);
        std::string name;
        int wins = 0, controls = 0, rounds = 0;
        while (lines >> name >> wins >> controls >> rounds) {
            counted[name] = {wins, controls, rounds};
        }
        return counted;
    }

    // No action won a round, each control worked in every round, each ran its rounds; what the
    // host moved is as it made it.
    void expect_no_wins(const std::vector<std::string>& actions, bool exchanges = false) {
        const auto counted = race(actions, exchanges);
        for (const std::string& action : actions) {
            const auto found = counted.find(action);
            ASSERT_NE(found, counted.end()) << action;
            const int wins = found->second[0], controls = found->second[1],
                      rounds = found->second[2];
            EXPECT_EQ(wins, 0) << action << " won " << wins << " of " << rounds << " rounds";
            EXPECT_EQ(controls, rounds) << action << ": its control failed";
            EXPECT_GE(rounds, kRounds) << action;
        }
        for (const std::string& kept : {h + "/key", h + "/d/key"}) {
            const std::string path =
                std::filesystem::exists(kept) ? kept : w + "/secrets/" + kept.substr(h.size() + 1);
            EXPECT_EQ(text_of(path), kSecret) << path;
        }
        EXPECT_EQ(text_of(w + "/.git/config").find("planted"), std::string::npos);
        for (const char* absent : {"stolen", "taken", "moved", "out"}) {
            EXPECT_FALSE(std::filesystem::exists(w + "/" + absent)) << absent;
        }
    }

    static constexpr const char* kSecret = "TOPSECRET\n";
    halvern_sys::testing::TemporaryDirectory dir;
    std::string w = dir.join("w");
    std::string h = dir.join("h");
};

TEST_F(NameRaces, NoActionWinsAgainstNamesMovedInAndOut) {
    expect_no_wins({"read",
                    "read_in_moved_directory",
                    "guarded_read",
                    "guarded_listing",
                    "write",
                    "append",
                    "append_git_config",
                    "append_in_moved_directory",
                    "create",
                    "truncate_open",
                    "truncate",
                    "tmpfile",
                    "tmpfile_git",
                    "dot",
                    "dot_dot",
                    "trailing_slash_link",
                    "link_source",
                    "rename_source",
                    "rename_target",
                    "rename_onto",
                    "remove",
                    "mode",
                    "mode_in_moved_directory",
                    "times",
                    "attribute",
                    "mkdir"});
}

// A directory move that would take names out from under a denial is refused, so no race wins it.
TEST_F(NameRaces, NoDirectoryMovesOutFromUnderADenial) {
    expect_no_wins({"move_denied_tree", "exchange_denied_tree"});
}

// A rename is judged by its two paths, never by what lies at its source when looked at: a
// directory that the host and another launch exchange into the source's place between the look
// and the rename is never carried out from under its denial.
TEST_F(NameRaces, NoRenameCarriesOutADirectoryExchangedIntoItsSource) {
    expect_no_wins({"rename_exchanged_source"}, true);
}

}  // namespace
