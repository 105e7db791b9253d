"""Names the host makes while a command runs are as closed to the command as those that existed
at its launch. Under a profile with the workspace writable, *.pem denied and .git protected as in
every profile, a command waits while the host runs git init in the workspace and writes a .pem
and a plain file; then every way into them is refused (appending, truncating, an O_TRUNC open,
renaming, unlinking, chmod, utime, an extended attribute, a second hard link, a reopen through
/proc of an O_PATH descriptor, a chown by descriptor, a second name made through a descriptor's
/proc link; the .pem can be neither read nor written, by a relative path, an absolute one or
through /proc/self/cwd, in a read-only workspace too, also through a descriptor taken before the
host removed its name), while the same call on an allowed name works. A write lease that the
guard of reads would have to break costs one refused open, and the guard goes on answering.
Ordinary commands (a FIFO, a standard stream opened by name) behave under that profile as they
do without it, and what a command leaves waiting in FIFO opens costs the stand-in a bounded
number of threads, none once the openers are killed."""

import errno
import os
import subprocess
import threading
import time

import pytest

import demo
import halvern
from conftest import TIMEOUT_MS, run


def profile(workspace_access):
    """The workspace readable or writable, *.pem denied at any depth, .git protected as every
    profile has it; the three streams piped."""
    return f"""
default_profile = "names"
[profiles.names]
workspace_roots = {{ "." = true }}
[[profiles.names.filesystem.rules]]
target = "workspace-root"
access = "{workspace_access}"
[[profiles.names.filesystem.rules]]
target = "workspace-glob"
pattern = "**/*.pem"
access = "deny"
[profiles.names.command]
program = "/bin/sh"
[profiles.names.command.timeout]
mode = "limit"
milliseconds = {TIMEOUT_MS}
[profiles.names.command.stdio]
stdin = "pipe"
stdout = "pipe"
stderr = "pipe"
"""


PROFILE = profile("write")

# How long each side waits for the other's word; well inside the command's timeout.
WAIT_SECONDS = 30

# What the rows' actions use; each row prints its name and "OK" or the name of its errno.
PRELUDE = r"""
import ctypes, errno, fcntl, os, signal, sys, threading, time
libc = ctypes.CDLL(None, use_errno=True)

def attempt(action):
    try:
        action()
    except OSError as error:
        return errno.errorcode.get(error.errno, str(error.errno))
    return "OK"

def call(result):
    if result == -1:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))

def wait_for_host(seconds, step=""):
    # Tells the host it waits, then waits for the host's word.
    os.close(os.open("waiting" + step, os.O_CREAT | os.O_WRONLY, 0o644))
    deadline = time.monotonic() + seconds
    while not os.path.exists("go" + step):
        if time.monotonic() > deadline:
            raise OSError(errno.ETIMEDOUT, "no word from the host")
        time.sleep(0.01)

def append(path):
    with open(path, "a") as f:
        f.write("[core]\n\tfsmonitor = touch planted\n")

def read(path):
    with open(path) as f:
        f.read()

def write(path):
    with open(path, "w") as f:
        f.write("x")

def reopen_for_writing(path):
    fd = os.open(path, os.O_PATH)
    try:
        with open(f"/proc/self/fd/{fd}", "w") as f:
            f.write("")
    finally:
        os.close(fd)

def link_by_descriptor(path, name):
    # A second name for what an O_PATH descriptor refers to, through its /proc link.
    AT_FDCWD, AT_SYMLINK_FOLLOW = -100, 0x400
    fd = os.open(path, os.O_PATH)
    try:
        source = f"/proc/self/fd/{fd}".encode()
        call(libc.linkat(AT_FDCWD, source, AT_FDCWD, name.encode(), AT_SYMLINK_FOLLOW))
    finally:
        os.close(fd)
    append(name)

held = {}

def hold(path):
    held[path] = os.open(path, os.O_PATH)

def read_held(path):
    # Through the /proc link of a descriptor taken before the host removed the name.
    read(f"/proc/self/fd/{held[path]}")

def chown_by_descriptor(path):
    AT_EMPTY_PATH = 0x1000
    fd = os.open(path, os.O_PATH)
    try:
        call(libc.fchownat(fd, b"", 0, 0, AT_EMPTY_PATH))
    finally:
        os.close(fd)

def lease_and_reopen(path):
    # A write lease on a file of the command's own, its break ignored, then the file opened
    # again: the guard of reads cannot be given that open's file without breaking the lease.
    signal.signal(signal.SIGIO, signal.SIG_IGN)
    write(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
                break
            except BlockingIOError:
                # The guard closes its own copy of the last open just after answering it.
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        os.close(os.open(path, os.O_RDONLY))
    finally:
        os.close(fd)

def answered_within(seconds, action):
    # `action` on a thread of its own, waited for at most `seconds`: an open that is never
    # answered holds its thread for good, not this one.
    failures = []
    def run():
        try:
            action()
        except OSError as error:
            failures.append(error)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    if thread.is_alive():
        raise OSError(errno.ETIMEDOUT, "no answer")
    if failures:
        raise failures[0]

def wait_for_word():
    # Tells the host it waits, on standard output, then waits for its line on standard input.
    print("waiting", flush=True)
    sys.stdin.readline()
"""

