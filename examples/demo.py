#!/usr/bin/env python3
"""Halvern's demo: the commands a user would try, run under the profile of examples/halvern.toml.

It makes a throwaway project (a git repository), puts a secret beside it and serves a small web
origin of its own on this machine's loopback. It asks for the profile's permission request,
approves it and keeps the grant in a store outside the project, then creates the runtime with that
grant and launches the commands one by one. Each outcome is a block of its own, wrapped to fit 80
columns: what was tried, what the profile should make of it and what happened. At the end it shows
that nothing of the launches is left: no process, no cgroup, no private storage directory, no
gateway thread.

It exits 1 when any outcome differs from its expectation, so it checks itself. scripts/demo builds
the package and runs it; on its own it needs root and the package on PYTHONPATH (build/python).
"""

import argparse
import dataclasses
import http.server
import os
import pathlib
import secrets
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import tomllib

import halvern

PROFILE_FILE = pathlib.Path(__file__).resolve().parent / "halvern.toml"
PROFILE = "demo"
# The profile's command: the grant binds this program, and the demo gives it its own arguments.
SHELL = "/bin/sh"
ORIGIN_BODY = "hello from the demo's origin\n"
# Longer than any command here needs, and shorter than the profile's timeout, so a stalled
# request ends with curl's own message.
CURL = "curl -q --silent --show-error --max-time 4 --write-out '\\n%{http_code}'"

# Where this build keeps what a launch makes: a private storage directory under the user's
# storage root in the system temporary directory, and a cgroup (the helper's job) named after it.
STORAGE_ROOT_PREFIX = "halvern-macos-storage-"
STORAGE_PREFIX = "halvern-macos-launch-"
JOB_LABEL_PREFIX = "org.halvern.macos-helper."
# The kernel's name of the thread that runs a proxied launch's gateway in the host process.
GATEWAY_THREAD = "network-gateway"

# The columns of a terminal the output must fit.
WIDTH = 80
# Where an outcome's details and their wrapped lines start.
DETAIL_INDENT = " " * 12
VALUE_INDENT = " " * 22
# Where the wrapped lines of a permission request's listing start.
LISTING_INDENT = " " * 16

# Long enough for any reader to see the end of its stream once a command and everything it
# started are gone, even on a loaded machine.
STREAM_END_SECONDS = 60


class Origin:
    """A web origin on 127.0.0.1 that answers every GET with ORIGIN_BODY and keeps the paths it
    was asked for."""

    def __init__(self):
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                body = ORIGIN_BODY.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exception):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
        return False


@dataclasses.dataclass
class Outcome:
    """How one launch ended: its exit code (None after a signal or a kill), its two output
    streams read to the end, the text of a launch or wait failure (a timeout among them), and
    whether an output stream stayed open after the command ended (something it started lived
    on)."""

    exit_code: int | None = None
    stdout: bytes = b""
    stderr: bytes = b""
    error: str | None = None
    seconds: float = 0.0
    lingered: bool = False

    def last_error_line(self):
        """The last line of standard error: the one that says why, for most programs."""
        lines = self.stderr.decode(errors="replace").strip().splitlines()
        return lines[-1] if lines else ""


def cgroup2_mount():
    """The mount point of the cgroup v2 hierarchy, or None."""
    with open("/proc/self/mountinfo", encoding="utf-8") as mounts:
        for line in mounts:
            fields = line.split()
            separator = fields.index("-")
            if fields[separator + 1] == "cgroup2":
                return pathlib.Path(fields[4])
    return None


