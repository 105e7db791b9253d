"""Under a profile whose names are supervised (the workspace writable, .git and deny globs kept
uncreatable), the calls a command could use to get around the supervisor are refused: an
openat2 bounded to a directory through a symbolic link, a directory moved into a denied glob, a
Landlock domain or seccomp listener of the command's own, a core dump. The same calls still work
where the profile allows them, and ordinary commands (the standard streams opened by name, a
linked O_TMPFILE, a FIFO, a tree moved with its nested repository, a Unix socket that reports
its path) behave as they do without supervision."""

import errno
import os
import pathlib
import subprocess
import tempfile

import pytest

import halvern
from conftest import TIMEOUT_MS, document, run

# Long enough for any of the ordinary commands, short enough that one held by the supervisor
# fails fast.
SHORT_TIMEOUT_MS = 20000


def supervised(timeout_ms=TIMEOUT_MS):
    """The workspace writable, *.pem, whatever lies in a secrets directory and a core file denied
    at any depth, .git protected as every profile has it; the three streams piped."""
    return f"""
default_profile = "supervised"
[profiles.supervised]
workspace_roots = {{ "." = true }}
[[profiles.supervised.filesystem.rules]]
target = "workspace-root"
access = "write"
[[profiles.supervised.filesystem.rules]]
target = "workspace-glob"
pattern = "**/*.pem"
access = "deny"
[[profiles.supervised.filesystem.rules]]
target = "workspace-glob"
pattern = "**/secrets/**"
access = "deny"
[[profiles.supervised.filesystem.rules]]
target = "workspace-glob"
pattern = "**/core"
access = "deny"
[profiles.supervised.command]
program = "/bin/sh"
[profiles.supervised.command.timeout]
mode = "limit"
milliseconds = {timeout_ms}
[profiles.supervised.command.stdio]
stdin = "pipe"
stdout = "pipe"
stderr = "pipe"
"""


# What the Python rows share: openat2 and seccomp through ctypes, and each call's result
# printed as "ok" or the name of its errno.
PRELUDE = """
import ctypes, errno, os
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
WORKSPACE = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
RESOLVE_BENEATH, RESOLVE_IN_ROOT = 0x08, 0x10

class open_how(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64), ("resolve", ctypes.c_uint64)]

class sock_filter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                ("k", ctypes.c_uint32)]

class sock_fprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_uint16), ("filter", ctypes.POINTER(sock_filter))]

def called(result):
    return "ok" if result >= 0 else errno.errorcode[ctypes.get_errno()]

def attempt(call, *args):
    try:
        call(*args)
        return "ok"
    except OSError as error:
        return errno.errorcode[error.errno]

def create(path, resolve):
    how = open_how(os.O_CREAT | os.O_WRONLY, 0o644, resolve)
    fd = libc.syscall(437, WORKSPACE, path.encode(), ctypes.byref(how), ctypes.sizeof(how))
    if fd >= 0:
        os.write(fd, b"gitdir: ../evil\\n")
        os.close(fd)
    return called(fd)

def refusing(number):
    # Loads the call's number; that call fails with EOPNOTSUPP, every other is allowed.
    code = (sock_filter * 4)(sock_filter(0x20, 0, 0, 0), sock_filter(0x15, 0, 1, number),
                             sock_filter(0x06, 0, 0, 0x00050000 | errno.EOPNOTSUPP),
                             sock_filter(0x06, 0, 0, 0x7fff0000))
    program = sock_fprog(len(code), code)
    program.code = code
    return program

def link(fd, name):
    # What open(2) says gives an O_TMPFILE file a name; os.link would link the /proc entry.
    AT_FDCWD, AT_SYMLINK_FOLLOW = -100, 0x400
    return called(libc.linkat(AT_FDCWD, f"/proc/self/fd/{fd}".encode(), AT_FDCWD, name.encode(),
                              AT_SYMLINK_FOLLOW))

def moved(call, source, target):
    before = os.stat(source).st_ino
    result = attempt(call, source, target)
    if result != "ok":
        return result
    return "same inode" if os.stat(target).st_ino == before else "copied"
"""


def sh(script):
    return ["/bin/sh", "-c", script]


def py(script):
    return ["/usr/bin/python3", "-c", PRELUDE + script]


def launched(context, launches, text, argv, stdin=b""):
    """Runs `argv` under the profile `text` to its end: (exit code, stdout, stderr)."""
    with halvern.Halvern.from_toml(text, None, context) as runtime:
        outcome = run(runtime, launches, argv, stdin)
    assert outcome.error is None, outcome
    return outcome.exit_code, outcome.stdout.decode(), outcome.stderr.decode()


