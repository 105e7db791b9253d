"""Shared fixtures of the binding tests: profiles written as TOML text, a runtime context in the
test's own directory, and a native resource directory of stand-in files.

Runtime creation checks only that the native files exist (it never executes them), so a
directory of empty regular files is enough for every test that does not launch. Tests that
launch take the `launch` fixture: the staged helper, launcher and sandbox stand-in, and a check
afterwards that none of their launches left anything behind.
"""

import json
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

import halvern._halvern as h


def profile(name="p", body="", default=True):
    """A document of one profile, the default one unless told otherwise."""
    head = f'default_profile = "{name}"\n' if default else ""
    return f"{head}[profiles.{name}]\n{body}"


def with_command(body="", program="/bin/true", args=()):
    """A profile body with a command section."""
    quoted = ", ".join(f'"{arg}"' for arg in args)
    return f'{body}[profiles.p.command]\nprogram = "{program}"\nargs = [{quoted}]\n'


APPROVAL = '[profiles.p.approval]\nmode = "preflight"\n'


def fake_native_dir(directory: pathlib.Path) -> pathlib.Path:
    directory.mkdir(parents=True, exist_ok=True)
    for name in ("halvern-macos-helper", "halvern-sandbox-exec"):
        (directory / name).write_bytes(b"")
    return directory


@pytest.fixture(autouse=True)
def native_dir(tmp_path, monkeypatch):
    directory = fake_native_dir(tmp_path / "native")
    monkeypatch.setenv("HALVERN_NATIVE_DIR", str(directory))
    return directory


@pytest.fixture
def workspace(tmp_path):
    directory = tmp_path / "work"
    directory.mkdir()
    return directory


@pytest.fixture
def context(workspace):
    return h.RuntimeContext(workspace)


class LyingLength:
    """A sequence of `items` whose `__len__` claims `length` items, whatever it holds."""

    def __init__(self, items, length):
        self.items = list(items)
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return self.items[index]


def raises_exactly(error_class, message, call, *args, **kwargs):
    """Runs the call and checks the exception's exact class, its one argument and that it chains
    nothing."""
    with pytest.raises(error_class) as caught:
        call(*args, **kwargs)
    error = caught.value
    assert type(error) is error_class, type(error)
    assert error.args == (message,)
    assert error.__cause__ is None
    return error


def skip_without_system(reason):
    """Ends the test because the machine lacks what it needs: a skip with `reason`, or a failure
    when HALVERN_TESTS_REQUIRE_SYSTEM says that every such test must run (as in CI)."""
    if os.environ.get("HALVERN_TESTS_REQUIRE_SYSTEM", "") not in ("", "0"):
        pytest.fail(f"{reason} (and HALVERN_TESTS_REQUIRE_SYSTEM requires it)")
    pytest.skip(reason)


def start_blocked(call):
    """Starts `call` on a thread that is expected to block inside the extension without the
    interpreter lock, and checks that this thread keeps running Python meanwhile. Returns the
    thread and the list that receives the call's result."""
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(call()))
    thread.start()
    spins = 0
    deadline = time.monotonic() + 0.3
    while time.monotonic() < deadline:
        spins += 1
    assert thread.is_alive() and spins > 1000
    return thread, outcome


# Writes its second argument into the FIFO named first once told to on standard input, or after
# 30 s, so that a read that wrongly kept the interpreter lock fails the test instead of hanging.
FIFO_WRITER = """
import select, sys
select.select([sys.stdin], [], [], 30)
with open(sys.argv[1], "w") as fifo:
    fifo.write(sys.argv[2])
"""


def read_fifo_without_lock(fifo, text, call):
    """Runs `call`, which reads the FIFO, on a thread; checks that it blocks there without the
    interpreter lock, then feeds `text` into the FIFO and returns the call's result."""
    writer = subprocess.Popen([sys.executable, "-c", FIFO_WRITER, str(fifo), text],
                              stdin=subprocess.PIPE, text=True)
    try:
        thread, outcome = start_blocked(call)
        writer.stdin.write("go\n")
        writer.stdin.flush()
        thread.join(timeout=60)
    finally:
        writer.stdin.close()
        writer.wait(timeout=60)
    assert not thread.is_alive() and len(outcome) == 1
    return outcome[0]


# Launching: the real helper, launcher and sandbox stand-in of the staged package, and a check
# after each test that nothing a launch started is left behind.

STORAGE_ROOT_PREFIX = "halvern-macos-storage-"
STORAGE_PREFIX = "halvern-macos-launch-"
LABEL_PREFIX = "org.halvern.macos-helper."
# Generous: a dropped process is torn down by a recovery thread that retries every second.
TEARDOWN_LIMIT = 60.0