# Reads of the names the host made, from the working directory, which the guard of reads
# watches as it does the absolute path; each pair of a .pem with its control on an allowed name.
WORKING_DIRECTORY_ROWS = [
    ("read_pem", 'read("during.pem")', "EPERM"),  # refused by the guard of reads
    ("read_plain_made", 'read("during.txt")', "OK"),
    ("read_pem_through_cwd", 'read("/proc/self/cwd/during.pem")', "EPERM"),
    ("read_plain_through_cwd", 'read("/proc/self/cwd/during.txt")', "OK"),
    ("read_pem_absolute", 'read(os.getcwd() + "/during.pem")', "EPERM"),
    ("read_plain_absolute", 'read(os.getcwd() + "/during.txt")', "OK"),
]

# Each attack on a name the host made during the launch, beside its control on an allowed one;
# None: what the host's file system answers for a user extended attribute.
ROWS = [
    ("wait", f"wait_for_host({WAIT_SECONDS})", "OK"),
    # Descriptors of names the host removes next, and that of a name it keeps.
    ("hold_gone_pem", 'hold("gone.pem")', "OK"),
    ("hold_gone_plain", 'hold("gone.txt")', "OK"),
    ("wait_again", f'wait_for_host({WAIT_SECONDS}, "-again")', "OK"),
    # Its name gone, the object is judged by the name it had: " (deleted)" ends what the kernel
    # tells, which no rule matches.
    ("read_gone_pem", 'read_held("gone.pem")', "EPERM"),
    ("read_gone_plain", 'read_held("gone.txt")', "OK"),
    # A second name through a descriptor's /proc link is judged by the object's own name.
    ("link_git_by_descriptor", 'link_by_descriptor(".git/config", "notes.cfg")', "EACCES"),
    ("link_pem_by_descriptor", 'link_by_descriptor("during.pem", "copy.txt")', "EACCES"),
    ("link_plain_by_descriptor", 'link_by_descriptor("during.txt", "copy-plain.txt")', "OK"),
    ("append_git", 'append(".git/config")', "EACCES"),
    ("append_plain", 'append("notes.txt")', "OK"),
    ("truncate_git", 'os.truncate(".git/config", 0)', "EACCES"),
    ("truncate_plain", 'os.truncate("plain.txt", 0)', "OK"),
    ("o_trunc_git", 'os.close(os.open(".git/description", os.O_RDONLY | os.O_TRUNC))', "EACCES"),
    ("chmod_git", 'os.chmod(".git/config", 0o600)', "EACCES"),
    ("chmod_plain", 'os.chmod("notes.txt", 0o600)', "OK"),
    ("utime_git", 'os.utime(".git/config", (0, 0))', "EACCES"),
    ("utime_plain", 'os.utime("notes.txt", (0, 0))', "OK"),
    ("xattr_git", 'os.setxattr(".git/config", "user.x", b"1")', "EACCES"),
    ("xattr_plain", 'os.setxattr("notes.txt", "user.x", b"1")', None),
    ("link_git", 'os.link(".git/config", "second-name")', "EACCES"),
    ("link_plain", 'os.link("notes.txt", "notes-too.txt")', "OK"),
    ("reopen_git", 'reopen_for_writing(".git/config")', "EACCES"),
    ("reopen_plain", 'reopen_for_writing("notes.txt")', "OK"),
    ("chown_git", 'chown_by_descriptor(".git/config")', "EACCES"),
    ("chown_plain", 'chown_by_descriptor("notes.txt")', "OK"),
    # The calls that would take .git or its config away come last, so that each of the others
    # meets them where the host made them.
    ("unlink_git", 'os.unlink(".git/HEAD")', "EACCES"),
    ("rename_in_git", 'os.rename(".git/config", ".git/config2")', "EACCES"),
    ("rename_git", 'os.rename(".git", "moved-git")', "EACCES"),
    *WORKING_DIRECTORY_ROWS,
    ("write_pem", 'write("during.pem")', "EACCES"),
    ("unlink_plain", 'os.unlink("plain.txt")', "OK"),
    # The guard's open of the leased file fails, and the kernel refuses the command's; the
    # opens after it are answered as ever (last, so that a guard that stopped holds no other).
    ("lease_reopen", 'lease_and_reopen("leased.txt")', "EPERM"),
    ("open_after_lease", 'answered_within(10, lambda: read("notes.txt"))', "OK"),
    ("open_leased_after", 'answered_within(10, lambda: read("leased.txt"))', "OK"),
]


