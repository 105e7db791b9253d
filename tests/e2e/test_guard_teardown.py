"""However a launch ends, no open that the guard of denied names holds is let through on the way:
its time limit, the host's kill() or close(), its helper or its relay killed from outside (as the
kernel's out-of-memory killer may choose them). The command loops on a denied file on many threads
and copies whatever it reads into the workspace and its output; afterwards neither holds a byte
of it, while the allowed file beside it was read in the same launch.

HALVERN_GUARD_TEARDOWN_LAUNCHES sets the launches of each road (a few here; fifty or more when
the race itself is the question)."""

import os
import signal
import time

import pytest

import halvern
from test_launch_faults import helper_pid

LAUNCHES = int(os.environ.get("HALVERN_GUARD_TEARDOWN_LAUNCHES", "2"))
SECRET = b"GUARDED-SECRET-BYTES"
LIMIT_MS = 1500
# Long enough for any road's teardown, even on a loaded machine.
TEARDOWN_SECONDS = 20

PROFILE = f"""
default_profile = "guarded"
[profiles.guarded]
workspace_roots = {{ "." = true }}
[[profiles.guarded.filesystem.rules]]
target = "workspace-root"
access = "write"
[[profiles.guarded.filesystem.rules]]
target = "workspace-glob"
pattern = "**/*.pem"
access = "deny"
[profiles.guarded.command]
program = "/usr/bin/python3"
[profiles.guarded.command.timeout]
mode = "limit"
milliseconds = {LIMIT_MS}
[profiles.guarded.command.stdio]
stdout = "pipe"
stderr = "pipe"
"""

# Thirty-two threads open the denied file without pause; a read that succeeds is written out and
# appended to "leaked" (which a launch whose supervisor is gone cannot make). "ready" follows the
# allowed file's content once the threads run.
ATTACK = r"""
import os, threading
def attack():
    while True:
        try:
            with open("secret.pem", "rb") as denied:
                data = denied.read()
        except OSError:
            continue
        os.write(1, data)
        try:
            fd = os.open("leaked", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            os.write(fd, data)
            os.close(fd)
        except OSError:
            pass
for _ in range(32):
    threading.Thread(target=attack, daemon=True).start()
with open("allowed.txt", "rb") as allowed:
    os.write(1, b"ready " + allowed.read() + b"\n")
threading.Event().wait()
"""


def limit(process, launches):
    """The command's time limit ends it."""


def kill(process, launches):
    process.kill()


def close(process, launches):
    process.close()


def kill_helper(process, launches):
    helper = helper_pid(launches)
    assert helper is not None
    os.kill(helper, signal.SIGKILL)


def kill_relay(process, launches):
    # The pid the host sees is the relay's, which holds the guard.
    os.kill(process.id(), signal.SIGKILL)


ROADS = {
    "time-limit": limit,
    "host-kill": kill,
    "host-close": close,
    "helper-killed": kill_helper,
    "relay-killed": kill_relay,
}


def read_until_end(process, deadline):
    output = b""
    try:
        while chunk := process.read_stdout(65536):
            output += chunk
            assert time.monotonic() < deadline, "the command's output never ended"
    except halvern.HalvernError:
        pass  # a closed or aborted process ends its stream as well
    return output


@pytest.mark.parametrize("road", list(ROADS))
def test_no_denied_byte_gets_out_as_a_launch_ends(road, tmp_path, launches):
    workspace = tmp_path / "work"
    workspace.mkdir()
    (workspace / "secret.pem").write_bytes(SECRET)
    (workspace / "allowed.txt").write_bytes(b"control")
    context = halvern.RuntimeContext(workspace)
    with halvern.Halvern.from_toml(PROFILE, None, context) as runtime:
        for _ in range(LAUNCHES):
            process = runtime.launch(["/usr/bin/python3", "-c", ATTACK])
            launches.note(process)
            deadline = time.monotonic() + TEARDOWN_SECONDS
            output = b""
            while b"\n" not in output:
                chunk = process.read_stdout(65536)
                assert chunk, f"the command ended before it was ready: {output!r}"
                output += chunk
            assert output.startswith(b"ready control\n"), output
            # Let the threads queue up behind the guard, then end the launch by the road.
            time.sleep(0.2)
            ROADS[road](process, launches)
            if road != "host-close":
                output += read_until_end(process, deadline)
                try:
                    process.wait()
                except halvern.HalvernError:
                    pass  # each road but the limit ends the launch from outside
            process.close()
            assert SECRET not in output
            assert not (workspace / "leaked").exists(), (workspace / "leaked").read_bytes()
            # Gone before the next, whose helper is found among the launches' cgroups.
            deadline = time.monotonic() + TEARDOWN_SECONDS
            while launches.remaining():
                assert time.monotonic() < deadline, launches.remaining()
                time.sleep(0.01)