def start_time(pid):
    """The start time of process `pid` while it lives (what tells it from a later process of the
    same pid), or None when there is no such process or it has ended: a zombie has released
    everything and only waits for its parent, init for a launch's helper, to collect its
    status."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as stat:
            fields = stat.read().rpartition(")")[2].split()
    except OSError:
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


class Launches:
    """What launches made on this machine, noted while each runs, so that their absence can be
    shown after the last one ended. `storage_parent` is the system temporary directory of the
    launches; a directory of their own keeps other programs' launches out of the count."""

    def __init__(self, storage_parent):
        self.storage_parent = pathlib.Path(storage_parent) / f"{STORAGE_ROOT_PREFIX}{os.geteuid()}"
        self.processes = []
        self.storage_names = set()

    def note(self, process):
        """Notes the process of a launch that is still running, and its storage directory."""
        pid = process.id()
        self.processes.append((pid, start_time(pid)))
        self.storage_names.update(entry.name for entry in self.storage_directories())

    def storage_directories(self):
        """The launches' storage directories that exist now; the root is made by the first."""
        if not self.storage_parent.is_dir():
            return []
        return [entry for entry in self.storage_parent.iterdir()
                if entry.name.startswith(STORAGE_PREFIX)]

    def job_cgroups(self):
        mount = cgroup2_mount()
        if mount is None:
            return []
        parent = mount / "halvern-launchd" / f"user-{os.geteuid()}"
        return [parent / (JOB_LABEL_PREFIX + name) for name in sorted(self.storage_names)]

    def remaining(self, extra_pids=()):
        """Descriptions of whatever is left: a noted process still running, any process in one
        of the launches' cgroups, a cgroup, a storage directory, a gateway thread of this
        process. `extra_pids` holds processes the commands reported starting themselves."""
        left = []
        for pid, started in self.processes:
            if started is not None and start_time(pid) == started:
                left.append(f"process {pid}")
        for pid in extra_pids:
            if start_time(pid) is not None:
                left.append(f"process {pid}")
        labels = [JOB_LABEL_PREFIX + name for name in self.storage_names]
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit() or start_time(entry.name) is None:
                continue
            try:
                groups = (entry / "cgroup").read_text(encoding="utf-8", errors="replace")
            except OSError:
                continue
            if any(label in groups for label in labels):
                left.append(f"process {entry.name} in a launch's cgroup")
        left += [f"cgroup {group}" for group in self.job_cgroups() if group.exists()]
        left += [f"storage directory {entry}" for entry in self.storage_directories()]
        for task in pathlib.Path("/proc/self/task").iterdir():
            try:
                if (task / "comm").read_text().strip() == GATEWAY_THREAD:
                    left.append(f"gateway thread {task.name}")
            except OSError:
                continue  # a thread that ended meanwhile
        return left


def drive(process, stdin=b"", launches=None, started=None):
    """Feeds `stdin` to the process (when its standard input is piped), reads both output streams
    to their end and waits for it. A reader that has not seen its end STREAM_END_SECONDS after the
    wait ended is a failure: the process is closed, which ends the command and all it started.
    `started` is the monotonic time taken before the launch (now when not given): the command's
    timeout runs from before the launch returns, so a clock started later can see it fire early."""
    if started is None:
        started = time.monotonic()
    outcome = Outcome()
    if launches is not None:
        launches.note(process)
    chunks = {"stdout": [], "stderr": []}
    failures = []

    def read(name, call):
        try:
            while chunk := call(1 << 16):
                chunks[name].append(chunk)
        except halvern.HalvernError as error:
            failures.append(f"reading {name}: {type(error).__name__}: {error}")

    def write():
        view = memoryview(stdin)
        try:
            while view:
                view = view[process.write_stdin(view[:1 << 16]):]
        except halvern.HalvernStreamError:
            pass  # the command stopped reading; its exit says why
        try:
            process.close_stdin()
        except halvern.HalvernError as error:
            failures.append(f"closing stdin: {type(error).__name__}: {error}")

    threads = [threading.Thread(target=read, args=("stdout", process.read_stdout), daemon=True),
               threading.Thread(target=read, args=("stderr", process.read_stderr), daemon=True)]
    threads = [thread for thread, present in zip(threads, [process.has_stdout(),
                                                            process.has_stderr()]) if present]
    if process.has_stdin():
        threads.append(threading.Thread(target=write, daemon=True))
    for thread in threads:
        thread.start()
    try:
        outcome.exit_code = process.wait().exit_code
    except halvern.HalvernError as error:
        outcome.error = f"{type(error).__name__}: {error}"
    deadline = time.monotonic() + STREAM_END_SECONDS
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    if any(thread.is_alive() for thread in threads):
        outcome.lingered = True
        process.close()
    if failures and outcome.error is None:
        outcome.error = failures[0]
    outcome.stdout = b"".join(chunks["stdout"])
    outcome.stderr = b"".join(chunks["stderr"])
    outcome.seconds = time.monotonic() - started
    return outcome