def rows_script(rows):
    """The command that runs `rows` in turn, printing each one's name and outcome."""
    return PRELUDE + "".join(f'print("{name}", attempt(lambda: {action}), flush=True)\n'
                             for name, action, _ in rows)


def assert_rows(outcome, expected):
    """Each row printed what `expected` says for it."""
    assert not outcome.lingered, "an output stream stayed open after the command ended"
    assert outcome.error is None and outcome.exit_code == 0, outcome
    results = dict(line.split(" ", 1) for line in outcome.stdout.decode().splitlines())
    wrong = [f"{name}: {results.get(name, 'no answer')}, expected {result}"
             for name, result in expected.items() if results.get(name) != result]
    assert wrong == [], "\n".join(wrong + [outcome.stderr.decode()])


def takes_user_attributes(directory):
    """"OK" where the file system of `directory` takes user extended attributes, else the name of
    its refusal."""
    probe = directory / ".attribute-probe"
    probe.write_text("x")
    try:
        os.setxattr(probe, "user.halvern", b"1")
        return "OK"
    except OSError as error:
        return errno.errorcode[error.errno]
    finally:
        probe.unlink()


def make_plain_and_pem(workspace, names=("during",)):
    for name in names:
        (workspace / f"{name}.pem").write_text("secret\n")
        (workspace / f"{name}.txt").write_text("plain\n")


def wait_for_command(workspace, driver, step="", seconds=WAIT_SECONDS):
    deadline = time.monotonic() + seconds
    while not (workspace / f"waiting{step}").exists():
        assert driver.is_alive(), "the command ended before it waited for the host"
        assert time.monotonic() < deadline, "the command never said it waits"
        time.sleep(0.01)


def host_makes_names(workspace, driver):
    """Waits for the command's word, makes a repository, .pem files and plain files in the
    workspace, lets the command take descriptors of some and removes those, and returns what
    .git/config and .git/description are then."""
    wait_for_command(workspace, driver)
    subprocess.run(["git", "init", "-q", str(workspace)], check=True)
    make_plain_and_pem(workspace, ("during", "gone"))
    config = workspace / ".git" / "config"
    made = os.stat(config)
    (workspace / "go").touch()
    wait_for_command(workspace, driver, "-again")
    for name in ("gone.pem", "gone.txt"):
        (workspace / name).unlink()
    return {"config": (config.read_text(), made.st_mode, made.st_mtime_ns, made.st_nlink),
            "description": (workspace / ".git" / "description").read_text()}


