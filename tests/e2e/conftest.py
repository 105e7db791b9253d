"""Shared ground of the end-to-end tests: they drive the staged package through its public API
only, as a host application would, and launch real commands under the sandbox stand-in.

Every test gets a system temporary directory of its own, where its launches keep their private
storage, and ends by checking that none of its launches left a process, a cgroup, a storage
directory or a gateway thread behind. The demo's own helpers (examples/demo.py) drive the
processes and find what is left, so the tests and the demo judge a launch the same way.
"""

import os
import pathlib
import sys

import pytest

import halvern

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

import demo  # noqa: E402

REQUIRE_SYSTEM = "HALVERN_TESTS_REQUIRE_SYSTEM"

# A command of these tests that runs longer than this is ended by the backend, so no case can
# hang; none needs more than a few seconds.
TIMEOUT_MS = 60000


def missing_system():
    """Why this machine cannot launch, or None: launches need root (namespaces, the sandbox's
    confinement) and a writable cgroup v2 hierarchy (one job cgroup per launch)."""
    if os.geteuid() != 0:
        return "launches need root"
    mount = demo.cgroup2_mount()
    if mount is None:
        return "launches need a cgroup v2 hierarchy, and none is mounted"
    if not os.access(mount, os.W_OK):
        return f"launches need a writable cgroup v2 hierarchy, and {mount} is not writable"
    return None


@pytest.fixture(autouse=True)
def system():
    reason = missing_system()
    if reason is None:
        return
    if os.environ.get(REQUIRE_SYSTEM, "") not in ("", "0"):
        pytest.fail(f"{reason} (and {REQUIRE_SYSTEM} requires it)")
    pytest.skip(reason)


@pytest.fixture(autouse=True)
def launches(tmp_path, monkeypatch):
    """The launches of one test, noted as they run; at the end nothing of them may be left."""
    storage = tmp_path / "launch-tmp"
    storage.mkdir()
    monkeypatch.setenv("TMPDIR", str(storage))
    # The staged package's own native directory, never a replacement from the environment.
    monkeypatch.delenv("HALVERN_NATIVE_DIR", raising=False)
    noted = demo.Launches(storage)
    yield noted
    assert noted.remaining() == []


@pytest.fixture
def context(tmp_path):
    """The runtime context of a workspace of the test's own."""
    (tmp_path / "work").mkdir()
    return halvern.RuntimeContext(tmp_path / "work")


def document(body="", command="", stdio="", environment="", name="e2e"):
    """A profile that may read its workspace, with a command run by /bin/sh under a bounded
    timeout; `body` and the three command sections are TOML added to it."""
    return f"""
default_profile = "{name}"
[profiles.{name}]
workspace_roots = {{ "." = true }}
{body}
[[profiles.{name}.filesystem.rules]]
target = "workspace-root"
access = "read"

[profiles.{name}.command]
program = "/bin/sh"
{command}
[profiles.{name}.command.timeout]
mode = "limit"
milliseconds = {TIMEOUT_MS}
[profiles.{name}.command.stdio]
{stdio}
[profiles.{name}.command.environment]
{environment}
"""


def run(runtime, launches, argv=None, stdin=b""):
    """Launches under the runtime (the profile command without `argv`), drives the process to its
    end and returns the demo's Outcome; its output streams must end with it."""
    with runtime.launch(argv) as process:
        outcome = demo.drive(process, stdin, launches)
    assert not outcome.lingered, "an output stream stayed open after the command ended"
    return outcome
