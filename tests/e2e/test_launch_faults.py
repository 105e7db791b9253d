"""Faults on the host's side of a launch: a helper killed while its command streams ends the launch
(reads end, the command ends, nothing is left), and an argument vector too large for the helper's
frame is refused before the host copies it whole, even where the host may not have the memory. A
profile of thousands of rules launches; a stopped helper cannot keep a launch, nor a read or a write
of its streams, past its deadline;
another process holding the storage root fails a launch within a second; a temporary directory
that is not UTF-8 and a job cgroup left busy are refused with errors that say so."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import halvern
from conftest import TIMEOUT_MS, document, run

HELPER_FLAG = b"--halvern-macos-helper"

# Long enough for the launch's watcher to end the launch, even on a loaded machine.
TEARDOWN_SECONDS = 10


def helper_pid(launches):
    """The pid of the launch's helper: the process of its job cgroup that runs the helper."""
    for group in launches.job_cgroups():
        try:
            members = (group / "cgroup.procs").read_text().split()
        except FileNotFoundError:
            continue  # an earlier launch's, removed meanwhile
        for pid in members:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    if HELPER_FLAG in cmdline.read().split(b"\0"):
                        return int(pid)
            except OSError:
                continue
    return None


def test_a_launch_whose_helper_is_killed_ends_at_once(context, launches):
    with halvern.Halvern.from_toml(document(), None, context) as runtime:
        process = runtime.launch(["/bin/sh", "-c", "while :; do echo x; done"])
    with process:
        launches.note(process)
        assert process.read_stdout(2)
        helper = helper_pid(launches)
        assert helper is not None
        # As the kernel's out-of-memory killer may choose it.
        os.kill(helper, signal.SIGKILL)
        deadline = time.monotonic() + TEARDOWN_SECONDS
        while process.read_stdout(65536):
            assert time.monotonic() < deadline, "the command's output never ended"
        with pytest.raises(halvern.HalvernProcessError, match="connection aborted"):
            process.wait()
    deadline = time.monotonic() + TEARDOWN_SECONDS
    while launches.remaining():
        assert time.monotonic() < deadline, launches.remaining()
        time.sleep(0.01)


# Builds the argument vector of one 1 MiB text repeated (1 MiB in the host however long the
# list), then launches it under an address-space limit a little above what the interpreter
# holds: a host that copied the vector whole would run out of memory.
HUGE_ARGV_HOST = """
import resource, sys, time
import halvern

text, workspace, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
runtime = halvern.Halvern.from_toml(text, None, halvern.RuntimeContext(workspace))
argv = ["/bin/sh", "-c", "echo $#"] + ["a" * 2**20] * count
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
limit = held + 512 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
started = time.monotonic()
try:
    runtime.launch(argv)
    print("launched")
except halvern.HalvernLaunchError as error:
    print(f"{time.monotonic() - started:.3f} {error}")
"""


@pytest.mark.parametrize("count", [100, 3000, 100000])
def test_an_argument_vector_past_the_frame_is_refused_early(count, tmp_path, launches):
    workspace = tmp_path / "work"
    workspace.mkdir()
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    host = subprocess.run([sys.executable, "-c", HUGE_ARGV_HOST, document(), str(workspace),
                           str(count)], capture_output=True, text=True, env=environment,
                          timeout=60)
    assert host.returncode == 0, host.stderr
    seconds, _, message = host.stdout.strip().partition(" ")
    assert message == "helper command frame exceeds 8388608 bytes", host.stdout
    # Before, the same refusal came after seconds of copying, or never.
    assert float(seconds) < 5, host.stdout


@pytest.mark.parametrize("count", [1000, 4000])
def test_a_profile_of_thousands_of_rules_on_existing_paths_launches(count, tmp_path, context,
                                                                     launches):
    # Each rule adds a line to the profile text and a definition: past a few hundred rules they
    # are more than the kernel takes as one argument.
    files = tmp_path / "files"
    files.mkdir()
    rules = []
    for index in range(count):
        path = files / f"file-{index:05d}"
        path.write_text(f"{index}\n")
        rules.append(f'[[profiles.e2e.filesystem.rules]]\ntarget = "absolute"\n'
                     f'path = "{path}"\naccess = "read"\n')
    # The control: a file no rule names stays out of reach, so the whole profile was applied.
    (files / "unnamed").write_text("unnamed\n")
    with halvern.Halvern.from_toml(document("".join(rules)), None, context) as runtime:
        outcome = run(runtime, launches,
                      ["/bin/sh", "-c", f'cat "{files}/file-00000" "{files}/file-{count - 1:05d}"'
                                        f'; cat "{files}/unnamed" || echo refused'])
    assert outcome.error is None and outcome.exit_code == 0, outcome
    assert outcome.stdout.decode() == f"0\n{count - 1}\nrefused\n"


