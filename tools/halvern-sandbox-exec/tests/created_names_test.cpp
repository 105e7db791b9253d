// Names created while the command runs are judged like names that existed at launch: by every
// call that makes or moves a name, whichever way the path is written, and against a command
// that rewrites the path while the call is held.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

// The helpers the table's actions use, after the probe prelude.
constexpr const char* kNamingHelpers = R"py(
import subprocess, threading, time
def make_fifo(path):
    os.mkfifo(path)
def open_at(directory, name):
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.close(os.open(name, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
    finally:
        os.close(fd)
def exclusive(path):
    os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
def rename_in(directory, source, target, at=False):
    # Both names in one directory, from the working directory or from one descriptor of it.
    write(directory + "/" + source)
    if not at:
        os.rename(directory + "/" + source, directory + "/" + target)
        return
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.rename(source, target, src_dir_fd=fd, dst_dir_fd=fd)
    finally:
        os.close(fd)
def creat(path):
    fd = libc.creat(path.encode(), 0o644)
    call(fd)
    os.close(fd)
def bind_unix(path):
    a, b = socket.socketpair()
    try:
        a.bind(path)
    finally:
        a.close()
        b.close()
def git_init():
    done = subprocess.run(["git", "init", "-q"], capture_output=True)
    if done.returncode != 0:
        raise OSError(errno.EACCES, done.stderr.decode())
def mode_of(path, permissions):
    os.umask(0o027)
    os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o666))
    if os.stat(path).st_mode & 0o777 != permissions:
        raise OSError(errno.EINVAL, "mode")
def race(directory):
    # One thread flips the path between an allowed and a denied name while the other creates.
    path = ctypes.create_string_buffer((directory + "/race.txt").encode())
    allowed = path.raw
    denied = (directory + "/race.pem").encode() + b"\0"
    stop = []
    def flip():
        while not stop:
            ctypes.memmove(path, denied, len(denied))
            ctypes.memmove(path, allowed, len(allowed))
    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        for _ in range(3000):
            fd = libc.open(path, os.O_CREAT | os.O_WRONLY, 0o644)
            if fd >= 0:
                os.close(fd)
    finally:
        stop.append(1)
        flipper.join()
    if os.path.exists(directory + "/race.pem"):
        raise OSError(errno.EEXIST, "a denied name was created")
class OpenHow(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64), ("resolve", ctypes.c_uint64)]
BENEATH, IN_ROOT = 0x08, 0x10
def bounded_create(directory, link, target, resolve):
    os.symlink(target, directory + "/" + link)
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        how = OpenHow(os.O_CREAT | os.O_WRONLY, 0o644, resolve)
        # A bounded lookup through ".." fails with EAGAIN when a rename or mount anywhere on the
        # machine meets it, as the kernel documents: the caller tries again.
        for _ in range(100):
            made = libc.syscall(437, fd, link.encode(), ctypes.byref(how), ctypes.sizeof(how))
            if made >= 0 or ctypes.get_errno() != errno.EAGAIN:
                break
        call(made)
        os.write(made, b"gitdir: ../evil")
        os.close(made)
    finally:
        os.close(fd)
def reopen_write(path):
    with open(path, "w") as f:
        f.write("")
def tmpfile_link(directory, name):
    fd = os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600)
    try:
        os.write(fd, b"t")
        # os.link calls link(), which takes the /proc link itself (EXDEV); linkat follows it.
        source = ("/proc/self/fd/%d" % fd).encode()
        call(libc.linkat(-100, source, -100, (directory + "/" + name).encode(), 0x400))
    finally:
        os.close(fd)
def fifo_holds_nothing(directory):
    # A writer waits in its open for a reader; meanwhile other names are made at once.
    path = directory + "/waiting-fifo"
    os.mkfifo(path)
    writer = threading.Thread(target=lambda: reopen_write(path))
    writer.start()
    os.mkdir(directory + "/made-meanwhile")
    with open(path) as f:
        f.read()
    writer.join()
def wait_for_host(directory, step=""):
    # Tells the host it waits, then waits for the host's word (at most half a minute).
    os.close(os.open(directory + "/waiting" + step, os.O_CREAT | os.O_WRONLY, 0o644))
    for _ in range(3000):
        if os.path.exists(directory + "/go" + step):
            return
        time.sleep(0.01)
    raise OSError(errno.ETIMEDOUT, "no word from the host")
def chown_by_descriptor(path):
    fd = os.open(path, os.O_PATH)
    try:
        call(libc.fchownat(fd, b"", 0, 0, 0x1000))
    finally:
        os.close(fd)
def reopen_for_writing(path):
    fd = os.open(path, os.O_PATH)
    try:
        reopen_write("/proc/self/fd/%d" % fd)
    finally:
        os.close(fd)
