"""Opens that may wait (a FIFO's, a file's whose lease they break) are made by threads of the
stand-in's supervisor, a bounded number at once; every other open is made at once, so that with
every such thread taken the standard devices still open. A signal that the command handles
interrupts a FIFO open that waits as it does without supervision: the handler runs, and the open
ends with EINTR, or goes on waiting when the handler asked for restarts."""

import os
import subprocess

import pytest

import halvern
from conftest import run
# The workspace writable and *.pem denied at any depth, so names are supervised; the
# stand-in's bound on opens that wait at once.
from test_names_during_launch import PROFILE, WAITING_OPENS


def launched(context, launches, argv):
    with halvern.Halvern.from_toml(PROFILE, None, context) as runtime:
        outcome = run(runtime, launches, argv)
    assert outcome.error is None, outcome
    return outcome.exit_code, outcome.stdout.decode(), outcome.stderr.decode()


# Each device opened as a shell's redirection opens it (for writing, creating, truncating) or
# read through openat2 (which always reaches the supervisor), first with no open waiting, then
# with every waiting thread taken by FIFO writers without a reader; one more writer is refused.
DEVICES_SCRIPT = f"""
import ctypes, errno, os, subprocess, time
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long

class open_how(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64), ("resolve", ctypes.c_uint64)]

def read_open(path):
    how = open_how(os.O_RDONLY, 0, 0)
    fd = libc.syscall(437, -100, path.encode(), ctypes.byref(how), ctypes.sizeof(how))
    if fd < 0:
        return errno.errorcode[ctypes.get_errno()]
    os.close(fd)
    return "ok"

def write_open(path):
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))
        return "ok"
    except OSError as error:
        return errno.errorcode[error.errno]

def devices():
    opened = [write_open("/dev/null")]
    opened += [read_open(f"/dev/{{name}}") for name in ("null", "zero", "full", "random",
                                                         "urandom")]
    shell = subprocess.run(["/bin/sh", "-c", "echo x > /dev/null"], capture_output=True)
    return " ".join(opened + [str(shell.returncode), repr(shell.stderr.decode())])

def held(pid):
    with open(f"/proc/{{pid}}/wchan") as f:
        return f.read().startswith("seccomp_do_user_notification")

def writer():
    pid = os.fork()
    if pid == 0:
        try:
            os.close(os.open("fifo", os.O_WRONLY))
            os._exit(0)
        except OSError as error:
            os._exit(2 if error.errno == errno.EAGAIN else 3)
    return pid

print("idle", devices(), flush=True)
os.mkfifo("fifo")
writers = [writer() for _ in range({WAITING_OPENS})]
deadline = time.monotonic() + 20
while not all(held(pid) for pid in writers) and time.monotonic() < deadline:
    time.sleep(0.01)
time.sleep(0.1)  # the last held opens taken by the supervisor
print("full", devices(), flush=True)
extra = writer()
print("one more", os.waitstatus_to_exitcode(os.waitpid(extra, 0)[1]), flush=True)
reader = os.open("fifo", os.O_RDONLY)
codes = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in writers]
print("writers", sorted(set(codes)), flush=True)
"""


def test_opens_that_cannot_wait_take_no_waiting_thread(context, launches):
    code, out, err = launched(context, launches, ["/usr/bin/python3", "-c", DEVICES_SCRIPT])
    lines = out.splitlines()
    assert code == 0 and len(lines) == 4, (out, err)
    idle, full = lines[0].split(" ")[1:], lines[1].split(" ")[1:]
    # /dev/null written, and read with the others the profile grants (/dev/full may be left out
    # of the grants), as the shell's redirection: the same with every waiting thread taken.
    assert [idle[i] for i in (0, 1, 2, 4, 5, 6, 7)] == ["ok"] * 5 + ["0", "''"], out
    assert full == idle, out
    assert lines[2:] == ["one more 2", "writers [0]"], out


# A writer of a FIFO whose reader opens it only once the writer's SIGALRM handler has run (the
# signal's byte on the wakeup descriptor), or after some seconds: how the writer's open ended,
# and whether the handler ran while it waited. The handler raises (so that the interrupted open
# ends in Python too) unless it asks for restarts; `helper` adds a thread beside the main one,
# which blocks the signal or reads a pipe meanwhile: the kernel gives the process's signal to
# the main thread whenever that thread does not block it, whatever the other threads do.
ALARM_SCRIPT = """
import os, select, signal, sys, threading
restart, ignored = (word == "yes" for word in sys.argv[1:4:2])
helper = sys.argv[2]
os.mkfifo("fifo")
wakeups, wakeup = os.pipe()
reader = os.fork()
if reader == 0:
    os.close(wakeup)
    ran, _, _ = select.select([wakeups], [], [], 3)
    fd = os.open("fifo", os.O_RDWR)
    os.read(fd, 1)
    os._exit(0 if ran else 1)
os.close(wakeups)

class Alarm(Exception):
    pass

def handler(number, frame):
    if not restart:
        raise Alarm()

if ignored:
    signal.signal(signal.SIGALRM, signal.SIG_IGN)
else:
    signal.signal(signal.SIGALRM, handler)
    signal.siginterrupt(signal.SIGALRM, not restart)
os.set_blocking(wakeup, False)
signal.set_wakeup_fd(wakeup)
if helper != "none":
    started = threading.Event()
    quiet, _ = os.pipe()
    def beside():
        if helper == "blocks":
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
        started.set()
        os.read(quiet, 1)
    threading.Thread(target=beside, daemon=True).start()
    started.wait()
signal.setitimer(signal.ITIMER_REAL, 0.5)
try:
    fd = os.open("fifo", os.O_WRONLY)
    result = "opened"
except Alarm:
    result = "interrupted"
    fd = os.open("fifo", os.O_WRONLY)
signal.setitimer(signal.ITIMER_REAL, 0)
os.write(fd, b"x")
os.close(fd)
ran = os.waitstatus_to_exitcode(os.waitpid(reader, 0)[1]) == 0
print(result, "handler while waiting" if ran else "handler not run while waiting")
"""


