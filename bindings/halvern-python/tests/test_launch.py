"""Halvern.launch: which command a launch runs and with what, the program a preflight grant
binds, and the refusals, in the order they are checked."""

import os
import pathlib
import threading
import time

import pytest

import halvern._halvern as h
from conftest import APPROVAL, LyingLength, eventually, raises_exactly, read_all, sandboxed

LaunchError = h.HalvernLaunchError
PermissionError_ = h.HalvernPermissionError

NO_COMMAND = "profile has no command; pass a non-empty argv"
BOUND = ("preflight grant is bound to the profile command; prepare and authorize the requested "
         "argv first")
TIMED_OUT = "the macOS sandboxed command exceeded its prepared timeout"


def runtime_of(text, context, **kwargs):
    return h.Halvern.from_toml(text, context=context, **kwargs)


def approved_runtime(text, context):
    request = h.Halvern.permission_request(text, context=context)
    grant = h.PermissionApprover().approve(request)
    return runtime_of(text, context, grant=grant, request=request)


# Refusals that come before the backend: no native tool runs, so they need no launching.

@pytest.mark.parametrize("argv", ["sh", b"sh", [b"sh"], ["sh", 1], ("sh", None), 5,
                                  {"sh": "x"}])
def test_an_argv_that_is_no_sequence_of_str_is_a_type_error(workspace, context, argv):
    with runtime_of(sandboxed(workspace), context) as runtime:
        with pytest.raises(TypeError, match="argv"):
            runtime.launch(argv)
        with pytest.raises(TypeError, match="argv"):
            runtime.launch(argv=argv)


@pytest.mark.parametrize("argv, message", [
    ([""], "command program must not be empty"),
    (["a\0b"], "command program must not contain a NUL character"),
    (["\0"], "command program must not contain a NUL character"),
    (["sh", "-c", "a\0b"], "command argument must not contain a NUL character"),
    (("sh", "ok", "\0"), "command argument must not contain a NUL character"),
    # The items are read to their end, whatever the length claims.
    (LyingLength(["a\0b"], 2**62), "command program must not contain a NUL character"),
    (LyingLength(["sh", "ok", "\0"], 1), "command argument must not contain a NUL character"),
])
def test_invalid_programs_and_arguments(workspace, context, argv, message):
    with runtime_of(sandboxed(workspace, ["true"]), context) as runtime:
        raises_exactly(LaunchError, message, runtime.launch, argv)


def test_without_argv_a_profile_without_command_has_nothing_to_launch(workspace, context):
    with runtime_of(sandboxed(workspace), context) as runtime:
        for call in (runtime.launch, lambda: runtime.launch(None), lambda: runtime.launch([]),
                     lambda: runtime.launch(argv=None), lambda: runtime.launch(())):
            raises_exactly(LaunchError, NO_COMMAND, call)


def test_a_closed_runtime_launches_nothing(workspace, context):
    runtime = runtime_of(sandboxed(workspace, ["true"]), context)
    runtime.close()
    raises_exactly(LaunchError, "runtime is closed", runtime.launch)
    raises_exactly(LaunchError, "runtime is closed", runtime.launch, ["true"])
    # The argument is read first.
    with pytest.raises(TypeError):
        runtime.launch("true")


def test_a_backend_refusal_is_a_launch_error_with_its_text(tmp_path, context):
    # The policy grants nothing, so the working directory (the context's) is denied.
    text = 'default_profile = "p"\n[profiles.p]\n'
    with runtime_of(text, context) as runtime:
        raises_exactly(LaunchError,
                       f'sandbox preparation failed: working directory "{tmp_path / "work"}" is '
                       f'denied by the effective filesystem policy',
                       runtime.launch, ["true"])


def test_under_a_grant_without_profile_command_nothing_is_authorised(workspace, context):
    with approved_runtime(sandboxed(workspace, body=APPROVAL), context) as runtime:
        raises_exactly(LaunchError, NO_COMMAND, runtime.launch)
        raises_exactly(PermissionError_, BOUND, runtime.launch, ["true"])
        raises_exactly(PermissionError_, BOUND, runtime.launch, ["sh", "-c", "true"])



def test_a_runtime_launches_nothing_once_its_grant_has_expired(workspace, context):
    text = sandboxed(workspace, ["true"], APPROVAL)
    request = h.Halvern.permission_request(text, context=context)
    expires_at = int(time.time()) + 2
    grant = h.PermissionApprover().approve(request, "session", expires_at)
    with runtime_of(text, context, grant=grant, request=request) as runtime:
        # Before the expiry the launch passes the grant and reaches the backend, whose native
        # tools here are empty files.
        with pytest.raises(LaunchError) as reached:
            runtime.launch()
        assert type(reached.value) is LaunchError
        while time.time() < expires_at:
            time.sleep(0.05)
        for argv in (None, ["true", "other", "arguments"], ["false"]):
            raises_exactly(PermissionError_, "permission grant has expired", runtime.launch, argv)
    # A grant without expiry never expires.
    with approved_runtime(text, context) as runtime:
        with pytest.raises(LaunchError) as reached:
            runtime.launch()
        assert type(reached.value) is LaunchError


