"""A name that the host also shows through another mount of the same files (a bind mount, a
recursive bind and its submounts, a bind of a bind) is denied there exactly as through the
workspace: a plain open, openat2, an open to write and a listing alike, while an allowed name
reached the same way still works. A mount the host makes after the launch started does not reach
the launch at all. The layouts are made in a private mount namespace of the test's own, where the
launches run."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

# Run by the host in its own mount namespace: makes the layout, launches the probe under the
# profile through the public API, makes the late mounts once the probe waits for them, and
# prints what the probe printed.
DRIVER = r"""
import json, os, pathlib, subprocess, sys, time
import demo, halvern
spec = json.load(sys.stdin)
for command in spec["before"]:
    subprocess.run(["sh", "-c", command], check=True)
launches = demo.Launches(pathlib.Path(spec["storage"]))
context = halvern.RuntimeContext(spec["workspace"])
with halvern.Halvern.from_toml(spec["profile"], None, context) as runtime:
    with runtime.launch(["/usr/bin/python3", "-c", spec["probe"]] + spec["rows"]) as process:
        launches.note(process)
        if spec["after"]:
            waiting = pathlib.Path(spec["workspace"]) / "waiting"
            deadline = time.monotonic() + 20
            while not waiting.exists():
                assert time.monotonic() < deadline, "the probe never waited"
                time.sleep(0.01)
            for command in spec["after"]:
                subprocess.run(["sh", "-c", command], check=True)
            (pathlib.Path(spec["workspace"]) / "go").touch()
        outcome = demo.drive(process, b"", launches)
json.dump({"stdout": outcome.stdout.decode(errors="replace"),
           "stderr": outcome.stderr.decode(errors="replace"),
           "exit_code": outcome.exit_code, "remaining": launches.remaining()}, sys.stdout)
"""

# Each row is "action:path"; the result of each is "ok" or the name of its errno.
PROBE = r"""
import ctypes, errno, json, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long

class open_how(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64), ("resolve", ctypes.c_uint64)]

def attempt(action, path):
    try:
        if action == "read":
            with open(path, "rb") as f:
                f.read()
        elif action == "openat2":
            how = open_how(os.O_RDONLY, 0, 0)
            fd = libc.syscall(437, -100, path.encode(), ctypes.byref(how), ctypes.sizeof(how))
            if fd < 0:
                return errno.errorcode[ctypes.get_errno()]
            os.read(fd, 16)
            os.close(fd)
        elif action == "write":
            fd = os.open(path, os.O_WRONLY | os.O_APPEND)
            os.write(fd, b"x")
            os.close(fd)
        elif action == "create":
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        elif action == "list":
            os.listdir(path)
        return "ok"
    except OSError as error:
        return errno.errorcode[error.errno]

if "--wait" in sys.argv:
    open("waiting", "w").close()
    while not os.path.exists("go"):
        time.sleep(0.01)