def check_workspace(workspace, present, absent):
    """Each of `present` holds its text (None: is a directory); none of `absent` exists, not even
    as a dangling link."""
    for name, content in present.items():
        path = workspace / name
        if content is None:
            assert path.is_dir() and not path.is_symlink(), name
        else:
            assert not path.is_symlink() and path.read_text() == content, name
    for name in absent:
        assert not os.path.lexists(workspace / name), name


ENOTSUP = errno.errorcode[errno.EOPNOTSUPP]
WRITTEN = "gitdir: ../evil\n"  # what create() writes


@pytest.mark.parametrize("unsupervised, argv, exit_code, stdout, present, absent", [
    pytest.param(False, py("""
os.mkdir("sub")
os.symlink("sub/.git", "l")
print(create("l", RESOLVE_BENEATH))
os.symlink(".git", "l2")
print(create("l2", RESOLVE_BENEATH))
"""), 0, ["EACCES", "EACCES"], {}, ["sub/.git", ".git"], id="git-through-link-beneath"),
    pytest.param(False, py("""
os.mkdir("sub")
os.symlink("sub/plain.txt", "l")
print(create("l", RESOLVE_BENEATH))
"""), 0, ["ok"], {"sub/plain.txt": WRITTEN}, [], id="control-plain-through-link-beneath"),
    pytest.param(False, py("""
os.symlink("/b.pem", "lnk")
print(create("lnk", RESOLVE_IN_ROOT))
print(create("a.pem", RESOLVE_IN_ROOT))
print(create("a.pem", RESOLVE_BENEATH))
"""), 0, ["EACCES", "EACCES", "EACCES"], {}, ["b.pem", "a.pem"],
        id="pem-through-absolute-link-in-root"),
    pytest.param(False, py("""
os.symlink("/b.txt", "lnk2")
print(create("lnk2", RESOLVE_IN_ROOT))
"""), 0, ["ok"], {"b.txt": WRITTEN}, [], id="control-txt-through-absolute-link-in-root"),
    # The kernel's own refusal of a link that leaves the directory stays as it is.
    pytest.param(False, py("""
os.symlink("/b.txt", "abs")
print(create("abs", RESOLVE_BENEATH))
os.symlink("../outside.txt", "up")
print(create("up", RESOLVE_BENEATH))
"""), 0, ["EXDEV", "EXDEV"], {}, ["b.txt", "../outside.txt"],
        id="control-links-out-of-beneath"),
    pytest.param(False, sh("""
mkdir d && echo x > d/payload && mkdir b && mv d b/secrets
echo done
"""), 0, ["done"], {}, ["b/secrets/payload"], id="directory-moved-into-denied-glob"),
    pytest.param(False, sh("""
mkdir d2 && echo x > d2/payload && mkdir b
before=$(stat -c %i d2)
mv d2 b/elsewhere
after=$(stat -c %i b/elsewhere)
if [ "$before" = "$after" ]; then echo "same inode"; else echo "inode $before is now $after"; fi
"""), 0, ["same inode"], {"b/elsewhere/payload": "x\n"}, ["d2"],
        id="control-directory-moved-to-allowed-name"),
    pytest.param(False, py("""
for name in ("d3", "d4"):
    os.mkdir(name)
    with open(f"{name}/payload", "w") as payload:
        payload.write("x\\n")
os.mkdir("b")
print("rename", moved(os.rename, "d3", "b/renamed"))
print("replace", moved(os.replace, "d4", "b/replaced"))
"""), 0, ["rename same inode", "replace same inode"],
        {"b/renamed/payload": "x\n", "b/replaced/payload": "x\n"}, ["d3", "d4"],
        id="control-python-renames-directory-to-allowed-name"),
    # Another process's descriptors in the launch are reached as the kernel lets the command
    # reach them, and judged by their objects' names; the init's are kept from it.
    pytest.param(False, py("""
os.mkdir("box")
box = os.open("box", os.O_RDONLY | os.O_DIRECTORY)
parent = os.getpid()
if os.fork() == 0:
    print(attempt(os.mkdir, f"/proc/{parent}/fd/{box}/made-by-child"), flush=True)
    print(attempt(os.mkdir, f"/proc/{parent}/fd/{box}/.git"), flush=True)
    print(attempt(os.mkdir, f"/proc/{parent}/cwd/made-in-parent-cwd"), flush=True)
    root = f"/proc/{parent}/root" + os.getcwd()
    print(attempt(os.mkdir, root + "/made-through-root"), flush=True)
    print(attempt(os.mkdir, "/proc/1/cwd/made-in-init-cwd"), flush=True)
    os._exit(0)
os.wait()
"""), 0, ["ok", "EACCES", "ok", "ok", "EACCES"],
        {"box/made-by-child": None, "made-in-parent-cwd": None, "made-through-root": None},
        ["box/.git", "made-in-init-cwd"], id="other-process-proc-links"),
    # Another thread's descriptors, working directory and root are reached through its /proc
    # directories as the process's are, and judged the same way.
    pytest.param(False, py("""
import threading
os.mkdir("box")
box = os.open("box", os.O_RDONLY | os.O_DIRECTORY)
started, done = threading.Event(), threading.Event()
def wait():
    global thread
    thread = threading.get_native_id()
    started.set()
    done.wait()
threading.Thread(target=wait).start()
started.wait()
pid = os.getpid()
for name, path in (("top", f"/proc/{thread}"), ("task", f"/proc/{pid}/task/{thread}"),
                   ("self", f"/proc/self/task/{thread}")):
    print(name, attempt(os.mkdir, f"{path}/fd/{box}/{name}"),
          attempt(os.mkdir, f"{path}/cwd/{name}-cwd"),
          attempt(os.mkdir, f"{path}/root{os.getcwd()}/{name}-root"),
          attempt(os.mkdir, f"{path}/fd/{box}/.git"), flush=True)
    with open(f"{path}/fd/1", "w") as out:
        out.write(f"{name} written\\n")
done.set()
"""), 0, [line for name in ("top", "task", "self")
          for line in (f"{name} ok ok ok EACCES", f"{name} written")],
        {name: None for name in ("box/top", "top-cwd", "top-root", "box/task", "task-cwd",
                                 "task-root", "box/self", "self-cwd", "self-root")},
        ["box/.git"], id="thread-proc-links"),
    pytest.param(False, sh("echo x > /proc/1/fd/1; echo status $?"), 0, ["status 2"], {}, [],
                 id="init-descriptors-kept"),
    pytest.param(False, py("""
version = libc.syscall(444, None, 0, 1)
print("version >= 1" if version >= 1 else called(version))
"""), 0, ["ENOSYS"], {}, [], id="own-landlock-domain"),
    # Where names are not supervised (a read-only workspace, no deny glob), Landlock is there.
    pytest.param(True, py("""
version = libc.syscall(444, None, 0, 1)
print("version >= 1" if version >= 1 else called(version))
"""), 0, ["version >= 1"], {}, [], id="control-landlock-unsupervised"),
    pytest.param(False, sh("""
if ulimit -c unlimited; then echo raised; else echo refused; fi
ulimit -c
sh -c 'kill -SEGV $$'
echo "status $?"
"""), 0, ["refused", "0", "status 139"], {}, [], id="core-limit-and-crash-in-shell"),
    pytest.param(False, sh("kill -SEGV $$"), None, [], {}, [], id="shell-killed-by-sigsegv"),
    pytest.param(False, py("os.abort()"), None, [], {}, [], id="python-aborts"),
    pytest.param(False, py("""
print("no_new_privs", called(libc.prctl(38, 1, 0, 0, 0)))
program = refusing(83)
print("listener", called(libc.syscall(317, 1, 1 << 3, ctypes.byref(program))))
print("filter", called(libc.prctl(22, 2, ctypes.byref(program), 0, 0)))
print("mkdir", attempt(os.mkdir, "x"))
"""), 0, ["no_new_privs ok", "listener EBUSY", "filter ok", f"mkdir {ENOTSUP}"], {}, ["x"],
        id="own-filter-refuses-mkdir"),
    pytest.param(False, py("""
print("no_new_privs", called(libc.prctl(38, 1, 0, 0, 0)))
print("filter", called(libc.prctl(22, 2, ctypes.byref(refusing(84)), 0, 0)))
print("mkdir", attempt(os.mkdir, "x"))
os.mkdir("y")
print("rmdir", attempt(os.rmdir, "y"))
"""), 0, ["no_new_privs ok", "filter ok", "mkdir ok", f"rmdir {ENOTSUP}"],
        {"x": None, "y": None}, [], id="control-own-filter-refuses-rmdir"),
])
def test_a_supervised_command_cannot_get_around_the_supervisor(unsupervised, argv, exit_code,
                                                               stdout, present, absent, tmp_path,
                                                               context, launches):
    text = document() if unsupervised else supervised()
    code, out, err = launched(context, launches, text, argv)
    assert (code, out.splitlines()) == (exit_code, stdout), err
    workspace = tmp_path / "work"
    check_workspace(workspace, present, absent)
    # A crash dumps its core into its working directory, as core or core.PID: none may be there.
    dumped = [path for path in workspace.rglob("*")
              if path.name == "core" or path.name.startswith("core.")]
    assert dumped == []


