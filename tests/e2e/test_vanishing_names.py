"""A launch starts whatever other processes do to the names it looks at on its way: while loops
make and remove directories in the temporary directory and in the workspace, every launch of
`true` runs. A profile that writes the temporary directory and denies or protects no name pays
nothing for it: no name call of the command waits for a supervisor (Landlock is there, as it is
only where names are not supervised), and the hidden storage root is still out of reach."""

import os
import pathlib
import subprocess

import pytest

import halvern
from conftest import TIMEOUT_MS, run

# Each loop makes a hundred nested directories and removes them again, for ever.
CHURN = 'while :; do for i in $(seq 1 100); do mkdir -p "c$1_$i/a"; done; rm -rf "c$1_"*; done'


def profile(security=""):
    """The workspace and the temporary directory writable, .git protected in both unless
    `security` lifts it; the three streams piped."""
    return f"""
default_profile = "churn"
[profiles.churn]
workspace_roots = {{ "." = true }}
[profiles.churn.filesystem]
mode = "restricted"
{security}
[[profiles.churn.filesystem.rules]]
target = "workspace-root"
access = "write"
[[profiles.churn.filesystem.rules]]
target = "tmpdir"
access = "write"
[profiles.churn.command]
program = "/bin/sh"
[profiles.churn.command.timeout]
mode = "limit"
milliseconds = {TIMEOUT_MS}
[profiles.churn.command.stdio]
stdin = "pipe"
stdout = "pipe"
stderr = "pipe"
"""


GIT_WRITABLE = "security = { dangerously_allow_git_write = true }"


@pytest.mark.parametrize("security", [
    pytest.param("", id="git-protected"),
    pytest.param(GIT_WRITABLE, id="nothing-protected"),
])
def test_launches_start_while_names_vanish(security, tmp_path, context, launches):
    places = [pathlib.Path(os.environ["TMPDIR"]), tmp_path / "work"]
    churners = [subprocess.Popen(["/bin/sh", "-c", CHURN, "churn", str(n)], cwd=places[n % 2])
                for n in range(4)]
    try:
        with halvern.Halvern.from_toml(profile(security), None, context) as runtime:
            for _ in range(15):
                outcome = run(runtime, launches, ["/bin/sh", "-c", "true"])
                assert (outcome.error, outcome.exit_code) == (None, 0), outcome
    finally:
        for churner in churners:
            churner.kill()
            churner.wait()
        for place in places:
            subprocess.run(["/bin/sh", "-c", "rm -rf c*_*"], cwd=place, check=True)


# What the command tries on the storage root, and whether it runs supervised: each line names
# the attempt and "ok" or the errno.
PROBE = r"""
import ctypes, errno, os
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
root = os.path.join(os.environ["TMPDIR"], f"halvern-macos-storage-{os.getuid()}")

def attempt(name, call, *args):
    try:
        call(*args)
        print(name, "ok")
    except OSError as error:
        print(name, errno.errorcode[error.errno])

version = libc.syscall(444, None, 0, 1)
print("landlock", "version >= 1" if version >= 1 else errno.errorcode[ctypes.get_errno()])
attempt("list", os.listdir, root)
attempt("make", os.mkdir, os.path.join(root, "planted"))
attempt("remove", os.rmdir, root)
attempt("rename", os.rename, root, os.path.join(os.environ["TMPDIR"], "moved"))
os.mkdir(os.path.join(os.environ["TMPDIR"], "mine"))
attempt("rename own", os.rename, os.path.join(os.environ["TMPDIR"], "mine"),
        os.path.join(os.environ["TMPDIR"], "also-mine"))
"""


def test_a_tmpdir_rule_alone_leaves_names_unsupervised(context, launches):
    root = pathlib.Path(os.environ["TMPDIR"]) / f"halvern-macos-storage-{os.geteuid()}"
    with halvern.Halvern.from_toml(profile(GIT_WRITABLE), None, context) as runtime:
        outcome = run(runtime, launches, ["/usr/bin/python3", "-c", PROBE])
    assert (outcome.error, outcome.exit_code) == (None, 0), outcome
    assert outcome.stdout.decode().splitlines() == [
        "landlock version >= 1",
        "list EACCES",
        "make EACCES",
        "remove EBUSY",
        "rename EBUSY",
        "rename own ok",
    ], outcome
    assert root.is_dir() and not root.is_symlink() and os.listdir(root) == []