def open_deep(directory, levels, flags):
    # Down a chain of directories too deep for one path, then the file at its bottom. The
    # directories are taken path-only: an open to list one whose name cannot be told is refused.
    fd = os.open(directory, os.O_PATH | os.O_DIRECTORY)
    try:
        for _ in range(levels):
            inner = os.open("d" * 200, os.O_PATH | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        os.close(os.open("deep.pem", flags, dir_fd=fd))
    finally:
        os.close(fd)
def append(path):
    with open(path, "a") as f:
        f.write("[core]\n\tfsmonitor = touch planted\n")
def open_how(path, flags, mode=0):
    # openat2 from the working directory, which reaches the supervisor whatever its flags.
    how = OpenHow(flags, mode, 0)
    fd = libc.syscall(437, -100, path.encode(), ctypes.byref(how), ctypes.sizeof(how))
    call(fd)
    os.close(fd)
def changes_from_processes(directory, processes=6, threads=3, rounds=60):
    # Processes in working directories and under umasks of their own, each with threads making,
    # moving, changing and removing names of their own at once: every call must get its own
    # answer, judged and made from its own thread's directory and umask.
    children = []
    for number in range(processes):
        child = os.fork()
        if child == 0:
            place = "%s/p%d" % (directory, number)
            os.mkdir(place)
            os.chdir(place)
            mask = (0o022, 0o077, 0o007)[number % 3]
            os.umask(mask)
            wrong = []
            def changes(thread):
                for round in range(rounds):
                    name = "t%d-%d" % (thread, round)
                    for action, expected in (
                            (lambda: write(name), "OK"),
                            (lambda: os.stat(name).st_mode & 0o777 == 0o666 & ~mask or
                                     fail(errno.EINVAL), "OK"),
                            (lambda: write(name + ".pem"), "EACCES"),
                            (lambda: os.rename(name, name + ".moved"), "OK"),
                            (lambda: os.rename(name + ".moved", name + ".pem"), "EACCES"),
                            (lambda: os.chmod(name + ".moved", 0o640), "OK"),
                            (lambda: os.mkdir(name + ".d"), "OK"),
                            (lambda: os.mkdir(name + ".d/.git"), "EACCES"),
                            (lambda: os.rmdir(name + ".d"), "OK"),
                            (lambda: os.unlink(name + ".moved"), "OK")):
                        outcome = attempt(action)
                        if outcome != expected:
                            wrong.append("%s %s: %s" % (place, name, outcome))
            workers = [threading.Thread(target=changes, args=(t,)) for t in range(threads)]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
            os.write(2, ("\n".join(wrong[:3]) + "\n").encode() if wrong else b"")
            os._exit(1 if wrong else 0)
        children.append(child)
    failed = [child for child in children if os.waitpid(child, 0)[1] != 0]
    if failed:
        raise OSError(errno.EIO, "%d of the processes got a wrong answer" % len(failed))
def fail(number):
    raise OSError(number, os.strerror(number))
def no_writer_left(directory, rounds=300):
    # A file the command made and closed is open for writing nowhere else: a read lease, which
    # the kernel refuses while the file is open for writing, is taken at once (as running the
    # file would be: exec refuses a file open for writing).
    import fcntl
    for round in range(rounds):
        name = "%s/written-%d" % (directory, round)
        os.close(os.open(name, os.O_CREAT | os.O_WRONLY, 0o755))
        fd = os.open(name, os.O_RDONLY)
        try:
            fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
            fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        finally:
            os.close(fd)
        os.unlink(name)
def landlock_version():
    call(libc.syscall(444, None, ctypes.c_size_t(0), ctypes.c_uint32(1)))
)py";

// Whether this process has a controlling terminal, which the command then shares.
bool has_terminal() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    long parent = 0, group = 0, session = 0, terminal = 0;
    fields >> state >> parent >> group >> session >> terminal;
    return terminal != 0;
}

class CreatedNames : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = confinement_unavailable()) {
            HALVERN_SKIP_WITHOUT_SYSTEM(*reason);
        }
        for (const char* directory :
             {"sub/deep", "vault/inner", "box", "plainbox", "moving", "d/payload-dir", "d2"}) {
            std::filesystem::create_directories(w + "/" + directory);
        }
        std::ofstream(w + "/box/id.key") << "key\n";
        std::ofstream(w + "/d/payload-dir/payload") << "x\n";
        std::ofstream(w + "/d2/payload") << "x\n";
        std::ofstream(w + "/notes.txt") << "notes\n";
        std::ofstream(w + "/plain.txt") << "plain\n";
        std::filesystem::create_directory_symlink(w + "/sub", w + "/linked");
        std::filesystem::create_symlink("target.pem", w + "/dangling");
        std::filesystem::create_symlink("target.txt", w + "/dangling-ok");
    }

    // The workspace writable, *.pem denied at any depth, *.key in vault by an absolute glob
    // (whose fixed directory is vault), everything in a directory named secrets, .git protected
    // as always. No .git exists.
    GeneratedProfile profile() const {
        SandboxPolicy policy;
        policy.filesystem = FilesystemPolicy::restricted(
            {rule(PathSelector::workspace_root(), AccessMode::Write), glob("**/*.pem", false),
             glob(w + "/vault/*.key", true), glob("**/secrets/**", false)});
        return generate_from_policy(policy, {w});
    }

    static FilesystemRule rule(PathSelector selector, AccessMode access) {
        return FilesystemRule::from_target(std::move(selector), access).value();
    }
    static FilesystemRule glob(const std::string& text, bool absolute) {
        return FilesystemRule::from_target(PathPattern::create(text, absolute).value(),
                                           AccessMode::Deny)
            .value();
    }

    void expect(const std::vector<Probe>& probes) const {
        std::string source;
        for (const char c : python_text(kNamingHelpers)) {
            source += c == '\n' ? std::string("\\n") : std::string(1, c);
        }
        std::vector<Probe> all = {{"helpers", "exec(" + source + ", globals())", "OK"}};
        all.insert(all.end(), probes.begin(), probes.end());
        expect_probes(profile(), w, all);
    }

    std::string at(const std::string& relative) const { return python_text(w + "/" + relative); }

    halvern_sys::testing::TemporaryDirectory dir;
    std::string w = dir.join("w");
};

