"""A launch ends with its host: when the host process dies without closing its process, the launch's
helper ends every process of the launch, a daemon in a session of its own among them, and removes
the launch's cgroup and storage; a host killed at any moment of its launch leaves nothing either,
once the next launch of its storage root has swept what a host killed before its launcher ran
leaves."""

import os
import subprocess
import sys
import time
import types

import pytest

import halvern
from conftest import document

# The command may write its workspace.
WRITABLE = document().replace('access = "read"', 'access = "write"')

# The host: launches the command through the public API, reports the command's pid, and on a line
# from the test ends as asked, without closing anything.
HOST = """
import sys
import halvern

text, workspace, command = sys.argv[1:]
runtime = halvern.Halvern.from_toml(text, None, halvern.RuntimeContext(workspace))
process = runtime.launch(["/bin/sh", "-c", command])
print(process.id(), flush=True)
if sys.stdin.readline() == "exit\\n":
    sys.exit(0)
sys.stdin.readline()  # killed meanwhile
"""

# Long enough for the helper to see its host gone and end the launch, even on a loaded machine.
TEARDOWN_SECONDS = 10


def size(path):
    return path.stat().st_size if path.exists() else 0


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.mark.parametrize("end", [pytest.param("kill", id="sigkill"),
                                 pytest.param("exit", id="sys-exit-without-close")])
def test_a_dead_host_leaves_nothing_of_its_launch(end, tmp_path, launches):
    workspace = tmp_path / "work"
    workspace.mkdir()
    # Made here: a workspace without ".git" takes no new entries at its top level.
    ticks = workspace / "ticks"
    ticks.touch()
    # A daemon in a session of its own, out of the command's process group, keeps writing.
    command = f"setsid sh -c 'while :; do echo x >> {ticks}; sleep 0.01; done' & exec sleep 300"
    # A new interpreter that imports the package the way this one does.
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    host = subprocess.Popen([sys.executable, "-c", HOST, WRITABLE, str(workspace), command],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            env=environment)
    try:
        pid = int(host.stdout.readline())
        launches.note(types.SimpleNamespace(id=lambda: pid))
        assert wait_for(lambda: size(ticks) > 0, TEARDOWN_SECONDS), "the daemon never wrote"

        if end == "kill":
            host.kill()
        else:
            host.stdin.write("exit\n")
            host.stdin.flush()
        host.wait(timeout=TEARDOWN_SECONDS)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()

    time.sleep(1)
    settled = size(ticks)
    time.sleep(0.3)
    assert size(ticks) == settled, "the daemon lives on"
    assert wait_for(lambda: launches.remaining() == [], TEARDOWN_SECONDS), launches.remaining()


# The host: says when it starts launching, then launches; the test kills it at a chosen moment.
LAUNCHING_HOST = """
import sys
import halvern

text, workspace = sys.argv[1:]
runtime = halvern.Halvern.from_toml(text, None, halvern.RuntimeContext(workspace))
print("launching", flush=True)
runtime.launch(["/bin/sh", "-c", "exec sleep 300"])
print("launched", flush=True)
sys.stdin.readline()
"""


def processes_naming(text):
    """The pids of the processes whose command line holds `text` (a launch's helper and watcher
    name their storage directory)."""
    wanted = text.encode()
    found = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/cmdline", "rb") as cmdline:
                if wanted in cmdline.read():
                    found.append(int(entry.name))
        except OSError:
            continue
    return found


# From before the launcher runs to after the command starts; a launch takes some tens of
# milliseconds here.
@pytest.mark.parametrize("delay_ms", [0, 2, 5, 10, 15, 20, 30, 45, 60, 90, 150, 400])
def test_a_host_killed_during_launch_leaves_nothing(delay_ms, tmp_path, context, launches):
    workspace = tmp_path / "work"
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    host = subprocess.Popen([sys.executable, "-c", LAUNCHING_HOST, document(), str(workspace)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            env=environment)
    seen = set()
    try:
        assert host.stdout.readline() == "launching\n"
        # The names of the launch's storage, noted while they exist: they name its cgroup.
        killed_at = time.monotonic() + delay_ms / 1000
        while time.monotonic() < killed_at:
            seen.update(entry.name for entry in launches.storage_directories())
        host.kill()
        host.wait(timeout=TEARDOWN_SECONDS)
        seen.update(entry.name for entry in launches.storage_directories())
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
    launches.storage_names.update(seen)
    storage_root = str(launches.storage_parent)
    assert wait_for(lambda: processes_naming(storage_root) == [], TEARDOWN_SECONDS), \
        processes_naming(storage_root)
    # The next launch of the same storage root sweeps what a host killed before its launcher ran
    # leaves; itself, it leaves nothing either (the fixture checks).
    with halvern.Halvern.from_toml(document(), None, context) as runtime:
        with runtime.launch(["/bin/true"]) as process:
            launches.note(process)
            process.wait()
    assert wait_for(lambda: launches.remaining() == [], TEARDOWN_SECONDS), launches.remaining()