# Launches.

def test_without_argv_the_profile_command_runs(launch, workspace, context):
    text = sandboxed(workspace, ["sh", "-c", "echo profile $0", "zero"])
    with runtime_of(text, context) as runtime:
        for args, kwargs in [((), {}), ((None,), {}), (([],), {}), ((), {"argv": None})]:
            process = launch(runtime, *args, **kwargs)
            assert read_all(process.read_stdout) == b"profile zero\n"
            assert process.wait().exit_code == 0
            process.close()


def test_an_argv_on_a_profile_without_command_runs_with_the_defaults(launch, workspace, context,
                                                                     monkeypatch):
    monkeypatch.setenv("HALVERN_NOT_CORE", "hidden")
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    with runtime_of(sandboxed(workspace), context) as runtime:
        process = launch(runtime, ["sh", "-c", 'cat; echo "[$HALVERN_NOT_CORE] $PATH"; pwd'])
        # Standard input is the null device, both outputs are piped.
        assert (process.has_stdin(), process.has_stdout(), process.has_stderr()) == \
            (False, True, True)
        assert read_all(process.read_stdout).decode() == f"[] /usr/bin:/bin\n{workspace}\n"
        assert process.wait().exit_code == 0
        process.close()
        # A single program with no arguments.
        process = launch(runtime, ["true"])
        assert process.wait().exit_code == 0
        process.close()


def test_an_argv_takes_everything_but_program_and_arguments_from_the_profile(launch, workspace,
                                                                            context):
    (workspace / "sub").mkdir()
    body = ('working_directory = "sub"\n'
            '[profiles.p.command.environment]\ninherit = "none"\nset = { GREETING = "hi" }\n'
            '[profiles.p.command.stdio]\nstdin = "pipe"\nstderr = "null"\n'
            '[profiles.p.command.timeout]\nmode = "limit"\nmilliseconds = 3000\n')
    text = sandboxed(workspace, ["false", "never"], body)
    with runtime_of(text, context) as runtime:
        process = launch(runtime, ["/bin/sh", "-c", 'echo "$GREETING $0 $1"; pwd; cat; sleep 60',
                                   "zero", "one"])
        assert (process.has_stdin(), process.has_stdout(), process.has_stderr()) == \
            (True, True, False)
        process.write_stdin(b"input\n")
        process.close_stdin()
        assert read_all(process.read_stdout).decode() == f"hi zero one\n{workspace}/sub\ninput\n"
        # The profile's time limit holds: the backend ends the command and says so.
        with pytest.raises(h.HalvernProcessError) as caught:
            process.wait()
        assert caught.value.args[0].startswith("sandbox status check failed: ")
        assert caught.value.args[0].endswith(TIMED_OUT)
        process.close()


@pytest.mark.parametrize("modes, present", [
    (("null", "null", "null"), (False, False, False)),
    (("inherit", "pipe", "inherit"), (False, True, False)),
    (("pipe", "null", "pipe"), (True, False, True)),
])
def test_only_piped_streams_have_an_end_here(launch, workspace, context, modes, present):
    stdin, stdout, stderr = modes
    body = (f'[profiles.p.command.stdio]\nstdin = "{stdin}"\nstdout = "{stdout}"\n'
            f'stderr = "{stderr}"\n')
    with runtime_of(sandboxed(workspace, ["true"], body), context) as runtime:
        process = launch(runtime)
        assert (process.has_stdin(), process.has_stdout(), process.has_stderr()) == present
        assert process.wait().exit_code == 0
        process.close()


def test_a_grant_binds_the_program_and_not_its_arguments(launch, workspace, context):
    text = sandboxed(workspace, ["sh", "-c", "echo authorised"], APPROVAL)
    with approved_runtime(text, context) as runtime:
        process = launch(runtime)
        assert read_all(process.read_stdout) == b"authorised\n"
        process.close()
        process = launch(runtime, ["sh", "-c", "echo other arguments"])
        assert read_all(process.read_stdout) == b"other arguments\n"
        process.close()
        # The program as written is what was authorised: another spelling of it is refused.
        for argv in (["echo", "x"], ["/bin/sh", "-c", "true"], ["sh "]):
            raises_exactly(PermissionError_, BOUND, runtime.launch, argv)