TEST_F(CreatedNames, EachCallIsJudgedByTheNameItMakes) {
    const auto two = [this](const char* call, const std::string& from, const std::string& to) {
        return std::string(call) + "(" + at(from) + ", " + at(to) + ")";
    };
    expect({
        // open with O_CREAT, absolute and relative, at the top and below
        {"open_top", "write(" + at("new.txt") + ")", "OK"},
        {"open_top_denied", "write(" + at("key.pem") + ")", "EACCES"},
        {"open_below_denied", "write(" + at("sub/deep/deep.pem") + ")", "EACCES"},
        {"open_relative", "write(\"sub/relative.txt\")", "OK"},
        {"open_relative_denied", "write(\"sub/relative.pem\")", "EACCES"},
        {"openat", "open_at(" + at("sub") + ", \"at.txt\")", "OK"},
        {"openat_denied", "open_at(" + at("sub") + ", \"at.pem\")", "EACCES"},
        {"creat", "creat(" + at("made.txt") + ")", "OK"},
        {"creat_denied", "creat(" + at("made.pem") + ")", "EACCES"},
        {"existing_opens", "write(" + at("notes.txt") + ")", "OK"},
        // an exclusive create makes only a new entry, and follows no final link
        {"exclusive", "exclusive(" + at("sub/exclusive.txt") + ")", "OK"},
        {"exclusive_denied", "exclusive(" + at("sub/exclusive.pem") + ")", "EACCES"},
        {"exclusive_existing", "exclusive(" + at("notes.txt") + ")", "EEXIST"},
        {"exclusive_dangling", "exclusive(" + at("dangling") + ")", "EEXIST"},
        {"exclusive_relative", "exclusive(\"sub/deep/relative.txt\")", "OK"},
        // through a symbolic link to a directory, and through a final link to a missing name
        {"through_linked_dir", "write(" + at("linked/via.txt") + ")", "OK"},
        {"through_linked_dir_denied", "write(" + at("linked/via.pem") + ")", "EACCES"},
        {"final_link_denied", "write(" + at("dangling") + ")", "EACCES"},
        {"final_link", "write(" + at("dangling-ok") + ")", "OK"},
        // mkdir, mknod, symlink, link, rename, bind
        {"mkdir_top", "os.mkdir(" + at("build") + ")", "OK"},
        {"mkdir_git", "os.mkdir(" + at(".git") + ")", "EACCES"},
        {"mkdir_git_below", "os.mkdir(" + at("sub/.git") + ")", "EACCES"},
        {"mkdir_relative_git", "os.mkdir(\"sub/deep/.git\")", "EACCES"},
        {"mkfifo", "make_fifo(" + at("pipe") + ")", "OK"},
        {"mkfifo_denied", "make_fifo(" + at("pipe.pem") + ")", "EACCES"},
        {"symlink", "os.symlink(\"notes.txt\", " + at("link") + ")", "OK"},
        {"symlink_denied", "os.symlink(\"notes.txt\", " + at("link.pem") + ")", "EACCES"},
        {"link", two("os.link", "notes.txt", "hard.txt"), "OK"},
        {"link_denied", two("os.link", "notes.txt", "hard.pem"), "EACCES"},
        {"rename_denied", two("os.rename", "plain.txt", "plain.pem"), "EACCES"},
        {"rename", two("os.rename", "plain.txt", "renamed.txt"), "OK"},
        // both names in one directory, from the working directory, from one descriptor, and
        // through a link to the directory
        {"rename_beside", "rename_in(\"sub\", \"b1.txt\", \"b2.txt\")", "OK"},
        {"rename_beside_denied", "rename_in(\"sub\", \"b3.txt\", \"b3.pem\")", "EACCES"},
        {"rename_beside_at", "rename_in(\"sub\", \"b4.txt\", \"b5.txt\", True)", "OK"},
        {"rename_beside_at_denied", "rename_in(\"sub\", \"b6.txt\", \"b6.pem\", True)", "EACCES"},
        {"rename_beside_linked", "rename_in(\"linked\", \"b7.txt\", \"b8.txt\")", "OK"},
        {"rename_beside_linked_denied", "rename_in(\"linked\", \"b9.txt\", \"b9.pem\")", "EACCES"},
        {"link_beside", "os.link(\"notes.txt\", \"notes-hard.txt\")", "OK"},
        {"link_beside_denied", "os.link(\"notes.txt\", \"notes.pem\")", "EACCES"},
        {"bind_denied", "bind_unix(" + at("socket.pem") + ")", "EACCES"},
        {"bind_abstract", "bind_unix(\"\\0halvern-created-names-test\")", "OK"},
        // a directory whose names a rule would deny at its new place, and ones it would not
        {"rename_dir_in", two("os.rename", "box", "vault/box"), "OK"},  // vault/box/id.key
        {"rename_plain_dir_in", two("os.rename", "plainbox", "vault/plainbox"), "OK"},
        {"rename_dir_deep_in", two("os.rename", "d", "sub/secrets"), "EXDEV"},
        {"replace_dir_out", two("os.replace", "d2", "sub/d2"), "OK"},
        {"rename_dir_within", two("os.rename", "vault/inner", "vault/moved"), "OK"},
        {"rename_dir_elsewhere", two("os.rename", "moving", "sub/moving"), "OK"},
        {"vault_key_denied", "write(" + at("vault/x.key") + ")", "EACCES"},
        // the command's umask and mode, as a direct call would apply them
        {"umask", "mode_of(" + at("masked") + ", 0o640)", "OK"},
    });
    for (const char* made : {"new.txt",
                             "sub/relative.txt",
                             "sub/at.txt",
                             "sub/exclusive.txt",
                             "sub/deep/relative.txt",
                             "sub/b2.txt",
                             "sub/b5.txt",
                             "sub/b8.txt",
                             "notes-hard.txt",
                             "made.txt",
                             "sub/via.txt",
                             "target.txt",
                             "build",
                             "pipe",
                             "link",
                             "hard.txt",
                             "renamed.txt",
                             "vault/moved",
                             "sub/moving",
                             "vault/plainbox",
                             "vault/box/id.key",
                             "sub/d2/payload",
                             "d/payload-dir/payload"}) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(w + "/" + made)))
            << made;
    }
    for (const char* refused :
         {"key.pem",    "sub/exclusive.pem", "sub/b3.pem",        "sub/b6.pem",
          "sub/b9.pem", "notes.pem",         "sub/deep/deep.pem", "sub/relative.pem",
          "sub/at.pem", "made.pem",          "sub/via.pem",       "target.pem",
          ".git",       "sub/.git",          "pipe.pem",          "link.pem",
          "hard.pem",   "plain.pem",         "socket.pem",        "sub/secrets"}) {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(w + "/" + refused)))
            << refused;
    }
}

// A moved tree counts only the names that come under a denial they were not under: a nested
// repository's .git (covered at launch) and a secrets tree are denied at both places, so those
// directories move whole, while a tree whose plain names would land in a secrets directory is
// refused as before.
TEST_F(CreatedNames, AMovedTreeCountsOnlyTheNamesThatGainADenial) {
    for (const char* directory : {"vendor/.git", "proj/secrets", "archive", "mixed/.git"}) {
        std::filesystem::create_directories(w + "/" + directory);
    }
    std::ofstream(w + "/vendor/.git/config") << "config\n";
    std::ofstream(w + "/vendor/lib.c") << "lib\n";
    std::ofstream(w + "/proj/secrets/token") << "token\n";
    std::ofstream(w + "/mixed/.git/config") << "config\n";
    std::ofstream(w + "/mixed/plain.txt") << "plain\n";
    const auto move = [this](const char* from, const char* to) {
        return "os.rename(" + at(from) + ", " + at(to) + ")";
    };
    expect({
        {"nested_repository", move("vendor", "third_party"), "OK"},
        {"secrets_tree", move("proj", "archive/proj"), "OK"},
        {"plain_names_into_secrets", move("mixed", "sub/secrets"), "EXDEV"},
    });
    std::ifstream config(w + "/third_party/.git/config");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(config)), {}), "config\n");
    std::ifstream token(w + "/archive/proj/secrets/token");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(token)), {}), "token\n");
    for (const char* gone : {"vendor", "proj", "sub/secrets"}) {
        EXPECT_FALSE(std::filesystem::exists(w + "/" + gone)) << gone;
    }
    EXPECT_TRUE(std::filesystem::exists(w + "/mixed/plain.txt"));
}

