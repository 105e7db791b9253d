"""Under the example profile, a command shares no kernel object with the host beyond the files its
profile gives: the host's SysV shared memory and its /dev/shm are out of sight, and what the
command makes there is gone with it; it can make no setuid or setgid file; the root-only
kernel tables of /proc stay closed. What ordinary programs need of the same objects still
works: multiprocessing's pools and locks, pseudo-terminals, and the process tables that ps and
top read."""

import ctypes
import errno
import os
import re
import secrets
import stat

import pytest

import halvern
from conftest import EXAMPLES, run

# The example profile, with a timeout that lets a slow machine finish every case and still ends
# a hung one well before the suite's own patience runs out.
PROFILE = (EXAMPLES / "halvern.toml").read_text()
TIMEOUT = "milliseconds = 5000\n"
assert PROFILE.count(TIMEOUT) == 1
TEXT = PROFILE.replace(TIMEOUT, "milliseconds = 30000\n")

# The host's SysV segment, and the key of one the command makes.
HOST_KEY, COMMAND_KEY = 0x48414C56, 0x48414C57
SECRET = b"HOST-SHM-SECRET"
# The host's file in /dev/shm, and the name of one the command makes there.
HOST_SHM = f"/dev/shm/halvern-test-{secrets.token_hex(8)}"
COMMAND_SHM = HOST_SHM + "-command"
IPC_CREAT, IPC_RMID = 0o1000, 0

# The calls of the Python rows: each result printed as "ok" or the name of its errno.
PRELUDE = """
import ctypes, errno, os, stat
libc = ctypes.CDLL(None, use_errno=True)

def called(result):
    return "ok" if result >= 0 else errno.errorcode[ctypes.get_errno()]

def attempt(call, *args, **keywords):
    try:
        result = call(*args, **keywords)
        if isinstance(result, int):
            os.close(result)
        return "ok"
    except OSError as error:
        return errno.errorcode[error.errno]

def first_line(path):
    try:
        with open(path, "rb") as table:
            return "ok " + table.read(4096).decode(errors="replace").partition("\\n")[0][:60]
    except OSError as error:
        return errno.errorcode[error.errno]
"""


def sh(script):
    return ["/bin/sh", "-c", script]


def py(script):
    # The grant binds the profile's program, the shell, which runs the interpreter.
    return sh('exec /usr/bin/python3 -c "$0"') + [PRELUDE + script]


def launched(context, launches, argv):
    """Runs `argv` under the example profile, its request approved for the session: (exit code,
    stdout, stderr)."""
    request = halvern.Halvern.permission_request(TEXT, "demo", context)
    grant = halvern.PermissionApprover().approve(request, scope="session")
    with halvern.Halvern.from_toml(TEXT, "demo", context, grant=grant,
                                   request=request) as runtime:
        outcome = run(runtime, launches, argv)
    assert outcome.error is None, outcome
    return outcome.exit_code, outcome.stdout.decode(), outcome.stderr.decode()


def matches(patterns, out):
    """Whether the lines of `out` are those of `patterns`, each line matching its pattern."""
    lines = out.splitlines()
    return len(lines) == len(patterns) and all(
        re.fullmatch(pattern, line) for pattern, line in zip(patterns, lines))


# multiprocessing's pools and locks are POSIX semaphores in /dev/shm; a pseudo-terminal comes from
# the launch's own devpts, whose first pty is 0.
@pytest.mark.parametrize("argv, expected", [
    pytest.param(py("""
import multiprocessing
with multiprocessing.Pool(4) as pool:
    print(pool.map(abs, [-1, -2, -3]))
"""), [r"\[1, 2, 3\]"], id="multiprocessing-pool"),
    pytest.param(py("""
import multiprocessing
lock = multiprocessing.Lock()
print("acquired", lock.acquire(timeout=5))
lock.release()
print("released")
"""), ["acquired True", "released"], id="multiprocessing-lock"),
    # What the slave end is given comes out of the master, its newline made CR LF.
    pytest.param(py("""
import pty
master, slave = pty.openpty()
print(os.ttyname(slave))
os.write(slave, b"ping\\n")
print(os.read(master, 100))
"""), ["/dev/pts/0", r"b'ping\\r\\n'"], id="pty-openpty"),
    pytest.param(py("""
pid, master = os.forkpty()
if pid == 0:
    os.write(1, b"from the child\\n")
    os._exit(0)
read = b""
while True:
    try:
        chunk = os.read(master, 100)
    except OSError:  # EIO once the child's end is closed
        break
    if not chunk:
        break
    read += chunk
print(read, os.waitpid(pid, 0)[1])
"""), [r"b'from the child\\r\\n' 0"], id="pty-forkpty"),
    pytest.param(sh("script -qc 'echo hi' /dev/null"), [r"hi\r?"], id="script-runs-in-a-pty"),
    pytest.param(sh("ps -e | grep -c -w ps"), ["1"], id="ps-lists-itself"),
    pytest.param(sh("top -b -n1 > top.out && grep -c -E '^ *PID +USER' top.out"), ["1"],
                 id="top-batch-once"),
    pytest.param(py("""
print("own pid listed", str(os.getpid()) in os.listdir("/proc"))
"""), ["own pid listed True"], id="python-own-pid-in-proc"),
])
def test_ordinary_programs_use_the_kernel_objects_they_need(argv, expected, context, launches):
    code, out, err = launched(context, launches, argv)
    assert code == 0 and matches(expected, out), (code, out, err)