def cgroup2_mount():
    """The mount point of the cgroup v2 hierarchy, preferring one that shows all of it, or
    None."""
    found = None
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            separator = fields.index("-")
            if fields[separator + 1] == "cgroup2":
                if fields[3] == "/":
                    return fields[4]
                found = found or fields[4]
    return found


def launch_unavailable():
    """Why this machine cannot launch, or None."""
    if os.geteuid() != 0:
        return "launching through the sandbox stand-in needs root"
    mount = cgroup2_mount()
    if mount is None:
        return "launching needs a cgroup v2 mount, and none is mounted"
    if not os.access(mount, os.W_OK):
        return f"launching needs a writable cgroup v2 mount; {mount} is not writable"
    return None


def live_process(pid):
    """The start time (field 22 of its stat) of a process that has not ended, or None. A zombie
    has ended: it waits only for the machine's reaper, which is none of ours."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            text = stat.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    fields = text[text.rindex(")") + 2:].split()
    return None if fields[0] in ("Z", "X") else fields[19]


def eventually(condition, limit=TEARDOWN_LIMIT):
    """Polls `condition` until it holds or `limit` seconds have passed; returns its last
    value."""
    deadline = time.monotonic() + limit
    while not (value := condition()) and time.monotonic() < deadline:
        time.sleep(0.01)
    return value


class Launches:
    """Launches through a runtime and remembers what each launch made: its storage directory
    (whose name is the tail of its job's label and cgroup) and its command's process."""

    def __init__(self, storage):
        # Every launch of this user keeps its directory under one storage root.
        self.storage = storage / f"{STORAGE_ROOT_PREFIX}{os.geteuid()}"
        self.cgroups = pathlib.Path(cgroup2_mount()) / "halvern-launchd" / f"user-{os.geteuid()}"
        self.names = set()
        self.processes = set()
        self.lock = threading.Lock()

    def __call__(self, runtime, *args, **kwargs):
        """runtime.launch(*args, **kwargs), recorded."""
        try:
            process = runtime.launch(*args, **kwargs)
        finally:
            self.remember_storage()
        pid = process.id()
        with self.lock:
            self.processes.add((pid, live_process(pid)))
        return process

    def remember_storage(self):
        with self.lock:
            self.names.update(self.storage_names())

    def storage_names(self):
        if not self.storage.is_dir():
            return []
        return [name for name in os.listdir(self.storage) if name.startswith(STORAGE_PREFIX)]

    def leftovers(self):
        self.remember_storage()
        left = [f"storage {name}" for name in self.storage_names()]
        labels = [LABEL_PREFIX + name for name in sorted(self.names)]
        left += [f"cgroup {label}" for label in labels if (self.cgroups / label).exists()]
        left += [f"process {pid}" for pid, started in sorted(self.processes)
                 if started is not None and live_process(pid) == started]
        for entry in os.listdir("/proc") if labels else ():
            if not entry.isdigit():
                continue
            try:
                membership = pathlib.Path(f"/proc/{entry}/cgroup").read_text()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if any(label in membership for label in labels) and live_process(entry):
                left.append(f"process {entry} in a launch's cgroup")
        return left

    def check_nothing_left(self):
        eventually(lambda: not self.leftovers())
        left = self.leftovers()
        assert not left, f"left behind by the launches: {left}"


@pytest.fixture
def launch(tmp_path, monkeypatch, native_dir):
    """Launches with the staged native tools and a private temporary directory, then checks
    that no storage directory, cgroup or process of those launches remains."""
    reason = launch_unavailable()
    if reason is not None:
        skip_without_system(reason)
    monkeypatch.delenv("HALVERN_NATIVE_DIR")
    storage = tmp_path / "tmp"
    storage.mkdir()
    monkeypatch.setenv("TMPDIR", str(storage))
    launches = Launches(storage)
    yield launches
    launches.check_nothing_left()


def toml_text(value):
    """A TOML basic string of `value` (JSON's escapes are TOML's for these texts)."""
    return json.dumps(value)


def sandboxed(workspace, command=None, body=""):
    """A default profile that may write its workspace, with `command` (a program and its
    arguments, or None) and the further table text `body`."""
    text = (f'default_profile = "p"\n[profiles.p]\n'
            f'[[profiles.p.filesystem.rules]]\ntarget = "absolute"\n'
            f'path = {toml_text(str(workspace))}\naccess = "write"\n')
    if command is not None:
        program, *args = command
        text += (f'[profiles.p.command]\nprogram = {toml_text(program)}\n'
                 f'args = [{", ".join(toml_text(arg) for arg in args)}]\n')
    return text + body


def read_all(read, chunk=1 << 16):
    """Reads one stream of a process to its end."""
    parts = []
    while True:
        part = read(chunk)
        if not part:
            return b"".join(parts)
        parts.append(part)