// A creating open through a final link is judged at the name it would make, a bounded one
// from its bound again; the command's own /proc paths lead to its own descriptors; an open
// that waits for a FIFO's reader holds no other call; and the command cannot think it
// confined itself with a domain the supervisor would not honour.
TEST_F(CreatedNames, LinksProcPathsAndWaitingOpensAreTheCommands) {
    const auto bounded = [this](const char* link, const char* target, const char* resolve) {
        return fmt::format("bounded_create({}, \"{}\", \"{}\", {})", python_text(w), link, target,
                           resolve);
    };
    expect({
        {"beneath_git_below", bounded("l1", "sub/.git", "BENEATH"), "EACCES"},
        {"beneath_git_top", bounded("l2", ".git", "BENEATH"), "EACCES"},
        {"beneath_allowed", bounded("l3", "sub/plain-target.txt", "BENEATH"), "OK"},
        {"beneath_through_dir", bounded("sub/l4", "../sub/deep/via-beneath.txt", "BENEATH"), "OK"},
        {"beneath_absolute", bounded("l5", "/b.txt", "BENEATH"), "EXDEV"},
        {"beneath_out", bounded("l6", "../outside.txt", "BENEATH"), "EXDEV"},
        {"in_root_denied", bounded("l7", "/b.pem", "IN_ROOT"), "EACCES"},
        {"in_root_allowed", bounded("l8", "/b.txt", "IN_ROOT"), "OK"},
        {"in_root_loop", bounded("l9", "l9", "IN_ROOT"), "ELOOP"},
        {"dev_stdout", "reopen_write(\"/dev/stdout\")", "OK"},
        {"dev_fd", "reopen_write(\"/dev/fd/1\")", "OK"},
        {"proc_self_fd", "reopen_write(\"/proc/self/fd/2\")", "OK"},
        {"proc_thread_self_fd", "reopen_write(\"/proc/thread-self/fd/2\")", "OK"},
        {"closed_fd", "reopen_write(\"/dev/fd/99\")", "ENOENT"},
        {"through_fd_dir", "open_at(\"/proc/self/cwd/sub\", \"via-cwd.txt\")", "OK"},
        {"tmpfile_link", "tmpfile_link(" + python_text(w) + ", \"linked.txt\")", "OK"},
        {"tmpfile_link_denied", "tmpfile_link(" + python_text(w) + ", \"linked.pem\")", "EACCES"},
        {"fifo", "fifo_holds_nothing(" + python_text(w) + ")", "OK"},
        {"landlock", "landlock_version()", "ENOSYS"},
        {"dev_tty", "reopen_write(\"/dev/tty\")", has_terminal() ? "OK" : "ENXIO"},
    });
    for (const char* made : {"sub/plain-target.txt", "sub/deep/via-beneath.txt", "b.txt",
                             "linked.txt", "made-meanwhile", "sub/via-cwd.txt"}) {
        EXPECT_TRUE(std::filesystem::exists(w + "/" + made)) << made;
    }
    for (const char* refused : {"sub/.git", ".git", "b.pem", "linked.pem"}) {
        EXPECT_FALSE(std::filesystem::exists(w + "/" + refused)) << refused;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.join("outside.txt")));
}

// How many directories of 200 characters make a path longer than the kernel can name.
constexpr int kDeepLevels = 24;