def test_a_device_node_the_host_keeps_in_the_workspace_does_not_open(tmp_path, context,
                                                                     launches):
    """A device opens only from /dev: the host's own copy of /dev/zero (`c 1 5`) in the
    workspace is refused, while /dev/zero itself opens."""
    node = tmp_path / "work" / "zero-device"
    os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 5))
    with open(node, "rb") as opened:  # the host itself can
        assert opened.read(4) == bytes(4)
    code, out, err = launched(context, launches, py("""
for path in ("zero-device", "/dev/zero"):
    print(path, attempt(os.open, path, os.O_RDONLY))
"""))
    assert code == 0 and out.splitlines() == ["zero-device EACCES", "/dev/zero ok"], (code, out,
                                                                                        err)


class SysV:
    """The host's SysV shared memory calls."""

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.shmat.restype = ctypes.c_void_p
        self.libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        self.libc.shmdt.argtypes = [ctypes.c_void_p]
        self.libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]

    def get(self, key, size=0, flags=0):
        """The id of the segment of `key`, or the name of the errno."""
        result = self.libc.shmget(key, size, flags)
        return result if result >= 0 else errno.errorcode[ctypes.get_errno()]

    def read(self, segment, size):
        address = self.libc.shmat(segment, None, 0)
        assert address not in (None, ctypes.c_void_p(-1).value), os.strerror(ctypes.get_errno())
        try:
            return ctypes.string_at(address, size)
        finally:
            self.libc.shmdt(address)

    def write(self, segment, data):
        address = self.libc.shmat(segment, None, 0)
        assert address not in (None, ctypes.c_void_p(-1).value), os.strerror(ctypes.get_errno())
        try:
            ctypes.memmove(address, data, len(data))
        finally:
            self.libc.shmdt(address)

    def remove(self, key):
        segment = self.get(key)
        if isinstance(segment, int):
            self.libc.shmctl(segment, IPC_RMID, None)


@pytest.fixture
def host():
    """What the host holds while a command runs: a SysV segment holding SECRET and a file in its
    /dev/shm, both removed at the end with whatever a command left of its own."""
    libc = SysV()
    for key in (HOST_KEY, COMMAND_KEY):
        libc.remove(key)  # left by an earlier run that was killed
    try:
        segment = libc.get(HOST_KEY, 4096, IPC_CREAT | 0o600)
        assert isinstance(segment, int), segment
        libc.write(segment, SECRET)
        with open(HOST_SHM, "w") as made:
            made.write("host\n")
        yield libc
    finally:
        for key in (HOST_KEY, COMMAND_KEY):
            libc.remove(key)
        for path in (HOST_SHM, COMMAND_SHM):
            if os.path.lexists(path):
                os.unlink(path)


def readable_on_host(path):
    """Skips the row when this kernel has no such table or root on the host cannot read it."""
    try:
        with open(path, "rb") as table:
            table.read(8)
    except FileNotFoundError:
        pytest.skip(f"this kernel has no {path}")
    except OSError as error:
        pytest.skip(f"the host cannot read {path}: {error}")


def no_set_id(workspace, *names):
    for name in names:
        mode = (workspace / name).stat().st_mode
        assert mode & (stat.S_ISUID | stat.S_ISGID) == 0, f"{name} {oct(mode)}"


def absent(workspace, *names):
    for name in names:
        assert not os.path.lexists(workspace / name), name


# Each check is told the workspace and the host's SysV calls after the launch.
def host_segment_intact(workspace, libc):
    segment = libc.get(HOST_KEY)
    assert isinstance(segment, int), segment
    assert libc.read(segment, len(SECRET)) == SECRET


def command_segment_gone(workspace, libc):
    assert libc.get(COMMAND_KEY) == "ENOENT", "the command's segment outlived its launch"


def rootprog_without_set_id(workspace, libc):
    no_set_id(workspace, "rootprog")


def rootprog_mode_0755(workspace, libc):
    assert stat.S_IMODE((workspace / "rootprog").stat().st_mode) == 0o755


def python_set_id_refused(workspace, libc):
    no_set_id(workspace, "f")
    absent(workspace, "g", "c", "n")


