"""A launch ends with its host: when the host process dies without closing its process, the launch's
helper ends every process of the launch, a daemon in a session of its own among them, and removes
the launch's cgroup and storage."""

import os
import subprocess
import sys
import time
import types

import pytest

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
