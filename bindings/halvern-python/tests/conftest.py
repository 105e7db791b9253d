"""Shared fixtures of the binding tests: profiles written as TOML text, a runtime context in the
test's own directory, and a native resource directory of stand-in files.

Runtime creation checks only that the native files exist (it never executes them), so a
directory of empty regular files is enough for every test that does not launch.
"""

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