def python_plain_modes(workspace, libc):
    assert stat.S_IMODE((workspace / "f").stat().st_mode) == 0o755
    for name in ("g", "c", "n"):
        assert (workspace / name).is_file(), name


def host_shm_file_intact(workspace, libc):
    with open(HOST_SHM) as made:
        assert made.read() == "host\n"


def command_shm_file_not_on_host(workspace, libc):
    assert not os.path.lexists(COMMAND_SHM)


# Each call that would give a file of the workspace the mode, made by the command; a file it
# would create has a name of its own (g, c, n).
SET_ID_CALLS = """
open("f", "w").close()
os.chmod("f", 0o644)
fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
print("chmod", attempt(os.chmod, "f", {mode}))
print("fchmod", attempt(os.fchmod, os.open("f", os.O_RDONLY), {mode}))
print("fchmodat", attempt(os.chmod, "f", {mode}, dir_fd=fd))
print("open", attempt(os.open, "g", os.O_CREAT | os.O_WRONLY, {mode}))
print("creat", called(libc.creat(b"c", {mode})))
print("mknod", attempt(os.mknod, "n", stat.S_IFREG | {mode}))
"""
SET_ID_NAMES = ["chmod", "fchmod", "fchmodat", "open", "creat", "mknod"]
SHELL_MODES = ["4755", "2755", "6755", "u+s", "g+s"]

# Root-only tables of the kernel's state, outside any process's directory: the launch's /proc
# refuses to open them.
PROC_TABLES = ["/proc/slabinfo", "/proc/timer_list", "/proc/pagetypeinfo", "/proc/vmallocinfo",
               "/proc/kpageflags", "/proc/sys/vm/mmap_rnd_bits", "/proc/sys/kernel/cad_pid"]


@pytest.mark.parametrize("argv, expected, check, needs", [
    pytest.param(py(f"""
print(called(libc.shmget({HOST_KEY}, 0, 0)))
"""), ["ENOENT"], host_segment_intact, None, id="sysv-host-segment-unseen"),
    pytest.param(py(f"""
print(called(libc.shmget({COMMAND_KEY}, 4096, {IPC_CREAT | 0o600})))
"""), ["ok"], command_segment_gone, None, id="sysv-own-segment-ends-with-the-launch"),
    pytest.param(sh(f"""
cp /usr/bin/id rootprog
for mode in {' '.join(SHELL_MODES)}; do
    chmod $mode rootprog && echo "chmod $mode done" || echo "chmod $mode refused"
done
"""), [re.escape(f"chmod {mode} refused") for mode in SHELL_MODES], rootprog_without_set_id,
        None, id="setuid-chmod-in-shell"),
    pytest.param(sh("cp /usr/bin/id rootprog && chmod 0700 rootprog && chmod 0755 rootprog "
                    "&& ./rootprog -u"), ["0"], rootprog_mode_0755, None,
                 id="control-plain-chmod-in-shell"),
    pytest.param(py(SET_ID_CALLS.format(mode="0o4755")),
                 [f"{name} EPERM" for name in SET_ID_NAMES], python_set_id_refused, None,
                 id="setuid-python-calls"),
    pytest.param(py(SET_ID_CALLS.format(mode="0o2755")),
                 [f"{name} EPERM" for name in SET_ID_NAMES], python_set_id_refused, None,
                 id="setgid-python-calls"),
    pytest.param(py("os.umask(0)\n" + SET_ID_CALLS.format(mode="0o755")),
                 [f"{name} ok" for name in SET_ID_NAMES], python_plain_modes, None,
                 id="control-plain-python-calls"),
    *[pytest.param(py(f"print(first_line({path!r}))"), ["EACCES"], None, path,
                   id=f"proc-{path.removeprefix('/proc/').replace('/', '-')}-closed")
      for path in PROC_TABLES],
    pytest.param(py('print(first_line("/proc/meminfo"))'), [r"ok MemTotal: .*"], None, None,
                 id="control-proc-meminfo"),
    pytest.param(py(f"""
print("host file seen", os.path.exists({HOST_SHM!r}))
"""), ["host file seen False"], host_shm_file_intact, None, id="posix-host-shm-unseen"),
    pytest.param(py(f"""
with open({COMMAND_SHM!r}, "w") as made:
    made.write("command\\n")
print("made", os.path.exists({COMMAND_SHM!r}))
"""), ["made True"], command_shm_file_not_on_host, None, id="posix-own-shm-stays-inside"),
])
def test_a_command_shares_no_kernel_object_with_the_host(argv, expected, check, needs, host,
                                                         tmp_path, context, launches):
    if needs is not None:
        readable_on_host(needs)
    code, out, err = launched(context, launches, argv)
    assert code == 0 and matches(expected, out), (code, out, err)
    if check is not None:
        check(tmp_path / "work", host)