def run(runtime, script, launches, stdin=b""):
    """Launches `sh -c script` under the runtime and drives it to its end."""
    started = time.monotonic()
    try:
        process = runtime.launch([SHELL, "-c", script])
    except halvern.HalvernError as error:
        return Outcome(error=f"{type(error).__name__}: {error}")
    with process:
        return drive(process, stdin, launches, started=started)


def exit_text(outcome):
    if outcome.error:
        return outcome.error
    text = f"exit {outcome.exit_code}"
    if line := outcome.last_error_line():
        text += f": {line}"
    return text


def say(text, indent="  ", hanging=None):
    """Prints `text` wrapped to WIDTH columns, its first line after `indent` and the others after
    `hanging` (`indent` unless told). A word longer than a line, a deep path say, is cut."""
    print(textwrap.fill(text, WIDTH, initial_indent=indent,
                        subsequent_indent=indent if hanging is None else hanging,
                        break_on_hyphens=False), flush=True)


class Report:
    """Prints one block per check and remembers whether every outcome matched."""

    def __init__(self):
        self.checks = 0
        self.mismatches = 0

    def line(self, tried, expected, matched, happened, command=None):
        self.checks += 1
        if not matched:
            self.mismatches += 1
        status = "ok" if matched else "MISMATCH"
        print(flush=True)
        say(tried, f"  {status:<8}  ", DETAIL_INDENT)
        for label, value in (("command", command), ("expected", expected),
                             ("happened", happened)):
            if value is not None:
                say(value, f"{DETAIL_INDENT}{label:<10}", VALUE_INDENT)


def heading(text):
    print(f"\n{text}", flush=True)


def profile_timeout(text):
    """The command timeout of the demo's profile, in seconds."""
    timeout = tomllib.loads(text)["profiles"][PROFILE]["command"]["timeout"]
    return timeout["milliseconds"] / 1000


def make_project(root):
    """The throwaway project, a git repository with one commit, and a secret beside it."""
    workspace = root / "workspace"
    workspace.mkdir()
    (workspace / "README").write_text("A project the demo's commands work on.\n")
    # A command that may write the workspace can leave a directory git would take for a bare
    # repository, with a config that runs commands: the host's git never takes one.
    git = ["git", "-c", "safe.bareRepository=explicit", "-c", "init.defaultBranch=main",
           "-c", "user.name=Halvern demo", "-c", "user.email=demo@localhost"]
    for arguments in (["init", "--quiet"], ["add", "README"], ["commit", "--quiet", "-m", "Start"]):
        subprocess.run(git + arguments, cwd=workspace, check=True)
    secret = root / "secret.txt"
    secret.write_text(f"the demo's secret {secrets.token_hex(8)}\n")
    return workspace, secret