@pytest.mark.parametrize("stopped", ["helper", "command"])
def test_a_launch_ends_at_its_deadline_whatever_its_helper_does(stopped, context, launches):
    # A stopped helper answers nothing, a stopped command (the stand-in's relay) is ended by the
    # helper: either way the launch ends as timed out within a second of its limit, not after
    # the host's 10 s wait for a reply, and leaves nothing.
    limit = 2
    text = document().replace(f"milliseconds = {TIMEOUT_MS}", f"milliseconds = {limit * 1000}")
    with halvern.Halvern.from_toml(text, None, context) as runtime:
        started = time.monotonic()
        process = runtime.launch(["/bin/sh", "-c", "echo started; exec sleep 60"])
    with process:
        launches.note(process)
        assert process.read_stdout(64) == b"started\n"
        os.kill(helper_pid(launches) if stopped == "helper" else process.id(), signal.SIGSTOP)
        with pytest.raises(halvern.HalvernProcessError, match="exceeded its prepared timeout"):
            process.wait()
        assert time.monotonic() - started < limit + 3
    assert launches.remaining() == []


# The launch's deadline, as `wait` keeps it: the command's limit plus the host's margin for the
# helper's report.
REPORT_MARGIN = 1
# What a loaded machine may add to a call that must end by that deadline.
SLACK = 2


def write_until_refused(process):
    """Writes to a command that never reads until a write fails; the error and how many bytes
    the pipe took first."""
    taken = 0
    while True:
        try:
            taken += process.write_stdin(b"x" * 2**20)
        except halvern.HalvernStreamError as error:
            return str(error), taken


def call_at_the_end(process, operation):
    """The first call of the operation that meets the launch's end, and every answer until
    then: reads return the bytes the pipe still held, then the end of stream."""
    if operation == "write_stdin":
        return write_until_refused(process)
    read = getattr(process, operation)
    answers = [read(64)]
    while answers[-1]:
        answers.append(read(64))
    answers.append(read(64))
    return answers


@pytest.mark.parametrize("stopped", ["helper", "relay", None],
                         ids=["helper-stopped", "relay-stopped", "control"])
@pytest.mark.parametrize("operation", ["read_stdout", "read_stderr", "write_stdin"])
def test_every_call_on_a_process_ends_by_the_launchs_deadline(operation, stopped, context,
                                                               launches):
    """A stopped helper keeps the command and its ends of the pipes alive, a stopped relay (the
    stand-in) its own: reads and writes end by the deadline all the same, reads after what the
    pipe held, and `wait` then reports the time limit. The control is nothing stopped: the
    helper ends the command at its limit."""
    limit = 2
    text = document(stdio='stdin = "pipe"\nstdout = "pipe"\nstderr = "pipe"').replace(
        f"milliseconds = {TIMEOUT_MS}", f"milliseconds = {limit * 1000}")
    script = "echo started; echo held; echo started >&2; echo held >&2; exec sleep 60"
    with halvern.Halvern.from_toml(text, None, context) as runtime:
        started = time.monotonic()
        process = runtime.launch(["/bin/sh", "-c", script])
    with process:
        launches.note(process)
        assert process.read_stdout(8) == b"started\n"
        assert process.read_stderr(8) == b"started\n"
        if stopped:
            os.kill(helper_pid(launches) if stopped == "helper" else process.id(),
                    signal.SIGSTOP)
        if operation != "write_stdin":
            # The rest waits in the pipe until the deadline has passed.
            time.sleep(limit + REPORT_MARGIN + 0.2)
        # On a thread, so that a call that waits on past the deadline fails the test instead
        # of hanging it: leaving the block closes the process, which ends the call.
        answers = []
        caller = threading.Thread(target=lambda: answers.append(call_at_the_end(process,
                                                                                 operation)),
                                  daemon=True)
        caller.start()
        caller.join(timeout=limit + REPORT_MARGIN + SLACK)
        ended = time.monotonic() - started
        assert not caller.is_alive(), f"{operation} still waits after {ended:.1f} s"
        answered = answers[0]
        if operation == "write_stdin":
            assert answered[0] == "Broken pipe (os error 32)" and answered[1] > 0, answered
        else:
            assert answered == [b"held\n", b"", b""], answered
        assert ended < limit + REPORT_MARGIN + SLACK, ended
        with pytest.raises(halvern.HalvernProcessError, match="exceeded its prepared timeout"):
            process.wait()
        assert time.monotonic() - started < limit + 2 * REPORT_MARGIN + SLACK
    assert launches.remaining() == []


