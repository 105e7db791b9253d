"""Process objects at the end of a launch and side by side: a kill ends everything a command
started, runtimes launch from several threads at once, and the check of what launches leave
behind sees what a running launch holds."""

import os
import subprocess
import threading
import time

import halvern
from conftest import document

import demo

# Starts a grandchild in a session of its own (out of the command's process group, as a daemon
# would), says so, and keeps running. The command's pids are those of its own namespace, so the
# grandchild is found from here by its argument, which holds MARK.
ESCAPER = 'setsid sleep 300.{mark} & echo started; exec sleep 300'


def pids_running(argument):
    """The pids of this machine's processes that run sleep with `argument`."""
    wanted = b"sleep\0" + argument.encode() + b"\0"
    pids = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/cmdline", "rb") as cmdline:
                if cmdline.read() == wanted:
                    pids.append(int(entry.name))
        except OSError:
            continue
    return pids


def session_of(pid):
    with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
        return int(stat.read().rpartition(")")[2].split()[3])


def read_line(process):
    line = b""
    while not line.endswith(b"\n"):
        chunk = process.read_stdout(1)
        assert chunk, f"the command ended its output after {line!r}"
        line += chunk
    return line.decode()


def test_kill_ends_a_command_and_the_grandchild_it_moved_to_a_session_of_its_own(context,
                                                                                   launches):
    with halvern.Halvern.from_toml(document(), None, context) as runtime:
        mark = f"{os.getpid()}{time.monotonic_ns()}"
        process = runtime.launch(["/bin/sh", "-c", ESCAPER.format(mark=mark)])
    with process:
        launches.note(process)
        assert read_line(process) == "started\n"
        # Wait until the grandchild leads a session of its own, not setsid still starting.
        deadline = time.monotonic() + 30
        while len(pids_running(f"300.{mark}")) != 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        [grandchild] = pids_running(f"300.{mark}")
        while session_of(grandchild) != grandchild and time.monotonic() < deadline:
            time.sleep(0.01)
        assert session_of(grandchild) == grandchild
        assert demo.start_time(grandchild) is not None
        assert process.try_wait() is None

        process.kill()
        assert process.try_wait().exit_code is None
        assert process.wait().exit_code is None
        # Every copy of the output's write end went with the processes.
        assert process.read_stdout(1) == b""
        assert launches.remaining([grandchild]) == []


def test_three_runtimes_launch_from_three_threads_at_once(tmp_path, launches):
    count = 3
    # Each command reports its name, then waits for a word on its standard input; the words are
    # sent only once all three run, so the three were alive together.
    command = 'args = ["-c", "echo \\"$NAME started\\"; read word; echo \\"$NAME $word\\""]'
    stdio = 'stdin = "pipe"'
    runtimes = []
    for index in range(count):
        workspace = tmp_path / f"work-{index}"
        workspace.mkdir()
        text = document(command=command, stdio=stdio, environment=f'set = {{ NAME = "r{index}" }}')
        runtimes.append(halvern.Halvern.from_toml(text, None, halvern.RuntimeContext(workspace)))
    start = threading.Barrier(count, timeout=60)
    running = threading.Barrier(count, timeout=120)
    results = [None] * count

    def launch(index):
        start.wait()
        with runtimes[index].launch() as process:
            launches.note(process)
            first = read_line(process)
            running.wait()
            alive = process.try_wait() is None
            process.write_stdin(f"word-{index}\n".encode())
            outcome = demo.drive(process)
            results[index] = (first, alive, outcome)

    threads = [threading.Thread(target=launch, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=180)
    assert not any(thread.is_alive() for thread in threads)
    for runtime in runtimes:
        runtime.close()
    for index, (first, alive, outcome) in enumerate(results):
        assert first == f"r{index} started\n"
        assert alive
        assert outcome.error is None and outcome.exit_code == 0, outcome
        assert not outcome.lingered
        assert outcome.stdout == f"r{index} word-{index}\n".encode()


# The check every test ends with must see what a launch holds, or it would pass on any leak.
def test_what_a_running_launch_holds_is_seen_until_it_ends(context, launches):
    with halvern.Halvern.from_toml(document(), None, context) as runtime:
        with runtime.launch(["/bin/sleep", "300"]) as process:
            launches.note(process)
            pid = process.id()
            held = launches.remaining()
            process.kill()
    assert f"process {pid}" in held
    # The command and the helper in the job's cgroup, the cgroup, the storage directory.
    assert sum(item.endswith("in a launch's cgroup") for item in held) >= 2, held
    assert sorted({item.split()[0] for item in held}) == ["cgroup", "process", "storage"], held
    assert launches.remaining() == []


def test_a_living_process_counts_as_left_and_an_ended_one_waiting_to_be_collected_does_not(
        launches):
    living = subprocess.Popen(["/bin/sleep", "300"])
    ended = subprocess.Popen(["/bin/true"])
    try:
        # Not collected yet: a zombie until the wait below.
        deadline = time.monotonic() + 30
        while demo.start_time(ended.pid) is not None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert launches.remaining([living.pid, ended.pid]) == [f"process {living.pid}"]
    finally:
        living.kill()
        living.wait()
        ended.wait()
    assert launches.remaining([living.pid]) == []