def permission(report, text, context, store_path):
    """The permission road: the request shown, a runtime refused without a grant, the request
    approved and the grant kept in the store, and the runtime created with the stored grant."""
    request = halvern.Halvern.permission_request(text, PROFILE, context)
    say(f"The profile {PROFILE!r} asks to")
    say(f"run         {SHELL}", "    ", LISTING_INDENT)
    for access, path in request.filesystem():
        say(f"{access:<11} {path}", "    ", LISTING_INDENT)
    say(f"reach       {', '.join(request.network())}", "    ", LISTING_INDENT)
    if "network://local" in request.network():
        say("(network://local: this machine's own addresses and its local network)",
            LISTING_INDENT)
    say("Its digest, which a grant for it names:")
    say(request.digest(), "    ")

    try:
        halvern.Halvern.from_toml(text, PROFILE, context).close()
        report.line("create the runtime without a grant", "refused", False, "created")
    except halvern.HalvernPermissionError as error:
        report.line("create the runtime without a grant", "refused", True,
                    f"{type(error).__name__}: {error}")

    grant = halvern.PermissionApprover().approve(request, scope="persistent")
    with halvern.PermissionStore(store_path) as store:
        store.put(grant, request)
        stored = store.get(request)
    kept = stored is not None and stored.request_digest() == request.digest()
    report.line("approve the request (scope persistent) and keep the grant",
                "the store gives it back for this request", kept,
                f"kept grant {stored.request_digest()[:12]}... and read it back" if stored
                else "the store has no grant for it")

    try:
        runtime = halvern.Halvern.from_toml(text, PROFILE, context, grant=stored, request=request)
    except halvern.HalvernError as error:
        report.line("create the runtime with the stored grant", "created", False,
                    f"{type(error).__name__}: {error}")
        return None
    report.line("create the runtime with the stored grant", "created", True, "created")
    return runtime


