"""The sandbox process object: streams, status, termination and closing, driven through the real
helper, launcher and sandbox stand-in."""

import array
import gc
import os
import pathlib
import signal
import threading
import time

import pytest

import halvern._halvern as h
from conftest import (LyingLength, eventually, live_process, raises_exactly, read_all, sandboxed,
                      start_blocked)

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
    with pytest.raises(AttributeError):
        first.exit_code = 1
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


def test_argument_conversion(launch, piped_runtime):
    process = launch(piped_runtime, ["cat"])
    for read, name in ((process.read_stdout, "read_stdout"), (process.read_stderr, "read_stderr")):
        raises_exactly(OverflowError, f"{name}() argument 'size' must not be negative", read, -1)
        raises_exactly(OverflowError, f"{name}() argument 'size' must be less than 2**64", read,
                       2**64)
    with pytest.raises(TypeError):
        process.read_stdout("1")
    with pytest.raises(TypeError):
        process.write_stdin("text")
    with pytest.raises(TypeError):
        process.write_stdin([1, "2"])
    with pytest.raises(ValueError):
        process.write_stdin([256])
    assert process.write_stdin(data=b"kw") == 2
    process.close_stdin()
    assert process.read_stdout(size=10) == b"kw"
    process.close()


@pytest.mark.parametrize("data, expected", [
    (b"bytes", b"bytes"),
    (bytearray(b"bytearray"), b"bytearray"),
    (memoryview(b"view"), b"view"),
    (memoryview(b"chars").cast("c"), b"chars"),
    (memoryview(b"abcd").cast("B", (2, 2)), b"abcd"),
    # Strided: not one piece of memory, so read item by item.
    (memoryview(b"s-t-r-i-d-e-d")[::2], b"strided"),
    ([108, 105, 115, 116], b"list"),
    ((0, 255), b"\x00\xff"),
    (array.array("B", b"array"), b"array"),
    # Items of a wider type are the bytes they name, never their memory.
    (array.array("i", [1, 2]), b"\x01\x02"),
    (memoryview(array.array("I", [65])), b"A"),
    (LyingLength([104, 105], 2**62), b"hi"),
    (LyingLength([104, 105], 0), b"hi"),
])
def test_write_stdin_takes_byte_buffers_whole_and_other_sequences_by_item(
        launch, piped_runtime, data, expected):
    process = launch(piped_runtime, ["cat"])
    assert process.write_stdin(data) == len(expected)
    process.close_stdin()
    assert read_all(process.read_stdout) == expected
    process.close()


@pytest.mark.parametrize("data, error", [
    (array.array("i", [300]), ValueError),
    (array.array("b", [-1]), ValueError),
    ([0, 256], ValueError),
    ([2**100], ValueError),
    ([1, "2"], TypeError),
    ([1.0], TypeError),
    ("text", TypeError),
    ({1, 2}, TypeError),
    (5, TypeError),
])
def test_write_stdin_refuses_what_names_no_bytes_and_writes_nothing(launch, piped_runtime, data,
                                                                     error):
    process = launch(piped_runtime, ["cat"])
    with pytest.raises(error, match="data"):
        process.write_stdin(data)
    process.close_stdin()
    assert read_all(process.read_stdout) == b""
    process.close()


def test_a_stream_that_is_not_piped(launch, workspace, context):
    body = '[profiles.p.command.stdio]\nstdout = "null"\nstderr = "null"\n'
    with h.Halvern.from_toml(sandboxed(workspace, ["true"], body), context=context) as runtime:
        process = launch(runtime)
        assert not process.has_stdout()
        assert not process.has_stderr()
        assert process.read_stdout(0) == b""
        raises_exactly(StreamError, "stream is not piped or is closed", process.read_stdout, 1)
        raises_exactly(StreamError, "stream is not piped or is closed", process.read_stderr, 1)
        raises_exactly(StreamError, "stdin is not piped or is closed", process.write_stdin, b"")
        assert process.close_stdin() is None
        process.close()


def test_a_huge_read_size_returns_what_one_read_gives(launch, runtime):
    process = sh(launch, runtime, "head -c 3000000 /dev/zero")
    for size in (2**40, 2**63, 2**64 - 1):
        part = process.read_stdout(size)
        assert 0 < len(part) <= 1 << 20
        assert part == bytes(len(part))
    process.close()