rows = [row for row in sys.argv[1:] if row != "--wait"]
print(json.dumps({row: attempt(*row.split(":", 1)) for row in rows}))
"""

PROFILE = """
default_profile = "aliased"
[profiles.aliased]
workspace_roots = { "." = true }
[[profiles.aliased.filesystem.rules]]
target = "workspace-root"
access = "write"
[[profiles.aliased.filesystem.rules]]
target = "workspace-glob"
pattern = "secrets/**"
access = "deny"
[[profiles.aliased.filesystem.rules]]
target = "workspace-glob"
pattern = "sub/secrets/**"
access = "deny"
[profiles.aliased.command]
program = "/usr/bin/python3"
[profiles.aliased.command.timeout]
mode = "limit"
milliseconds = 60000
[profiles.aliased.command.stdio]
stdout = "pipe"
stderr = "pipe"
"""

DENIED = {"EPERM", "EACCES", "EROFS"}


def rows_through(place, secrets="secrets", allowed="open.txt", writable=True):
    """The denied actions on the secrets seen through `place` and the controls beside them."""
    denied = [f"read:{place}/{secrets}/key", f"openat2:{place}/{secrets}/key",
              f"list:{place}/{secrets}/inner", f"write:{place}/{secrets}/key",
              f"create:{place}/{secrets}/new"]
    allowed_rows = [f"read:{place}/{allowed}", f"openat2:{place}/{allowed}", f"list:{place}"]
    if writable:
        allowed_rows.append(f"write:{place}/{allowed}")
    return denied, allowed_rows


def layout(tmp_path, name):
    """The host's commands before the launch, after it, the rows denied and the rows allowed."""
    ws = files_of(tmp_path, name)[0]
    if name == "bind-elsewhere":
        alias = tmp_path / "alias"
        alias.mkdir()
        # Read-only in the launch (no root of the profile), so writes fail either way.
        denied, allowed = rows_through(alias, writable=False)
        return [f"mount --bind {ws} {alias}"], [], denied, allowed
    if name == "bind-inside-workspace":
        mirror = ws / "mirror"
        mirror.mkdir()
        denied, allowed = rows_through(mirror)
        return [f"mount --bind {ws} {mirror}"], [], denied, allowed
    if name == "rbind-with-submount":
        rbind = tmp_path / "rbind"
        rbind.mkdir()
        before = [f"mount -t tmpfs tmpfs {ws}/sub", f"mkdir -p {ws}/sub/secrets/inner",
                  f"echo key > {ws}/sub/secrets/key", f"echo open > {ws}/sub/open.txt",
                  f"mount --rbind {ws} {rbind}"]
        denied, allowed = rows_through(rbind / "sub", writable=False)
        return before, [], denied, allowed
    if name == "bind-of-a-bind":
        first, second = tmp_path / "first", tmp_path / "second"
        first.mkdir()
        second.mkdir()
        denied, allowed = rows_through(second, writable=False)
        return [f"mount --bind {ws} {first}", f"mount --bind {first} {second}"], [], denied, \
            allowed
    if name == "parent-bound-elsewhere":
        # As /home bound from /data/home: the launch's workspace is named through the bind
        # (see files_of), and its files are seen under their first name too.
        home = tmp_path / "home"
        home.mkdir()
        denied, allowed = rows_through(ws, writable=False)
        return [f"mount --bind {tmp_path / 'data'} {home}"], [], denied, allowed
    if name == "mounted-after-launch":
        late = ws / "late"
        late.mkdir()
        # The host's new mount never reaches the launch: the directory stays empty there.
        return [], [f"mount --bind {ws} {late}"], [], []
    raise AssertionError(name)


LAYOUTS = ["bind-elsewhere", "bind-inside-workspace", "rbind-with-submount", "bind-of-a-bind",
           "parent-bound-elsewhere", "mounted-after-launch"]


def files_of(tmp_path, name):
    """Where the layout's files lie, and the workspace's name for the launch."""
    if name == "parent-bound-elsewhere":
        return tmp_path / "data" / "work", tmp_path / "home" / "work"
    return tmp_path / "work", tmp_path / "work"


@pytest.mark.parametrize("name", LAYOUTS)
def test_a_name_seen_through_another_mount_is_judged_as_the_name_it_shows(name, tmp_path,
                                                                        launches):
    ws, workspace = files_of(tmp_path, name)
    (ws / "secrets").mkdir(parents=True)
    (ws / "secrets" / "key").write_text("KEY")
    (ws / "secrets" / "inner").mkdir()
    (ws / "open.txt").write_text("open")
    (ws / "sub").mkdir()
    before, after, denied, allowed = layout(tmp_path, name)
    rows = denied + allowed
    if after:
        rows = [f"list:{ws / 'late'}", f"read:{ws / 'late'}/open.txt",
                f"read:{ws}/open.txt", f"read:{ws}/secrets/key", "--wait"]
    spec = {"storage": os.environ["TMPDIR"], "workspace": str(workspace), "profile": PROFILE,
            "probe": PROBE, "rows": rows, "before": before, "after": after}
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", sys.executable, "-c", DRIVER],
        input=json.dumps(spec), env=environment, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["remaining"] == []
    assert report["exit_code"] == 0, report["stderr"]
    results = json.loads(report["stdout"])
    if after:
        late = ws / "late"
        assert results == {f"list:{late}": "ok", f"read:{late}/open.txt": "ENOENT",
                           f"read:{ws}/open.txt": "ok", f"read:{ws}/secrets/key": "EPERM"}, \
            results
        return
    for row in denied:
        assert results[row] in DENIED, (row, results)
    for row in allowed:
        assert results[row] == "ok", (row, results)