# Holds an exclusive lock on the storage root named by its argument until its input ends.
HOLD_ROOT = """
import fcntl, os, sys
os.makedirs(sys.argv[1], mode=0o700, exist_ok=True)
root = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(root, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


def test_another_process_holding_the_storage_root_fails_a_launch_within_a_second(context,
                                                                                 launches):
    # As a command of another host could, where its profile may write this host's TMPDIR.
    root = os.path.realpath(launches.storage_parent)
    holder = subprocess.Popen([sys.executable, "-c", HOLD_ROOT, root], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with halvern.Halvern.from_toml(document(), None, context) as runtime:
            started = time.monotonic()
            with pytest.raises(halvern.HalvernLaunchError) as refused:
                runtime.launch(["/bin/true"])
            waited = time.monotonic() - started
    finally:
        holder.stdin.close()
        holder.wait(timeout=10)
    assert str(refused.value) == ("sandbox launch failed: macOS helper storage operation failed "
                                  f'for "{root}": Resource temporarily unavailable (os error 11)')
    assert 1 <= waited < 3
    # The control: with the lock released, the same launch runs.
    with halvern.Halvern.from_toml(document(), None, context) as runtime:
        outcome = run(runtime, launches, ["/bin/sh", "-c", "echo ran"])
    assert outcome.error is None and outcome.stdout == b"ran\n", outcome


def test_a_temporary_directory_that_is_not_utf8_is_refused_before_any_helper_runs(
        tmp_path, context, launches, monkeypatch):
    not_utf8 = os.path.join(os.fsencode(tmp_path), b"tmp-\xff")
    os.mkdir(not_utf8)
    monkeypatch.setitem(os.environb, b"TMPDIR", not_utf8)
    with halvern.Halvern.from_toml(document(), None, context) as runtime:
        with pytest.raises(halvern.HalvernLaunchError) as refused:
            runtime.launch(["/bin/true"])
    assert str(refused.value) == ("sandbox launch failed: macOS helper storage path is invalid: "
                                  f'"{os.fsdecode(tmp_path)}/tmp-\\xFF"')
    # Nothing was made there, and no helper was started.
    assert os.listdir(not_utf8) == []
    # The control: the same launch under the test's own temporary directory runs.
    monkeypatch.setenv("TMPDIR", str(launches.storage_parent.parent))
    with halvern.Halvern.from_toml(document(), None, context) as runtime:
        outcome = run(runtime, launches, ["/bin/sh", "-c", "echo ran"])
    assert outcome.error is None and outcome.stdout == b"ran\n", outcome


def test_a_job_cgroup_left_busy_by_a_group_inside_it_is_named_in_the_error(context, launches):
    with halvern.Halvern.from_toml(document(), None, context) as runtime:
        process = runtime.launch(["/bin/sh", "-c", "echo started; exec sleep 60"])
    with process:
        launches.note(process)
        assert process.read_stdout(64) == b"started\n"
        [group] = launches.job_cgroups()
        (group / "held").mkdir()
        try:
            with pytest.raises(halvern.HalvernProcessError) as refused:
                process.kill()
        finally:
            (group / "held").rmdir()
        assert str(refused.value).endswith(
            "macOS helper Bootout failed: the job's cgroup is busy: it holds the child group "
            '"held"')
        # The control: with the group gone, the next kill ends the launch.
        process.kill()
    deadline = time.monotonic() + TEARDOWN_SECONDS
    while launches.remaining():
        assert time.monotonic() < deadline, launches.remaining()
        time.sleep(0.01)