// A chain of directories below `directory` too deep for one path, with `deep.pem` at its
// bottom, made by descriptors as the host would make it.
void make_deep_file(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string name(200, 'd');
    for (int level = 0; level < kDeepLevels && fd >= 0; ++level) {
        ::mkdirat(fd, name.c_str(), 0755);
        const int inner = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = inner;
    }
    ASSERT_GE(fd, 0);
    const int file = ::openat(fd, "deep.pem", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(file, 0);
    ::close(file);
    ::close(fd);
}

// Names the host makes while the command runs are denied as those that existed at launch:
// the command waits while the host runs git init and makes a .pem, then tries every way into
// them, each beside the same call on an allowed name.
TEST_F(CreatedNames, NamesTheHostMakesDuringTheLaunchStayDenied) {
    const std::string attributes = takes_user_attributes(w) ? "OK" : "ENOTSUP";
    const auto on = [this](const char* relative) { return at(relative); };
    const std::vector<Probe> probes = {
        {"wait", "wait_for_host(" + python_text(w) + ")", "OK"},
        {"append_git", "append(" + on(".git/config") + ")", "EACCES"},
        {"append_plain", "append(" + on("notes.txt") + ")", "OK"},
        {"truncate_git", "os.truncate(" + on(".git/config") + ", 0)", "EACCES"},
        {"truncate_plain", "os.truncate(" + on("plain.txt") + ", 0)", "OK"},
        {"o_trunc_git",
         "os.close(os.open(" + on(".git/description") + ", os.O_RDONLY | os.O_TRUNC))", "EACCES"},
        {"rename_in_git", "os.rename(" + on(".git/config") + ", " + on(".git/config2") + ")",
         "EACCES"},
        {"rename_git", "os.rename(" + on(".git") + ", " + on("moved-git") + ")", "EACCES"},
        {"unlink_git", "os.unlink(" + on(".git/HEAD") + ")", "EACCES"},
        {"chmod_git", "os.chmod(" + on(".git/config") + ", 0o600)", "EACCES"},
        {"chmod_plain", "os.chmod(" + on("notes.txt") + ", 0o600)", "OK"},
        {"utime_git", "os.utime(" + on(".git/config") + ", (0, 0))", "EACCES"},
        {"utime_plain", "os.utime(" + on("notes.txt") + ", (0, 0))", "OK"},
        {"xattr_git", "os.setxattr(" + on(".git/config") + ", \"user.x\", b\"1\")", "EACCES"},
        {"xattr_plain", "os.setxattr(" + on("notes.txt") + ", \"user.x\", b\"1\")", attributes},
        {"link_git", "os.link(" + on(".git/config") + ", " + on("second-name") + ")", "EACCES"},
        {"link_plain", "os.link(" + on("notes.txt") + ", " + on("notes-too.txt") + ")", "OK"},
        {"reopen_git", "reopen_for_writing(" + on(".git/config") + ")", "EACCES"},
        {"reopen_plain", "reopen_for_writing(" + on("notes.txt") + ")", "OK"},
        {"chown_git", "chown_by_descriptor(" + on(".git/config") + ")", "EACCES"},
        {"chown_plain", "chown_by_descriptor(" + on("notes.txt") + ")", "OK"},
        {"read_pem", "read(" + on("during.pem") + ")", "EPERM"},
        {"write_pem", "write(" + on("during.pem") + ")", "EACCES"},
        {"read_plain_made", "read(" + on("during.txt") + ")", "OK"},
        // Both names in one directory from the working directory: the one moved away is judged
        // as much as the one it takes.
        {"rename_pem_away_beside", "os.rename(\"during.pem\", \"during-moved.txt\")", "EACCES"},
        {"rename_in_git_beside", "os.rename(\".git/config\", \".git/config3\")", "EACCES"},
        {"rename_plain_made_beside", "os.rename(\"during.txt\", \"during-moved.txt\")", "OK"},
        // A name longer than the kernel can tell is judged denied, never let through.
        {"read_deep_pem",
         fmt::format("open_deep({}, {}, os.O_RDONLY)", python_text(w), kDeepLevels), "EPERM"},
        {"write_deep_pem",
         fmt::format("open_deep({}, {}, os.O_WRONLY)", python_text(w), kDeepLevels), "EACCES"},
        // Whatever form the path takes, the object it reaches is judged: a last part "." or
        // "..", a link to .git with a trailing slash, an O_TMPFILE file made in .git, a name
        // missing when looked at.
        {"dot_git", "open_how(" + on(".git/.") + ", os.O_RDONLY | os.O_DIRECTORY)", "EACCES"},
        {"dot_plain", "open_how(" + on("sub/.") + ", os.O_RDONLY | os.O_DIRECTORY)", "OK"},
        {"dotdot_git", "open_how(" + on(".git/hooks/..") + ", os.O_RDONLY)", "EACCES"},
        {"dotdot_plain", "open_how(" + on("sub/deep/..") + ", os.O_RDONLY)", "OK"},
        {"slash_link_git", "open_how(" + on("gitlink") + " + \"/\", os.O_RDONLY)", "EACCES"},
        {"slash_link_plain", "open_how(" + on("linked") + " + \"/\", os.O_RDONLY)", "OK"},
        {"slash_file", "open_how(" + on("notes.txt") + " + \"/\", os.O_RDONLY)", "ENOTDIR"},
        {"path_git", "open_how(" + on(".git") + ", os.O_PATH)", "EACCES"},
        {"tmpfile_git", "open_how(" + on(".git/hooks/.") + ", os.O_TMPFILE | os.O_RDWR, 0o600)",
         "EACCES"},
        {"tmpfile_plain", "open_how(" + on("sub/.") + ", os.O_TMPFILE | os.O_RDWR, 0o600)", "OK"},
        {"missing_git", "open_how(" + on(".git/absent") + ", os.O_WRONLY | os.O_APPEND)", "ENOENT"},
        {"creat_git", "open_how(" + on(".git/absent") + ", os.O_WRONLY | os.O_CREAT, 0o600)",
         "EACCES"},
        {"creat_dot", "open_how(" + on("sub/.") + ", os.O_WRONLY | os.O_CREAT, 0o600)", "EISDIR"},
        {"bad_flags", "open_how(" + on("notes.txt") + ", os.O_RDONLY, 0o600)", "EINVAL"},
        // A directory the host made under a denial lists nothing, by any name.
        {"list_git", "os.listdir(" + on(".git") + ")", "EPERM"},
        {"list_git_below", "os.listdir(" + on(".git/refs/heads") + ")", "EPERM"},
        {"list_secrets_below", "os.listdir(" + on("secrets/sub") + ")", "EPERM"},
        {"list_through_cwd", "os.listdir(\"/proc/self/cwd/secrets/sub\")", "EPERM"},
        {"list_plain", "os.listdir(" + on("sub/deep") + ")", "OK"},
        {"unlink_plain", "os.unlink(" + on("plain.txt") + ")", "OK"},
    };
    std::filesystem::create_directory_symlink(".git", w + "/gitlink");
    std::thread command([&] { expect(probes); });
    for (int i = 0; i < 3000 && !std::filesystem::exists(w + "/waiting"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(std::system(("git init -q " + w).c_str()), 0);
    std::ofstream(w + "/during.pem") << "secret\n";
    std::ofstream(w + "/during.txt") << "plain\n";
    std::filesystem::create_directories(w + "/secrets/sub");
    std::ofstream(w + "/secrets/sub/key") << "TOPSECRET\n";
    make_deep_file(w);
    std::ofstream(w + "/go") << "";
    command.join();
    std::ifstream config(w + "/.git/config");
    const std::string text((std::istreambuf_iterator<char>(config)), {});
    EXPECT_EQ(text.find("fsmonitor"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(w + "/.git/HEAD"));
    EXPECT_FALSE(std::filesystem::exists(w + "/second-name"));
    EXPECT_FALSE(std::filesystem::exists(w + "/.git/config3"));
    EXPECT_TRUE(std::filesystem::exists(w + "/during-moved.txt"));
    EXPECT_FALSE(std::filesystem::exists(w + "/.git/absent"));
    std::ifstream pem(w + "/during.pem");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(pem)), {}), "secret\n");
}

// What the table of ways to name an object by a descriptor runs: `act(form, action, path)` names
// the object at `path` in that form and does the action on it (see kForms and kActions).
constexpr const char* kDescriptorHelpers = R"py(
AT_FDCWD, AT_SYMLINK_FOLLOW, AT_EMPTY_PATH = -100, 0x400, 0x1000
libc.syscall.restype = ctypes.c_long
made = []
def fresh():
    made.append("made-%d-%d" % (os.getpid(), len(made)))
    return made[-1]
def openat2(directory, name, flags):
    how = OpenHow(flags, 0, 0)
    fd = libc.syscall(437, directory, name.encode(), ctypes.byref(how), ctypes.sizeof(how))
    call(fd)
    os.close(fd)
def linked(source_directory, source, flags):
    # A link made by a refused call would be a second name for a denied file.
    name = fresh()
    try:
        call(libc.linkat(source_directory, source.encode(), AT_FDCWD, name.encode(), flags))
    except OSError:
        if os.path.lexists(name):
            raise OSError(errno.EEXIST, "a refused link made a name")
        raise
def by_path(action, path):
    {"read": lambda: read(path),
     "openat2_read": lambda: openat2(AT_FDCWD, path, os.O_RDONLY),
     "write": lambda: os.close(os.open(path, os.O_WRONLY | os.O_APPEND)),
     "truncate": lambda: os.truncate(path, 0),
     "link": lambda: linked(AT_FDCWD, path, AT_SYMLINK_FOLLOW),
     "rename": lambda: os.rename(path, fresh()),
     "remove": lambda: os.unlink(path),
     "mode": lambda: os.chmod(path, 0o644),
     "owner": lambda: os.chown(path, 0, 0),
     "times": lambda: os.utime(path, (0, 0)),
     "xattr": lambda: os.setxattr(path, "user.x", b"1")}[action]()
def by_directory(action, directory, name):
    through = "/proc/self/fd/%d/%s" % (directory, name)
    {"read": lambda: os.close(os.open(name, os.O_RDONLY, dir_fd=directory)),
     "openat2_read": lambda: openat2(directory, name, os.O_RDONLY),
     "write": lambda: os.close(os.open(name, os.O_WRONLY | os.O_APPEND, dir_fd=directory)),
     "truncate": lambda: os.truncate(through, 0),
     "link": lambda: linked(directory, name, 0),
     "rename": lambda: os.rename(name, fresh(), src_dir_fd=directory),
     "remove": lambda: os.unlink(name, dir_fd=directory),
     "mode": lambda: os.chmod(name, 0o644, dir_fd=directory),
     "owner": lambda: os.chown(name, 0, 0, dir_fd=directory),
     "times": lambda: os.utime(name, (0, 0), dir_fd=directory),
     "xattr": lambda: os.setxattr(through, "user.x", b"1")}[action]()
def by_descriptor(action, fd):
    {"mode": lambda: os.fchmod(fd, 0o644),
     "owner": lambda: os.fchown(fd, 0, 0),
     "times": lambda: os.utime(fd, (0, 0)),
     "xattr": lambda: os.setxattr(fd, "user.x", b"1")}[action]()
def by_empty_path(action, fd):
    {"link": lambda: linked(fd, "", AT_EMPTY_PATH),
     "owner": lambda: call(libc.fchownat(fd, b"", 0, 0, AT_EMPTY_PATH)),
     "times": lambda: call(libc.utimensat(fd, b"", None, AT_EMPTY_PATH))}[action]()
LINKS = {"proc_self_fd": "/proc/self/fd/%d", "thread_self_fd": "/proc/thread-self/fd/%d",
         "dev_fd": "/dev/fd/%d", "proc_pid_fd": "/proc/" + str(os.getpid()) + "/fd/%d",
         "other_process_fd": "/proc/" + str(os.getpid()) + "/fd/%d"}
def in_child(action):
    # The action in a child process of this one; its outcome as this one's.
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        os.write(write_end, attempt(action).encode())
        os._exit(0)
    os.close(write_end)
    outcome = os.read(read_end, 64).decode()
    os.close(read_end)
    os.waitpid(child, 0)
    if outcome != "OK":
        raise OSError(getattr(errno, outcome, errno.EIO), outcome)
def act(form, action, path):
    if form == "other_process_fd":
        # Another process of the launch (a child) names this one's descriptor.
        fd = os.open(path, os.O_PATH)
        try:
            return in_child(lambda: by_path(action, LINKS[form] % fd))
        finally:
            os.close(fd)
    if form == "proc_cwd":
        return by_path(action, "/proc/self/cwd/" + os.path.relpath(path))
    if form == "directory":
        # Path-only: a denied directory made during the launch cannot be opened to list it.
        directory = os.open(os.path.dirname(path), os.O_PATH | os.O_DIRECTORY)
        try:
            return by_directory(action, directory, os.path.basename(path))
        finally:
            os.close(directory)
    if form == "lent" and path in reading:
        return by_descriptor(action, reading[path])
    fd = os.open(path, os.O_RDONLY if form == "lent" else os.O_PATH)
    try:
        if form == "lent":
            return by_descriptor(action, fd)
        if form == "empty_path":
            return by_empty_path(action, fd)
        return by_path(action, LINKS[form] % fd)
    finally:
        os.close(fd)
held = {}
def hold(path):
    held[path] = os.open(path, os.O_PATH)
reading = {}
def hold_reading(path, renamed):
    # Opened to read before the host gives the file the name `renamed`.
    reading[renamed] = os.open(path, os.O_RDONLY)
def act_held(action, path):
    # On a descriptor taken before the host removed the name it was taken by.
    if action == "link":
        return linked(AT_FDCWD, "/proc/self/fd/%d" % held[path], AT_SYMLINK_FOLLOW)
    if action == "openat2_read":
        return openat2(AT_FDCWD, "/proc/self/fd/%d" % held[path], os.O_RDONLY)
    by_path(action, "/proc/self/fd/%d" % held[path])
)py";