def test_a_large_output_arrives_whole_and_in_order(launch, runtime):
    line = b"0123456789abcdefghijklmnopqrstu\n"
    size = 64 << 20
    process = sh(launch, runtime, f"yes {line[:-1].decode()} | head -c {size}")
    output = read_all(process.read_stdout, 1 << 20)
    assert len(output) == size
    assert output == line * (size // len(line))
    assert process.wait().exit_code == 0
    process.close()


def test_the_end_of_a_command_nobody_observed_is_replaced_by_kill(launch, runtime):
    process = sh(launch, runtime, "exit 5")
    pid = process.id()
    assert read_all(process.read_stdout) == b""
    assert eventually(lambda: live_process(pid) is None)
    process.kill()
    assert process.wait().exit_code is None
    process.close()


def children_of(pid):
    children = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rpartition(")")[2].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            children.append(int(entry.name))
    return children


def test_the_id_is_the_relay_whose_namespace_runs_the_command(launch, runtime):
    """The command runs in a PID namespace of its own, under the init that the process the
    application sees (the relay) started."""
    process = sh(launch, runtime, "exec sleep 60")
    pid = process.id()

    def command_lines():
        try:
            return [pathlib.Path(f"/proc/{child}/cmdline").read_bytes()
                    for init in children_of(pid) for child in children_of(init)]
        except OSError:
            return []
    assert eventually(lambda: command_lines() == [b"sleep\x0060\0"])
    assert pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0].endswith(
        b"/halvern-sandbox-exec")
    process.close()
    assert live_process(pid) is None


def test_leaving_a_with_block_closes_and_keeps_the_exception(launch, runtime):
    with sh(launch, runtime, "sleep 60") as process:
        assert process.try_wait() is None
    raises_exactly(ProcessError, CLOSED, process.try_wait)
    with pytest.raises(KeyError):
        with sh(launch, runtime, "sleep 60") as process:
            raise KeyError("from the block")
    raises_exactly(ProcessError, CLOSED, process.try_wait)