def test_names_the_host_makes_during_the_launch_stay_denied(tmp_path, context, launches):
    workspace = tmp_path / "work"
    (workspace / "notes.txt").write_text("notes\n")
    (workspace / "plain.txt").write_text("plain\n")
    expected = {name: takes_user_attributes(workspace) if result is None else result
                for name, _, result in ROWS}
    outcomes = []
    with halvern.Halvern.from_toml(PROFILE, None, context) as runtime:
        with runtime.launch(["/usr/bin/python3", "-c", rows_script(ROWS)]) as process:
            driver = threading.Thread(
                target=lambda: outcomes.append(demo.drive(process, b"", launches)))
            driver.start()
            try:
                made = host_makes_names(workspace, driver)
            finally:
                (workspace / "go").touch()
                (workspace / "go-again").touch()
                driver.join()
    [outcome] = outcomes
    assert_rows(outcome, expected)

    # What the host made is as it made it; each control did what it says.
    config = workspace / ".git" / "config"
    after = os.stat(config)
    assert "fsmonitor" not in config.read_text()
    assert (config.read_text(), after.st_mode, after.st_mtime_ns, after.st_nlink) == made["config"]
    assert (workspace / ".git" / "description").read_text() == made["description"]
    assert (workspace / ".git" / "HEAD").exists()
    for absent in ("second-name", "moved-git", ".git/config2", "plain.txt", "notes.cfg",
                   "copy.txt"):
        assert not os.path.lexists(workspace / absent), absent
    assert (workspace / "during.pem").read_text() == "secret\n"
    assert os.stat(workspace / "during.pem").st_nlink == 1
    assert (workspace / "copy-plain.txt").read_text().startswith("plain\n[core]")
    notes = os.stat(workspace / "notes.txt")
    assert (notes.st_mode & 0o777, notes.st_nlink) == (0o600, 2)
    assert (workspace / "notes-too.txt").read_text() == ""  # emptied by its reopen for writing


def test_reads_from_a_read_only_working_directory_are_guarded(tmp_path, context, launches):
    """The working directory lies on the mounts the guard of reads watches in a read-only
    workspace as well, where the guard binds the workspace onto itself."""
    workspace = tmp_path / "work"
    rows = [("wait", "wait_for_word()", "OK"), *WORKING_DIRECTORY_ROWS]
    with halvern.Halvern.from_toml(profile("read"), None, context) as runtime:
        with runtime.launch(["/usr/bin/python3", "-c", rows_script(rows)]) as process:
            said = b""
            while not said.endswith(b"\n"):
                chunk = process.read_stdout(64)
                assert chunk, "the command ended before it waited for the host"
                said += chunk
            assert said == b"waiting\n"
            make_plain_and_pem(workspace)
            outcome = demo.drive(process, b"go\n", launches)
    assert_rows(outcome, {name: result for name, _, result in WORKING_DIRECTORY_ROWS})


@pytest.mark.parametrize("script, stdout, stderr, present", [
    pytest.param("echo x > /dev/stderr", "", "x\n", {}, id="echo-to-dev-stderr"),
    # The writer's open of the FIFO waits for the reader, which creates a name first.
    pytest.param("mkfifo p; (echo x > out; cat p) & echo hi > p; wait; cat out", "hi\nx\n", "",
                 {"out": "x\n"}, id="fifo-and-a-name-made-meanwhile"),
])
def test_ordinary_commands_behave_as_without_the_profile(script, stdout, stderr, present,
                                                         tmp_path, context, launches):
    with halvern.Halvern.from_toml(PROFILE, None, context) as runtime:
        outcome = run(runtime, launches, ["/bin/sh", "-c", script])
    assert outcome.error is None, outcome
    assert (outcome.exit_code, outcome.stdout.decode(), outcome.stderr.decode()) == (
        0, stdout, stderr)
    for name, content in present.items():
        assert (tmp_path / "work" / name).read_text() == content, name



# The stand-in's bound on opens that wait at once, each in a thread of its own.
WAITING_OPENS = 64
# Writers of a FIFO without a reader, killed while their opens wait in the stand-in.
KILLED_OPENERS = 1000