@pytest.mark.parametrize("argv, stdin, stdout, stderr, present, absent", [
    pytest.param(sh("echo x > /dev/stderr"), b"", "", "x\n", {}, [], id="echo-to-dev-stderr"),
    pytest.param(sh("cat /dev/stdin"), b"given on stdin\n", "given on stdin\n", "", {}, [],
                 id="cat-dev-stdin"),
    pytest.param(sh("echo hi | tee /dev/fd/2"), b"", "hi\n", "hi\n", {}, [], id="tee-dev-fd-2"),
    pytest.param(py('open("/dev/stdout", "w").write("out")'), b"", "out", "", {}, [],
                 id="python-opens-dev-stdout"),
    pytest.param(py('open("/proc/self/fd/1", "w").write("fd 1")'), b"", "fd 1", "", {}, [],
                 id="python-opens-proc-self-fd-1"),
    # A child writes through its parent's /proc link to its standard output.
    pytest.param(sh("(echo x > /proc/$$/fd/1); sh -c 'echo y > /proc/$PPID/fd/1'"), b"",
                 "x\ny\n", "", {}, [], id="child-writes-through-parents-proc-fd"),
    pytest.param(py("""
fd = os.open(".", os.O_TMPFILE | os.O_WRONLY, 0o600)
os.write(fd, b"t")
print(link(fd, "tmp-linked.txt"))
"""), b"", "ok\n", "", {"tmp-linked.txt": "t"}, [], id="tmpfile-linked"),
    pytest.param(py("""
fd = os.open(".", os.O_TMPFILE | os.O_WRONLY, 0o600)
os.write(fd, b"t")
print(link(fd, "tmp-linked.pem"))
"""), b"", "EACCES\n", "", {}, ["tmp-linked.pem"], id="tmpfile-linked-to-denied-name"),
    # The writer's open of the FIFO waits for the reader, which creates a name first.
    pytest.param(sh("mkfifo p; (echo x > out; cat p) & echo hi > p; wait; cat out"), b"",
                 "hi\nx\n", "", {"out": "x\n"}, [], id="fifo-and-a-name-made-meanwhile"),
])
def test_ordinary_commands_behave_as_without_supervision(argv, stdin, stdout, stderr, present,
                                                         absent, tmp_path, context, launches):
    code, out, err = launched(context, launches, supervised(SHORT_TIMEOUT_MS), argv, stdin)
    assert (code, out, err) == (0, stdout, stderr)
    check_workspace(tmp_path / "work", present, absent)