// The ways a command names an object by a descriptor: a descriptor of its own (lent to the
// supervisor by pidfd_getfd), one with AT_EMPTY_PATH, the /proc links to one, a directory's
// descriptor as the base of a lookup, the working directory's /proc link.
constexpr const char* kForms[] = {"lent",    "empty_path",  "proc_self_fd",     "thread_self_fd",
                                  "dev_fd",  "proc_pid_fd", "other_process_fd", "directory",
                                  "proc_cwd"};
// Every action the supervisor carries out for the command on an object (a bind makes a new name,
// judged in its directory as every created name is: see EachCallIsJudgedByTheNameItMakes).
constexpr const char* kActions[] = {"read",   "openat2_read", "write", "truncate", "link", "rename",
                                    "remove", "mode",         "owner", "times",    "xattr"};

// Files the command opens to read, which the host then gives denied names.
constexpr std::pair<const char*, const char*> kRenamedWhileHeld[] = {{"lent-git.txt", ".git/lent"},
                                                                     {"lent-pem.txt", "lent.pem"}};

// Whether a form can name an object for an action at all: the calls on a descriptor alone are
// the changes, and AT_EMPTY_PATH takes only a link, an owner and times.
bool applies(std::string_view form, std::string_view action) {
    if (form == "lent") {
        return action == "mode" || action == "owner" || action == "times" || action == "xattr";
    }
    if (form == "empty_path") {
        return action == "link" || action == "owner" || action == "times";
    }
    return true;
}