@pytest.mark.parametrize("restart, helper, ignored, expected", [
    pytest.param("no", "none", "no", "interrupted handler while waiting", id="eintr"),
    pytest.param("yes", "none", "no", "opened handler while waiting", id="sa-restart"),
    pytest.param("no", "blocks", "no", "interrupted handler while waiting",
                 id="eintr-other-thread-blocks"),
    pytest.param("no", "reads", "no", "interrupted handler while waiting",
                 id="eintr-other-thread-reads"),
    pytest.param("yes", "reads", "no", "opened handler while waiting",
                 id="sa-restart-other-thread-reads"),
    pytest.param("no", "none", "yes", "opened handler not run while waiting",
                 id="control-ignored"),
])
def test_a_handled_signal_interrupts_a_waiting_open(restart, helper, ignored, expected, tmp_path,
                                                    context, launches):
    argv = ["/usr/bin/python3", "-c", ALARM_SCRIPT, restart, helper, ignored]
    unconfined = tmp_path / "unconfined"
    unconfined.mkdir()
    control = subprocess.run(argv, cwd=unconfined, capture_output=True, timeout=30, check=True)
    assert control.stdout.decode() == expected + "\n"
    code, out, err = launched(context, launches, argv)
    assert (code, out) == (0, expected + "\n"), err


# The command holds a read lease on a file of its own while a child opens it for writing (or
# truncates it), which waits for the lease's break; meanwhile the holder's own calls go on at
# once (a new name, a truncation and an open for writing of other files), then it gives the
# lease up and the child's call ends. The child's descriptor is as it asked for it (blocking);
# one that asks not to wait is told so at once.
LEASE_SCRIPT = """
import errno, fcntl, os, signal, sys, time
F_SETLEASE, F_RDLCK, F_UNLCK = 1024, 0, 2
broken = []
signal.signal(signal.SIGIO, lambda number, frame: broken.append(number))

def child(action):
    pid = os.fork()
    if pid == 0:
        try:
            if action == "open":
                fd = os.open("leased", os.O_WRONLY)
                os._exit(10 if fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK else 0)
            if action == "open without waiting":
                try:
                    os.open("leased", os.O_WRONLY | os.O_NONBLOCK)
                    os._exit(0)
                except BlockingIOError:
                    os._exit(11)
            os.truncate("leased", 1)
            os._exit(0)
        except OSError:
            os._exit(12)
    return pid

with open("leased", "w") as f:
    f.write("held")
def take_lease():
    # The supervisor closes its own copy of the last child's descriptor just after handing it
    # over: a moment later the file is open for writing no more.
    holder = os.open("leased", os.O_RDONLY)
    for _ in range(200):
        try:
            fcntl.fcntl(holder, F_SETLEASE, F_RDLCK)
            return holder
        except BlockingIOError:
            time.sleep(0.01)
    sys.exit("the file stays open for writing")

for step, action in enumerate(("open", "truncate", "open without waiting")):
    holder = take_lease()
    broken.clear()
    pid = child(action)
    deadline = time.monotonic() + 10
    while not broken and time.monotonic() < deadline:
        time.sleep(0.01)
    start = time.monotonic()
    os.mkdir(f"made-{step}")
    with open(f"other-{step}", "w") as other:
        other.write("x")
    os.truncate(f"other-{step}", 0)
    quick = time.monotonic() - start < 5
    fcntl.fcntl(holder, F_SETLEASE, F_UNLCK)
    os.close(holder)
    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    print(action, "broken" if broken else "not broken", "meanwhile at once" if quick else
          "meanwhile held", "child", code, flush=True)
"""


def test_a_lease_holds_only_the_call_that_breaks_it(tmp_path, context, launches):
    argv = ["/usr/bin/python3", "-c", LEASE_SCRIPT]
    unconfined = tmp_path / "unconfined"
    unconfined.mkdir()
    control = subprocess.run(argv, cwd=unconfined, capture_output=True, timeout=60, check=True)
    expected = "".join(f"{action} broken meanwhile at once child {code}\n" for action, code in
                       (("open", 0), ("truncate", 0), ("open without waiting", 11)))
    assert control.stdout.decode() == expected
    code, out, err = launched(context, launches, ["/usr/bin/python3", "-c", LEASE_SCRIPT])
    assert (code, out) == (0, expected), err