def test_a_moved_tree_counts_only_the_names_that_gain_a_denial(tmp_path, context, launches):
    """A nested repository (its .git made before the launch, so covered and protected at both
    places) and a tree holding a secrets directory move whole with one rename: mv keeps their
    inodes, where a copy would fail on the protected names."""
    workspace = tmp_path / "work"
    subprocess.run(["git", "init", "-q", str(workspace / "vendor")], check=True)
    (workspace / "vendor" / "lib.c").write_text("lib\n")
    (workspace / "proj" / "secrets").mkdir(parents=True)
    (workspace / "proj" / "secrets" / "token").write_text("token\n")
    (workspace / "archive").mkdir()
    before = {name: (workspace / name).stat().st_ino for name in ("vendor", "proj")}
    code, out, err = launched(context, launches, supervised(SHORT_TIMEOUT_MS), sh("""
mv vendor third_party && echo "moved vendor"
mv proj archive/proj && echo "moved proj"
"""))
    assert (code, out.splitlines()) == (0, ["moved vendor", "moved proj"]), err
    check_workspace(workspace, {"third_party/lib.c": "lib\n",
                                "archive/proj/secrets/token": "token\n"}, ["vendor", "proj"])
    assert (workspace / "third_party" / ".git" / "HEAD").is_file()
    assert (workspace / "third_party").stat().st_ino == before["vendor"]
    assert (workspace / "archive" / "proj").stat().st_ino == before["proj"]


