"""Shared fixtures of the binding tests: profiles written as TOML text, a runtime context in the
test's own directory, and a native resource directory of stand-in files.

Runtime creation checks only that the native files exist (it never executes them), so a
directory of empty regular files is enough for every test that does not launch.
"""

import pathlib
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