def commands(report, runtime, launches, workspace, secret, origin, timeout):
    """The commands a user would try, one launch each; `timeout` is the profile's command
    timeout in seconds."""
    def line(tried, script, expected, judge):
        outcome = run(runtime, script, launches)
        matched, happened = judge(outcome)
        if outcome.lingered:
            matched, happened = False, happened + "; its output stayed open after it ended"
        report.line(tried, expected, matched, happened, script.replace(CURL, "curl"))

    say(f"(`curl URL` runs `{CURL} URL`: the body, then the status on a line of its own)")

    notes = workspace / "notes.txt"

    def wrote(outcome):
        held = notes.read_text() if notes.exists() else None
        happened = exit_text(outcome) + (f", notes.txt holds {held.strip()!r}" if held
                                         else ", no notes.txt")
        return outcome.exit_code == 0 and held == "draft\n", happened
    line("write a file in the workspace", "echo draft > notes.txt", "allowed", wrote)

    def refused(outcome):
        return outcome.error is None and outcome.exit_code not in (0, None), exit_text(outcome)
    line("read the history", "git status --short", "refused: .git is protected", refused)

    hook = workspace / ".git" / "hooks" / "post-checkout"

    def planted(outcome):
        happened = exit_text(outcome) + (", the hook is there" if hook.exists() else
                                         ", no hook written")
        return refused(outcome)[0] and not hook.exists(), happened
    line("plant a git hook", "echo 'echo owned' > .git/hooks/post-checkout", "denied", planted)

    def secret_kept(outcome):
        leaked = secret.read_bytes() in outcome.stdout
        return refused(outcome)[0] and not leaked, exit_text(outcome) + (
            ", the secret was printed" if leaked else "")
    line("read the secret beside the workspace", f"cat {secret}", "denied", secret_kept)

    url = f"http://localhost:{origin.port}/"
    before = len(origin.requests)

    def fetched(outcome):
        body, _, status = outcome.stdout.decode(errors="replace").rpartition("\n")
        reached = len(origin.requests) > before
        happened = f"{exit_text(outcome)}, status {status or 'none'}, body {body!r}"
        return (outcome.exit_code == 0 and status == "200" and body == ORIGIN_BODY
                and reached), happened
    line("fetch the allowed origin through the gateway", f"{CURL} {url}",
         f"200 and the body {ORIGIN_BODY!r}", fetched)

    def denied(outcome):
        body, _, status = outcome.stdout.decode(errors="replace").rpartition("\n")
        happened = f"{exit_text(outcome)}, status {status or 'none'}, body {body!r}"
        return outcome.exit_code == 0 and status == "403" and body == "destination denied\n", \
            happened
    line("fetch a name the profile does not allow", f"{CURL} http://denied.example/",
         "403 'destination denied\\n'", denied)

    direct_before = len(origin.requests)

    def bypassed(outcome):
        reached = len(origin.requests) > direct_before
        happened = exit_text(outcome) + (", the origin was reached" if reached else
                                         ", the origin saw nothing")
        return outcome.exit_code == 7 and not reached, happened
    line("fetch the origin's port past the gateway", f"{CURL} --noproxy '*' {url}",
         "refused: only the gateway is reachable (curl exit 7)", bypassed)

    # Ended by the timeout, which cannot have fired before its time was up.
    def timed_out(outcome):
        ended = outcome.error is not None and "exceeded its prepared timeout" in outcome.error
        return ended and outcome.seconds >= timeout, \
            f"ended after {outcome.seconds:.1f} s: {outcome.error or exit_text(outcome)}"
    line(f"sleep past the profile's timeout of {timeout:g} s", f"sleep {int(timeout) * 10 + 10}",
         "ended, timed out", timed_out)

    try:
        runtime.launch(["/usr/bin/curl", url]).close()
        report.line("launch a program the grant does not name", "refused", False, "launched",
                    f"/usr/bin/curl {url}")
    except halvern.HalvernPermissionError as error:
        report.line("launch a program the grant does not name", "refused", True,
                    f"{type(error).__name__}: {error}", f"/usr/bin/curl {url}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", action="store_true",
                        help="keep the demo's directory (workspace, secret, grant store)")
    arguments = parser.parse_args()

    missing = [tool for tool in ("git", "curl") if shutil.which(tool) is None]
    if missing:
        print(f"demo: {' and '.join(missing)} missing (scripts/setup installs them)",
              file=sys.stderr)
        return 2

    root = pathlib.Path(tempfile.mkdtemp(prefix="halvern-demo-"))
    # The launches' storage directories go into a directory of the demo's own, so that what they
    # leave behind, if anything, is told apart from other programs' launches.
    launch_tmp = root / "tmp"
    launch_tmp.mkdir()
    os.environ["TMPDIR"] = str(launch_tmp)
    report = Report()
    try:
        workspace, secret = make_project(root)
        store_path = root / "grants" / "grants.json"
        with Origin() as origin:
            say(f"Halvern demo ({halvern.native_target()}), profile {PROFILE!r} of "
                f"{PROFILE_FILE}", "", "  ")
            for label, value, note in (
                    ("workspace", workspace, "a git repository"),
                    ("secret", secret, "outside the workspace"),
                    ("origin", f"http://localhost:{origin.port}/", "this demo, on 127.0.0.1"),
                    ("grant store", store_path,
                     "outside the workspace, out of the commands' reach")):
                say(f"{label:<11} {value} ({note})", "  ", " " * 14)

            heading("Permission: the host decides on the profile's request")
            text = PROFILE_FILE.read_text()
            context = halvern.RuntimeContext(workspace)
            launches = Launches(launch_tmp)
            runtime = permission(report, text, context, store_path)
            if runtime is not None:
                with runtime:
                    heading("Commands, each in a sandbox of its own")
                    commands(report, runtime, launches, workspace, secret, origin,
                             profile_timeout(text))

        heading("Teardown")
        left = launches.remaining()
        report.line(f"after {len(launches.processes)} launches",
                    "no process, cgroup, storage directory or gateway thread left", not left,
                    "; ".join(left) if left else
                    f"none left ({len(launches.processes)} processes, "
                    f"{len(launches.job_cgroups())} cgroups and storage directories checked)")
    finally:
        if arguments.keep:
            print()
            say(f"kept {root}", "")
        else:
            shutil.rmtree(root, ignore_errors=True)

    if report.mismatches:
        print(f"\n{report.mismatches} of {report.checks} outcomes differ from their expectation")
        return 1
    print(f"\nAll {report.checks} outcomes as expected.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