def test_two_threads_closing_at_once_both_return(launch, runtime):
    process = sh(launch, runtime, "sleep 60")
    barrier = threading.Barrier(2)
    outcomes = []

    def close():
        barrier.wait()
        outcomes.append(process.close())

    threads = [threading.Thread(target=close) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert outcomes == [None, None]
    raises_exactly(ProcessError, CLOSED, process.kill)


def test_a_timeout_is_reported_by_every_wait_until_killed(launch, workspace, context):
    body = '[profiles.p.command.timeout]\nmode = "limit"\nmilliseconds = 200\n'
    with h.Halvern.from_toml(sandboxed(workspace, ["sleep", "60"], body),
                             context=context) as runtime:
        process = launch(runtime)
        for call in (process.wait, process.wait, process.try_wait):
            with pytest.raises(ProcessError) as caught:
                call()
            assert caught.value.args[0].startswith("sandbox status check failed: ")
            assert caught.value.args[0].endswith(
                "the macOS sandboxed command exceeded its prepared timeout")
        process.kill()
        assert process.wait().exit_code is None
        process.close()


def test_a_process_freed_while_its_command_runs_is_torn_down(launch, runtime):
    process = sh(launch, runtime, "exec sleep 60")
    pid = process.id()
    del process
    gc.collect()
    # The backend's recovery ends it; the fixture checks that its job and storage go too.
    assert eventually(lambda: live_process(pid) is None)


# Several threads on one process.

def test_a_second_reader_fails_at_once_while_the_first_blocks(launch, runtime):
    process = sh(launch, runtime, "sleep 60")
    reader, outcome = start_blocked(lambda: process.read_stdout(10))
    assert not process.has_stdout()
    raises_exactly(StreamError, "stream is not piped or is closed", process.read_stdout, 1)
    # Presence tests and status polls are not held up by the read.
    assert process.has_stderr()
    assert process.try_wait() is None
    process.close()
    reader.join(timeout=60)
    assert not reader.is_alive()
    assert outcome == [b""]


def test_a_second_writer_fails_at_once_while_the_first_blocks(launch, piped_runtime):
    process = launch(piped_runtime, ["sleep", "60"])
    # More than a pipe holds, to a command that never reads.
    writer, outcome = start_blocked(lambda: process.write_stdin(bytes(1 << 20)))
    assert not process.has_stdin()
    raises_exactly(StreamError, "stdin is not piped or is closed", process.write_stdin, b"x")
    process.close()
    writer.join(timeout=60)
    assert not writer.is_alive()


def test_a_waiting_thread_holds_up_no_other_call(launch, runtime):
    # The wait holds the process only while it polls, never while it sleeps between polls.
    process = sh(launch, runtime, "sleep 60")
    waiter, waited = start_blocked(process.wait)
    answers = []

    def calls():
        for _ in range(20):
            answers.append((process.id() > 0, process.try_wait(), process.has_stdout()))

    caller = threading.Thread(target=calls)
    caller.start()
    caller.join(timeout=60)
    assert not caller.is_alive()
    assert answers == [(True, None, True)] * 20
    process.kill()
    waiter.join(timeout=60)
    assert not waiter.is_alive()
    assert [result.exit_code for result in waited] == [None]
    process.close()


def test_closing_returns_while_other_threads_block_in_read_and_wait(launch, runtime):
    process = sh(launch, runtime, "sleep 60")
    reader, read = start_blocked(lambda: process.read_stdout(10))
    waiter, waited = start_blocked(process.wait)
    assert process.close() is None
    for thread in (reader, waiter):
        thread.join(timeout=60)
        assert not thread.is_alive()
    assert read == [b""]
    assert [result.exit_code for result in waited] == [None]
    raises_exactly(ProcessError, CLOSED, process.read_stdout, 1)


def test_closing_stdin_during_a_write_closes_it_when_the_write_ends(launch, piped_runtime):
    # The command reads nothing for two seconds, so the write blocks on the full pipe; then it
    # counts its input up to the end, which comes only once the pipe is closed.
    process = launch(piped_runtime, ["sh", "-c", "sleep 2; wc -c"])
    size = 1 << 20
    writer, written = start_blocked(lambda: process.write_stdin(bytes(size)))
    assert process.close_stdin() is None
    assert not process.has_stdin()
    raises_exactly(StreamError, "stdin is not piped or is closed", process.write_stdin, b"x")
    writer.join(timeout=60)
    assert not writer.is_alive()
    assert written == [size]
    # The stream did not come back to its slot: it was closed, and the command saw the end.
    assert not process.has_stdin()
    counted = []
    reader = threading.Thread(target=lambda: counted.append(read_all(process.read_stdout)))
    reader.start()
    reader.join(timeout=60)
    assert not reader.is_alive(), "the command never saw the end of its input"
    assert counted[0].strip() == str(size).encode()
    assert process.wait().exit_code == 0
    process.close()


def test_signals_do_not_interrupt_launches_streams_waits_and_teardowns(launch, piped_runtime):
    # Python's handlers are installed without restarting system calls, so a blocked call of
    # the main thread sees EINTR for each signal.
    received = []
    previous = signal.signal(signal.SIGUSR1, lambda number, frame: received.append(number))
    stop = threading.Event()
    main = threading.get_ident()

    def interrupt():
        while not stop.wait(0.001):
            signal.pthread_kill(main, signal.SIGUSR1)

    interrupter = threading.Thread(target=interrupt)
    interrupter.start()
    try:
        process = launch(piped_runtime, ["sh", "-c", "sleep 1; head -c 200000 > /dev/null; "
                                         "sleep 1; echo late; sleep 1"])
        # The write blocks until the command reads, the read until it writes, the wait until
        # it ends.
        data = bytes(200000)
        while data:
            data = data[process.write_stdin(data):]
        assert process.read_stdout(100) == b"late\n"
        assert process.wait().exit_code == 0
        process.close()
        # And a teardown of a running command.
        running = launch(piped_runtime, ["sleep", "60"])
        running.close()
    finally:
        stop.set()
        interrupter.join(timeout=60)
        signal.signal(signal.SIGUSR1, previous)
    assert received


# Ctrl-C during a blocking call: the default SIGINT handler raises KeyboardInterrupt, which ends
# the call at once, and the command runs on until the host ends it.
@pytest.mark.parametrize("call", [
    pytest.param(lambda process: process.wait(), id="wait"),
    pytest.param(lambda process: process.wait_for(), id="wait_for"),
    pytest.param(lambda process: process.read_stdout(10), id="read_stdout"),
    pytest.param(lambda process: process.read_stderr(10), id="read_stderr"),
    # More than a pipe holds, to a command that never reads.
    pytest.param(lambda process: process.write_stdin(bytes(1 << 20)), id="write_stdin"),
])
def test_ctrl_c_ends_a_blocking_call_and_leaves_the_command_running(launch, piped_runtime, call):
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    process = launch(piped_runtime, ["sleep", "60"])
    sent = []

    def interrupt():
        time.sleep(0.5)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    interrupter = threading.Thread(target=interrupt)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(process)
        ended = time.monotonic()
    finally:
        interrupter.join(timeout=60)
    # Interrupted, not waiting for the command's end a minute later; well under a second on an
    # idle machine, with room here for a loaded one.
    assert ended - sent[0] < 10
    assert process.try_wait() is None
    process.kill()
    assert process.wait().exit_code is None
    process.close()


def test_a_signal_handler_may_close_the_process_it_interrupts(launch, runtime):
    process = sh(launch, runtime, "sleep 60")
    previous = signal.signal(signal.SIGUSR1, lambda number, frame: process.close())
    try:
        timer = threading.Timer(0.3, signal.pthread_kill, (threading.get_ident(),
                                                            signal.SIGUSR1))
        timer.start()
        # The close ends the command, so the wait that ran the handler sees its end.
        assert process.wait().exit_code is None
        timer.join(timeout=60)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    raises_exactly(ProcessError, CLOSED, process.try_wait)