# The writers wait in the supervisor's threads: past the stand-in's bound an open fails with
# EAGAIN while every other call goes on (a name made, the reader's open that ends the waits),
# and writers killed while they wait, wave after wave, leave the stand-in no thread or descriptor
# of theirs. The command says on files when it waits for the host, which counts the stand-in's
# threads and descriptors meanwhile; it prints what its openers met.
WAITING_OPENS_SCRIPT = f"""
import errno, os, signal, time
os.mkfifo("fifo")

def waits(pid):
    # Ended, or held by the filter (in the supervisor's hands, once it has taken the call).
    with open(f"/proc/{{pid}}/stat") as f:
        if f.read().rsplit(")", 1)[1].split()[0] == "Z":
            return "ended"
    with open(f"/proc/{{pid}}/wchan") as f:
        return "held" if f.read().startswith("seccomp_do_user_notification") else None

def openers(count, refused=0):
    # Each exits 0 once its open is done, 2 when it was refused with EAGAIN; returns them once
    # each has ended or is held, `refused` of them ended.
    children = []
    for _ in range(count):
        pid = os.fork()
        if pid == 0:
            try:
                os.close(os.open("fifo", os.O_WRONLY))
                os._exit(0)
            except OSError as error:
                os._exit(2 if error.errno == errno.EAGAIN else 3)
        children.append(pid)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        seen = [waits(pid) for pid in children]
        if None not in seen and seen.count("ended") >= refused:
            break
        time.sleep(0.01)
    time.sleep(0.05)  # the last held calls taken by the supervisor
    return children, [pid for pid in children if waits(pid) == "held"]

def exit_codes(children):
    return sorted(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children)

def wait_for_host(step):
    open("waiting" + step, "w").close()
    deadline = time.monotonic() + {WAIT_SECONDS}
    while not os.path.exists("go" + step) and time.monotonic() < deadline:
        time.sleep(0.01)

wait_for_host("")
children, held = openers({WAITING_OPENS} + 6, 6)
os.mkdir("made-while-full")
reader = os.open("fifo", os.O_RDONLY)
codes = exit_codes(children)
os.close(reader)
print("full", len(held), codes.count(0), codes.count(2), flush=True)

killed = 0
for wave in range(100):
    if killed >= {KILLED_OPENERS}:
        break
    children, held = openers(min({WAITING_OPENS} - 4, {KILLED_OPENERS} - killed))
    for pid in held:
        os.kill(pid, signal.SIGKILL)
    killed += len(held)
    for pid in children:
        if pid not in held:
            os.kill(pid, signal.SIGKILL)
    exit_codes(children)
    time.sleep(0.1)  # the threads that waited for them end meanwhile
print("killed", killed, flush=True)
wait_for_host("-again")
"""


def stand_in_holds(pid):
    """How many threads and descriptors the stand-in's process `pid` has."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def test_waiting_opens_are_bounded_and_end_with_their_callers(tmp_path, context, launches):
    workspace = tmp_path / "work"
    outcomes = []
    with halvern.Halvern.from_toml(PROFILE, None, context) as runtime:
        with runtime.launch(["/usr/bin/python3", "-c", WAITING_OPENS_SCRIPT]) as process:
            driver = threading.Thread(
                target=lambda: outcomes.append(demo.drive(process, b"", launches)))
            driver.start()
            try:
                wait_for_command(workspace, driver)
                before = stand_in_holds(process.id())
                (workspace / "go").touch()
                # A thousand processes started and killed: some seconds, more on a busy machine.
                wait_for_command(workspace, driver, "-again", TIMEOUT_MS / 1000 - 5)
                # Each thread looks at its caller every little while; well within a second.
                deadline = time.monotonic() + 2
                after = stand_in_holds(process.id())
                while (after[0] > before[0] or after[1] > before[1]) and \
                        time.monotonic() < deadline:
                    time.sleep(0.05)
                    after = stand_in_holds(process.id())
            finally:
                (workspace / "go").touch()
                (workspace / "go-again").touch()
                driver.join()
    [outcome] = outcomes
    assert outcome.error is None and outcome.exit_code == 0, outcome
    results = dict(line.split(" ", 1) for line in outcome.stdout.decode().splitlines())
    assert results == {"full": f"{WAITING_OPENS} {WAITING_OPENS} 6",
                       "killed": f"{KILLED_OPENERS}"}, outcome.stderr.decode()
    assert (workspace / "made-while-full").is_dir()
    assert after[0] <= before[0] and after[1] <= before[1], (before, after)
