"""Names the host makes while a command runs are as closed to the command as those that existed
at its launch. Under a profile with the workspace writable, *.pem denied and .git protected as in
every profile, a command waits while the host runs git init in the workspace and writes a .pem
and a plain file; then every way into them is refused (appending, truncating, an O_TRUNC open,
renaming, unlinking, chmod, utime, an extended attribute, a second hard link, a reopen through
/proc of an O_PATH descriptor, a chown by descriptor; the .pem can be neither read nor written,
by a relative path, an absolute one or through /proc/self/cwd, in a read-only workspace too),
while the same call on an allowed name works. A write lease that the guard of reads would have
to break costs one refused open, and the guard goes on answering. Ordinary commands (a FIFO, a
standard stream opened by name) behave under that profile as they do without it."""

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

def wait_for_host(seconds):
    # Tells the host it waits, then waits for the host's word.
    os.close(os.open("waiting", os.O_CREAT | os.O_WRONLY, 0o644))
    deadline = time.monotonic() + seconds
    while not os.path.exists("go"):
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


def make_plain_and_pem(workspace):
    (workspace / "during.pem").write_text("secret\n")
    (workspace / "during.txt").write_text("plain\n")


def host_makes_names(workspace, driver):
    """Waits for the command's word, makes a repository, a .pem and a plain file in the
    workspace, and returns what .git/config and .git/description are then."""
    deadline = time.monotonic() + WAIT_SECONDS
    while not (workspace / "waiting").exists():
        assert driver.is_alive(), "the command ended before it waited for the host"
        assert time.monotonic() < deadline, "the command never said it waits"
        time.sleep(0.01)
    subprocess.run(["git", "init", "-q", str(workspace)], check=True)
    make_plain_and_pem(workspace)
    config = workspace / ".git" / "config"
    made = os.stat(config)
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
    for absent in ("second-name", "moved-git", ".git/config2", "plain.txt"):
        assert not os.path.lexists(workspace / absent), absent
    assert (workspace / "during.pem").read_text() == "secret\n"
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