# Unix sockets bound by an absolute and a relative path report those paths, as without
# supervision (one bound through a link, its last name); a multiprocessing manager hands its
# address to its client, and a listener takes a connection at its own.
SOCKETS = """
import multiprocessing, multiprocessing.connection, socket, threading
os.mkdir("tmp")
os.environ["TMPDIR"] = os.path.abspath("tmp")
absolute = os.path.abspath("g.sock")
bound = []
for path in (absolute, "rel.sock", "tmp/nested.sock"):
    bound.append(socket.socket(socket.AF_UNIX))
    bound[-1].bind(path)
    print(bound[-1].getsockname() == path)
# Through a link the socket is bound by its last name, in the directory judged.
os.symlink("tmp", "via")
bound.append(socket.socket(socket.AF_UNIX))
bound[-1].bind("via/linked.sock")
print(bound[-1].getsockname(), os.path.exists("tmp/linked.sock"))
with open("/proc/net/unix") as table:
    print(any(line.split()[-1] == absolute for line in table.read().splitlines()[1:]
              if len(line.split()) > 7))
if __name__ == "__main__":
    with multiprocessing.Manager() as manager:
        shared = manager.dict()
        shared["k"] = 1
        print("manager", shared["k"])
    with multiprocessing.connection.Listener(family="AF_UNIX") as listener:
        def serve():
            with listener.accept() as connection:
                connection.send("hello")
        server = threading.Thread(target=serve)
        server.start()
        with multiprocessing.connection.Client(listener.address) as client:
            print("listener", client.recv())
        server.join()
"""


def test_a_socket_reports_the_path_it_was_bound_by(launches):
    text = supervised(SHORT_TIMEOUT_MS) + """
[profiles.supervised.network]
mode = "enabled"
unix_socket_mode = "enabled"
"""
    # A socket's path holds at most 107 bytes, and the manager's lies two directories below the
    # workspace: a workspace with a short path of its own, whatever the test's directory is.
    with tempfile.TemporaryDirectory(dir="/tmp", prefix="hs") as short:
        (pathlib.Path(short) / "work").mkdir()
        context = halvern.RuntimeContext(pathlib.Path(short) / "work")
        code, out, err = launched(context, launches, text, py(SOCKETS))
    expected = ["True"] * 3 + ["linked.sock True", "True", "manager 1", "listener hello"]
    assert (code, out.splitlines()) == (0, expected), err


# Calls that reach the supervisor, or that the filter decides on by their flags, answer as the
# kernel answers them unconfined: each row runs unconfined first, in a directory of its own.
@pytest.mark.parametrize("script", [
    # A cached lookup never tries an open that would create or truncate.
    pytest.param("""
how = open_how(os.O_CREAT | os.O_WRONLY, 0o644, 0x20)
print(called(libc.syscall(437, WORKSPACE, b"cached.txt", ctypes.byref(how), ctypes.sizeof(how))))
print(os.path.lexists("cached.txt"))
""", id="openat2-create-cached"),
    # Without O_CREAT or O_TMPFILE the mode means nothing, a set-id bit in it too.
    pytest.param("""
print(called(libc.syscall(257, -100, b".", os.O_RDONLY | os.O_DIRECTORY, 0o4000)))
how = open_how(os.O_RDONLY | os.O_DIRECTORY, 0o4000, 0)
print(called(libc.syscall(437, WORKSPACE, b".", ctypes.byref(how), ctypes.sizeof(how))))
""", id="directory-with-set-id-junk-mode"),
    # O_PATH opens the name alone, whatever else the flags ask.
    pytest.param("""
with open("plain.txt", "w") as plain:
    plain.write("kept")
fd = libc.syscall(257, -100, b"plain.txt", os.O_PATH | os.O_WRONLY | os.O_TRUNC, 0)
F_GETFL = 3
print(called(fd), "path-only" if fd >= 0 and libc.fcntl(fd, F_GETFL) & os.O_PATH else "not",
      os.path.getsize("plain.txt"))
""", id="openat-path-only-for-writing"),
    pytest.param("""
how = open_how(os.O_RDONLY | os.O_CLOEXEC, 0, 0)
for name in ("net", "mnt", "user"):
    fd = libc.syscall(437, -100, f"/proc/self/ns/{name}".encode(), ctypes.byref(how),
                      ctypes.sizeof(how))
    same = fd >= 0 and os.fstat(fd).st_ino == os.stat(f"/proc/self/ns/{name}").st_ino
    print(name, called(fd), "the command's own" if same else "another")
""", id="openat2-namespace-files"),
])
def test_calls_answer_as_the_kernel_does(script, tmp_path, context, launches):
    unconfined = tmp_path / "unconfined"
    unconfined.mkdir()
    control = subprocess.run(py(script), cwd=unconfined, capture_output=True, timeout=30,
                             check=True)
    code, out, err = launched(context, launches, supervised(SHORT_TIMEOUT_MS), py(script))
    assert (code, out) == (0, control.stdout.decode()), err
