"""The sandbox process object: streams, status, termination and closing, driven through the real
helper, launcher and sandbox stand-in."""

import pytest

import halvern._halvern as h
from conftest import raises_exactly, read_all, sandboxed

ProcessError = h.HalvernProcessError
StreamError = h.HalvernStreamError

CLOSED = "sandbox process is closed"


@pytest.fixture
def runtime(workspace, context):
    with h.Halvern.from_toml(sandboxed(workspace), context=context) as runtime:
        yield runtime


@pytest.fixture
def piped_runtime(workspace, context):
    """Standard input piped as well."""
    body = '[profiles.p.command]\nprogram = "true"\n[profiles.p.command.stdio]\nstdin = "pipe"\n'
    with h.Halvern.from_toml(sandboxed(workspace, body=body), context=context) as runtime:
        yield runtime


def sh(launch, runtime, script):
    return launch(runtime, ["sh", "-c", script])


@pytest.mark.parametrize("script, exit_code", [
    ("exit 0", 0),
    ("exit 3", 3),
    ("exit 255", 255),
    ("kill -KILL $$", None),
    ("kill -TERM $$", None),
])
def test_the_end_is_reported_and_kept(launch, runtime, script, exit_code):
    process = sh(launch, runtime, script)
    first = process.wait()
    assert type(first) is h.ProcessResult
    assert first.exit_code == exit_code
    assert process.wait().exit_code == exit_code
    assert process.wait_for().exit_code == exit_code
    assert process.try_wait().exit_code == exit_code
    process.close()


def test_output_and_end_through_the_streams(launch, runtime):
    process = sh(launch, runtime, "echo out; echo err >&2; exit 4")
    assert process.id() > 0
    assert (process.has_stdin(), process.has_stdout(), process.has_stderr()) == \
        (False, True, True)
    assert read_all(process.read_stdout) == b"out\n"
    assert read_all(process.read_stderr) == b"err\n"
    # At the end of the stream, every later read is empty too.
    assert process.read_stdout(10) == b""
    assert process.read_stdout(10) == b""
    assert process.wait().exit_code == 4
    process.close()


def test_input_written_and_closed_reaches_the_command(launch, piped_runtime):
    process = launch(piped_runtime, ["cat"])
    assert process.has_stdin()
    assert process.write_stdin(b"") == 0
    assert process.write_stdin(b"one ") == 4
    assert process.write_stdin(bytearray(b"two ")) == 4
    assert process.write_stdin(memoryview(b"three ")) == 6
    assert process.write_stdin([102, 111, 117, 114]) == 4
    process.close_stdin()
    assert not process.has_stdin()
    raises_exactly(StreamError, "stdin is not piped or is closed", process.write_stdin, b"x")
    process.close_stdin()
    assert read_all(process.read_stdout) == b"one two three four"
    assert process.wait().exit_code == 0
    process.close()


def test_kill_ends_a_running_command(launch, runtime):
    process = sh(launch, runtime, "sleep 60")
    assert process.try_wait() is None
    assert process.kill() is None
    assert process.try_wait().exit_code is None
    assert process.kill() is None
    assert process.wait().exit_code is None
    assert read_all(process.read_stdout) == b""
    process.close()


def test_kill_after_an_observed_exit_keeps_the_code(launch, runtime):
    process = sh(launch, runtime, "exit 7")
    assert process.wait().exit_code == 7
    process.kill()
    assert process.wait().exit_code == 7
    process.close()
    assert process.close() is None


def test_closing_ends_the_command_and_refuses_later_operations(launch, runtime):
    process = sh(launch, runtime, "sleep 60")
    assert process.close() is None
    for call in (process.id, process.has_stdin, process.has_stdout, process.has_stderr,
                 process.try_wait, process.wait, process.wait_for, process.kill,
                 process.close_stdin, lambda: process.read_stdout(1),
                 lambda: process.read_stderr(1), lambda: process.write_stdin(b"x")):
        raises_exactly(ProcessError, CLOSED, call)
    assert process.read_stdout(0) == b""
    assert process.read_stderr(0) == b""
    assert process.close() is None
    assert process.__enter__() is process
    assert process.__exit__(None, None, None) is False