def test_threads_launch_on_one_runtime_at_once(launch, workspace, context):
    with runtime_of(sandboxed(workspace, ["sh", "-c", "echo $$"]), context) as runtime:
        outcomes = []

        def run():
            process = launch(runtime)
            outcomes.append((process.id(), read_all(process.read_stdout), process.wait()))
            process.close()

        threads = [threading.Thread(target=run) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        assert not any(thread.is_alive() for thread in threads)
        assert len(outcomes) == 4
        # Each shell is the first process its own namespace's init starts; the ids the
        # application sees are those of four distinct launches.
        assert [output for _, output, _ in outcomes] == [b"2\n"] * 4
        assert len({pid for pid, _, _ in outcomes}) == 4
        assert [result.exit_code for _, _, result in outcomes] == [0] * 4


def gateway_threads():
    """This process's threads that serve a launch's network gateway."""
    names = []
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except FileNotFoundError:
            continue
    return [name for name in names if name == "network-gateway"]


def test_a_proxied_launch_reaches_the_network_only_through_its_gateway(launch, workspace,
                                                                       context):
    body = ('[profiles.p.network]\nmode = "enabled"\ndomain_mode = "enabled"\n'
            '[[profiles.p.network.domains]]\npattern = "denied.test"\naccess = "deny"\n')
    script = ("curl -sS -o /dev/null -w '%{http_code}\\n' http://denied.test/; "
              'echo "$HTTP_PROXY"; sleep 60')
    with runtime_of(sandboxed(workspace, body=body), context) as runtime:
        process = launch(runtime, ["sh", "-c", script])
        assert gateway_threads() == ["network-gateway"]
        denied = process.read_stdout(100)
        while denied.count(b"\n") < 2:
            denied += process.read_stdout(100)
        status, proxy = denied.decode().splitlines()
        # The gateway itself answers a denied destination.
        assert status == "403"
        assert proxy.startswith("http://127.0.0.1:")
        process.close()
        # Closing tore the gateway down with the rest of the launch.
        assert eventually(lambda: not gateway_threads())


def test_a_process_outlives_its_closed_runtime(launch, workspace, context):
    body = '[profiles.p.command.stdio]\nstdin = "pipe"\n'
    runtime = runtime_of(sandboxed(workspace, ["cat"], body), context)
    process = launch(runtime)
    runtime.close()
    raises_exactly(LaunchError, "runtime is closed", runtime.launch)
    assert process.write_stdin(b"still here") == 10
    process.close_stdin()
    assert read_all(process.read_stdout) == b"still here"
    assert process.wait().exit_code == 0
    process.close()


def test_the_command_inherits_the_environment_as_it_is_at_launch(launch, workspace, context,
                                                                monkeypatch):
    body = '[profiles.p.command.environment]\ninherit = "all"\n'
    with runtime_of(sandboxed(workspace, ["sh", "-c", "echo $HALVERN_AT_LAUNCH"], body),
                    context) as runtime:
        for value in ("first", "second"):
            monkeypatch.setenv("HALVERN_AT_LAUNCH", value)
            process = launch(runtime)
            assert read_all(process.read_stdout).decode() == f"{value}\n"
            process.close()


def test_launches_read_the_environment_safely_while_threads_change_it(context):
    # Another thread changes the environment only while it holds the interpreter lock; a launch
    # that read it without the lock would walk an array that the change frees. Each launch here
    # reads the environment, then fails in preparation (the policy denies its directory).
    stop = threading.Event()

    def churn(prefix):
        # New names make the environment grow, so its array is replaced again and again.
        count = 0
        while not stop.is_set():
            os.environ[f"{prefix}{count}"] = "x" * (count % 100)
            if count % 2:
                del os.environ[f"{prefix}{count - 1}"]
            count += 1

    for index in range(200):
        os.environ[f"HALVERN_CHURN_FILL_{index}"] = "y" * 50
    churners = [threading.Thread(target=churn, args=(f"HALVERN_CHURN_{index}_",))
                for index in range(3)]
    for churner in churners:
        churner.start()
    try:
        with runtime_of('default_profile = "p"\n[profiles.p]\n', context) as runtime:
            end = time.monotonic() + 2
            while time.monotonic() < end:
                with pytest.raises(LaunchError, match="^sandbox preparation failed: "):
                    runtime.launch(["true"])
    finally:
        stop.set()
        for churner in churners:
            churner.join(timeout=60)
        for name in [name for name in os.environ if name.startswith("HALVERN_CHURN_")]:
            del os.environ[name]


def test_a_helper_that_cannot_start_is_a_launch_error(launch, workspace, context, tmp_path,
                                                      monkeypatch):
    native = tmp_path / "broken"
    native.mkdir()
    staged = os.path.join(os.path.dirname(h.__file__), "native", "macos-x86_64")
    for name in ("halvern-launchctl", "halvern-sandbox-exec"):
        (native / name).write_bytes(open(os.path.join(staged, name), "rb").read())
        (native / name).chmod(0o755)
    # A helper that is no program: the job cannot start it.
    (native / "halvern-macos-helper").write_bytes(b"")
    (native / "halvern-macos-helper").chmod(0o755)
    monkeypatch.setenv("HALVERN_NATIVE_DIR", str(native))
    with runtime_of(sandboxed(workspace), context) as runtime:
        with pytest.raises(LaunchError) as caught:
            launch(runtime, ["true"])
        assert caught.value.args[0].startswith("sandbox launch failed: ")