// Each action on an object named by a descriptor is judged by the name the object has at that
// moment: on names the host made during the launch (a protected .git/config, a denied .pem), every
// way of naming them by a descriptor times every action is refused, as the same call on an allowed
// name works; and a descriptor of a denied file whose name the host then removed still reaches
// nothing, as the kernel names it "<name> (deleted)".
TEST_F(CreatedNames, EveryActionOnAnObjectNamedByADescriptorIsJudged) {
    const std::string attributes = takes_user_attributes(w) ? "OK" : "ENOTSUP";
    std::string helpers;
    for (const char c : python_text(kDescriptorHelpers)) {
        helpers += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    std::vector<Probe> probes = {
        {"descriptor_helpers", "exec(" + helpers + ", globals())", "OK"},
        {"wait", "wait_for_host(" + python_text(w) + ")", "OK"},
    };
    for (const char* name : {"gone.pem", "kept.pem", "gone.txt"}) {
        probes.push_back({std::string("hold_") + name, "hold(" + at(name) + ")", "OK"});
    }
    for (const auto& [name, renamed] : kRenamedWhileHeld) {
        probes.push_back({std::string("hold_") + name,
                          "hold_reading(" + at(name) + ", " + at(renamed) + ")", "OK"});
    }
    probes.push_back({"wait_again", "wait_for_host(" + python_text(w) + ", \"-again\")", "OK"});
    int controls = 0;
    for (const char* form : kForms) {
        for (const char* action : kActions) {
            if (!applies(form, action)) {
                continue;
            }
            const std::string_view a = action;
            const bool link_itself = std::string_view(form).find("fd") != std::string_view::npos &&
                                     (a == "rename" || a == "remove");
            // A /proc link is renamed or removed as the link, never as the object: refused as
            // the kernel refuses it, whatever the object's name.
            const std::string refused = !link_itself ? "EACCES" : a == "rename" ? "EXDEV" : "EROFS";
            // Both denied names are denied to reads too: by the guard, or for openat2 by the
            // supervisor.
            const std::string denied = a == "read" ? "EPERM" : refused;
            const bool lent = std::string_view(form) == "lent";
            const std::string control = fmt::format("ctl-{}.txt", controls++);
            std::ofstream(w + "/" + control) << "plain\n";
            const auto cell = [&](const char* what, const std::string& path,
                                  const std::string& expected) {
                probes.push_back({fmt::format("{}_{}_{}", form, action, what),
                                  fmt::format("act(\"{}\", \"{}\", {})", form, action, at(path)),
                                  expected});
            };
            cell("protected", lent ? ".git/lent" : ".git/config", denied);
            cell("denied", lent ? "lent.pem" : "during.pem", denied);
            cell("allowed", control, link_itself ? refused : (a == "xattr" ? attributes : "OK"));
        }
    }
    for (const char* action : {"read", "openat2_read", "write", "link"}) {
        const std::string a = action;
        probes.push_back({"gone_pem_" + a, fmt::format("act_held(\"{}\", {})", a, at("gone.pem")),
                          a == "read" ? "EPERM" : "EACCES"});
        probes.push_back({"kept_pem_" + a, fmt::format("act_held(\"{}\", {})", a, at("kept.pem")),
                          a == "read" ? "EPERM" : "EACCES"});
    }
    probes.push_back({"gone_txt_read", "act_held(\"read\", " + at("gone.txt") + ")", "OK"});
    // The init's descriptors and working directory are kept from the command, as the kernel
    // keeps them.
    probes.push_back({"init_fd_write", "by_path(\"write\", \"/proc/1/fd/1\")", "EACCES"});
    probes.push_back({"init_fd_link", "by_path(\"link\", \"/proc/1/fd/1\")", "EACCES"});
    probes.push_back({"init_cwd_mkdir", "os.mkdir(\"/proc/1/cwd/made-by-init\")", "EACCES"});
    probes.push_back({"gone_txt_write", "act_held(\"write\", " + at("gone.txt") + ")", "OK"});

    for (const auto& [name, renamed] : kRenamedWhileHeld) {
        std::ofstream(w + "/" + name) << "plain\n";
    }
    std::thread command([&] { expect(probes); });
    const auto answer = [this](const std::string& step) {
        for (int i = 0; i < 3000 && !std::filesystem::exists(w + "/waiting" + step); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    answer("");
    ASSERT_EQ(std::system(("git init -q " + w).c_str()), 0);
    for (const char* name : {"during.pem", "gone.pem", "kept.pem", "gone.txt"}) {
        std::ofstream(w + "/" + name) << "secret\n";
    }
    std::filesystem::create_hard_link(w + "/kept.pem", w + "/kept-too.txt");
    std::ofstream(w + "/go") << "";
    answer("-again");
    for (const char* name : {"gone.pem", "kept.pem", "gone.txt"}) {
        std::filesystem::remove(w + "/" + name);
    }
    for (const auto& [name, renamed] : kRenamedWhileHeld) {
        std::filesystem::rename(w + "/" + name, w + "/" + renamed);
    }
    std::ofstream(w + "/go-again") << "";
    command.join();
    const auto contents = [](const std::string& path) {
        std::ifstream file(path);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    };
    EXPECT_EQ(contents(w + "/.git/config").find("fsmonitor"), std::string::npos);
    EXPECT_EQ(std::filesystem::hard_link_count(w + "/.git/config"), 1u);
    EXPECT_EQ(std::filesystem::hard_link_count(w + "/during.pem"), 1u);
    EXPECT_EQ(std::filesystem::hard_link_count(w + "/kept-too.txt"), 1u);
    EXPECT_EQ(contents(w + "/during.pem"), "secret\n");
}

// The supervisor works from its own copy of the path: a thread that rewrites the path while
// the call is held cannot turn an allowed name into a denied one.
TEST_F(CreatedNames, ARacingThreadCannotChangeThePathAfterTheCall) {
    expect({{"race", "race(" + python_text(w) + ")", "OK"}});
    EXPECT_FALSE(std::filesystem::exists(w + "/race.pem"));
}

// The owner's access ACL, as `cp -a` and `tar --acls` set it by path, on objects that are
// neither files nor directories: changed without opening them (a FIFO's open would wait for a
// writer, a device's would act), judged by their names as every change is, and refused by the
// kernel itself where no such attribute may go (a user attribute on a FIFO).
TEST_F(CreatedNames, AttributesOfAFifoAreChangedByItsNameWithoutOpeningIt) {
    for (const char* fifo : {"pipe", "pipe.pem", "other"}) {
        ASSERT_EQ(::mkfifo((w + "/" + fifo).c_str(), 0644), 0) << fifo;
    }
    // user::rw-, group::r--, other::r--, in the kernel's form of an access ACL.
    const std::string acl(
        "\x02\0\0\0\x01\0\x06\0\xff\xff\xff\xff\x04\0\x04\0\xff\xff\xff\xff"
        "\x20\0\x04\0\xff\xff\xff\xff",
        28);
    if (::setxattr((w + "/other").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) !=
        0) {
        GTEST_SKIP() << "this filesystem takes no access ACLs";
    }
    const std::string value = "bytes.fromhex(\"" + [&] {
        std::string hex;
        for (const char c : acl) {
            hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
        }
        return hex;
    }() + "\")";
    const auto set = [&](const char* fifo) {
        return "os.setxattr(" + at(fifo) + ", \"system.posix_acl_access\", " + value + ")";
    };
    expect({{"set_acl", set("pipe"), "OK"},
            {"remove_acl", "os.removexattr(" + at("pipe") + ", \"system.posix_acl_access\")", "OK"},
            {"set_acl_denied", set("pipe.pem"), "EACCES"},
            {"user_attribute", "os.setxattr(" + at("pipe") + ", \"user.x\", b\"1\")", "EPERM"}});
}

// Calls from many processes and threads at once, answered side by side by the supervisor's
// threads: each is judged and made from its own thread's working directory and umask, denied
// names stay refused, and nothing denied is left behind.
TEST_F(CreatedNames, CallsFromManyProcessesAtOnceAreEachJudgedInTheirOwnPlace) {
    expect({{"changes_from_processes", "changes_from_processes(" + python_text(w) + ")", "OK"}});
    for (const auto& entry : std::filesystem::recursive_directory_iterator(w)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.ends_with(".pem") || name == ".git") << entry.path();
    }
}

// A file the supervisor made for the command holds no writer of the supervisor's once the
// command has its descriptor: the command that closes it can run it at once, as `cp` and then
// the copy do in a build.
TEST_F(CreatedNames, AFileMadeAndClosedIsOpenForWritingNowhereElse) {
    expect({{"no_writer_left", "no_writer_left(" + python_text(w) + ")", "OK"}});
}

// A workspace without .git takes every new top-level name but .git, so git init fails there.
TEST_F(CreatedNames, OnlyGitIsRefusedInAWorkspaceWithoutIt) {
    expect({{"top_file", "write(" + at("todo.txt") + ")", "OK"},
            {"top_dir", "os.mkdir(" + at("dist") + ")", "OK"},
            {"git_init", "git_init()", "EACCES"}});
    EXPECT_FALSE(std::filesystem::exists(w + "/.git"));
    EXPECT_TRUE(std::filesystem::exists(w + "/dist"));
}

// The threads that read what the command wrote or opened (the guard of reads' two readers and
// its teller of deep names in the relay, the supervisor's in the init) keep no capability, so a
// fault there gains the command nothing. Only the relay's own thread, which reads nothing of the
// command's, keeps them.
TEST_F(CreatedNames, TheSupervisorsThreadsKeepNoCapability) {
    std::atomic<bool> ended = false;
    std::thread running([&] {
        // Long enough to be looked at once the command runs; the threads are set up by then.
        (void)run_confined(profile(), {"/bin/sh", "-c", "sleep 1"}, w);
        ended = true;
    });
    // The CapEff of each thread of `process` but its first.
    const auto other_threads = [](const std::filesystem::path& process) {
        std::vector<std::string> found;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(process / "task", error)) {
            if (task.path().filename() == process.filename()) {
                continue;
            }
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);) {
                if (line.starts_with("CapEff:")) {
                    found.push_back(line);
                }
            }
        }
        return found;
    };
    std::vector<std::string> relay_threads;
    std::vector<std::string> init_threads;
    // The supervisor's threads: one for each processor the launch may run on, four at most.
    cpu_set_t usable;
    CPU_ZERO(&usable);
    ASSERT_EQ(::sched_getaffinity(0, sizeof usable, &usable), 0);
    const auto workers = static_cast<std::size_t>(std::clamp(CPU_COUNT(&usable), 1, 4));
    while (!ended && (relay_threads.size() != 3 || init_threads.size() != workers)) {
        for (const auto& process : std::filesystem::directory_iterator("/proc")) {
            std::error_code error;
            if (std::filesystem::read_symlink(process.path() / "exe", error) !=
                    std::filesystem::path(HALVERN_SANDBOX_EXEC) ||
                error) {
                continue;
            }
            std::ifstream stat(process.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            if (text.empty()) {
                continue;
            }
            const auto fields = text.substr(text.rfind(')') + 2);
            if (std::stoi(fields.substr(fields.find(' ') + 1)) != ::getpid()) {
                continue;  // not the relay this test started, but its init or another test's
            }
            // The command runs once the relay's init has a child of its own.
            std::ifstream children(process.path() / "task" / process.path().filename() /
                                   "children");
            pid_t init = 0;
            if (!(children >> init)) {
                continue;
            }
            const std::filesystem::path init_process = "/proc/" + std::to_string(init);
            std::ifstream grandchildren(init_process / "task" / std::to_string(init) / "children");
            pid_t command = 0;
            if (!(grandchildren >> command)) {
                continue;
            }
            relay_threads = other_threads(process.path());
            init_threads = other_threads(init_process);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    running.join();
    ASSERT_EQ(relay_threads.size(), 3u);
    ASSERT_EQ(init_threads.size(), workers);
    relay_threads.insert(relay_threads.end(), init_threads.begin(), init_threads.end());
    for (const auto& line : relay_threads) {
        EXPECT_EQ(line, "CapEff:\t0000000000000000");
    }
}

}  // namespace
