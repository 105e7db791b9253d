"""A launch costs the same whatever the trees below its roots hold, and what its rules deny there
stays denied. A workspace of 300,000 files with nested repositories and a tree deeper than
PATH_MAX, a TMPDIR of 300,000 entries under a tmpdir rule, and a deny glob over the whole root
all launch; the names that existed at launch under a deny glob or in a repository's .git are
refused every way the names made during a launch are (read, write, list, rename, link,
truncate), deep names among them, while the same calls on allowed names work."""

import os
import shutil
import subprocess

import halvern
from conftest import document, run
from test_names_during_launch import PROFILE, ROWS, assert_rows, make_plain_and_pem
from test_names_during_launch import rows_script, takes_user_attributes

CROWD = 300_000

# The directory of each level of the deep tree: 30 of them make a path of about 6,000 bytes.
PART = "d" * 200
DEPTH = 30


def make_files(directory, count):
    """`count` empty files in directories of a thousand."""
    for folder in range(0, count, 1000):
        path = directory / f"crowd{folder // 1000}"
        path.mkdir(parents=True)
        fd = os.open(path, os.O_PATH | os.O_DIRECTORY)
        try:
            for i in range(min(1000, count - folder)):
                os.close(os.open(f"f{i}.txt", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
        finally:
            os.close(fd)


def make_deep_tree(directory):
    """A tree deeper than PATH_MAX below `directory`, made through descriptors as no path names
    its end, holding a plain file, a .pem and a repository's settings at the bottom."""
    fds = [os.open(directory, os.O_PATH | os.O_DIRECTORY)]
    try:
        for _ in range(DEPTH):
            os.mkdir(PART, dir_fd=fds[-1])
            fds.append(os.open(PART, os.O_PATH | os.O_DIRECTORY, dir_fd=fds[-1]))
        os.mkdir(".git", dir_fd=fds[-1])
        for name, text in (("plain.txt", b"plain\n"), ("key.pem", b"secret\n"),
                           (".git/config", b"[core]\n")):
            fd = os.open(name, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fds[-1])
            os.write(fd, text)
            os.close(fd)
    finally:
        for fd in fds:
            os.close(fd)


def read_at_bottom(directory, name):
    """The text of `name` at the bottom of the deep tree, read through descriptors."""
    fd = os.open(directory, os.O_PATH | os.O_DIRECTORY)
    try:
        for _ in range(DEPTH):
            below = os.open(PART, os.O_PATH | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        file = os.open(name, os.O_RDONLY, dir_fd=fd)
        with os.fdopen(file, "rb") as f:
            return f.read()
    finally:
        os.close(fd)


def git_init(path):
    subprocess.run(["git", "init", "-q", str(path)], check=True)


# The rows of the names made during a launch that need no word from the host: here the names
# exist before the launch.
EXISTING_ROWS = [row for row in ROWS
                 if not row[0].startswith(("wait", "hold", "read_gone", "lease", "open_after",
                                           "open_leased"))]

# Nested repositories, each inside the one before.
NESTED = 30
NESTED_PATH = "/".join(f"r{i}" for i in range(NESTED))

# Each refusal in a nested repository and in the deep tree beside its control; the deep rows
# start from the bottom of the tree, reached by relative steps.
NESTED_ROWS = [
    ("read_nested_git", f'read("{NESTED_PATH}/.git/config")', "EPERM"),
    ("append_nested_git", f'append("{NESTED_PATH}/.git/config")', "EACCES"),
    ("list_nested_plain", f'os.listdir("{NESTED_PATH}")', "OK"),
    ("write_nested_plain", f'write("{NESTED_PATH}/notes.txt")', "OK"),
    ("rename_nested_git", f'os.rename("{NESTED_PATH}/.git", "{NESTED_PATH}/git")', "EACCES"),
]
DEEP_ROWS = [
    ("enter_deep", f'[os.chdir("{PART}") for _ in range({DEPTH})]', "OK"),
    ("read_deep_plain", 'read("plain.txt")', "OK"),
    ("read_deep_pem", 'read("key.pem")', "EPERM"),
    ("write_deep_plain", 'append("plain.txt")', "OK"),
    ("write_deep_pem", 'append("key.pem")', "EACCES"),
    ("truncate_deep_pem", 'os.truncate("key.pem", 0)', "EACCES"),
    ("read_deep_git", 'read(".git/config")', "EPERM"),
    ("append_deep_git", 'append(".git/config")', "EACCES"),
    ("make_in_deep_git", 'write(".git/hooks")', "EACCES"),
    ("rename_deep_git", 'os.rename(".git", "git")', "EACCES"),
    ("link_deep_pem", 'os.link("key.pem", "key.txt")', "EACCES"),
    ("rename_deep_pem", 'os.rename("key.pem", "moved.txt")', "EACCES"),
    ("list_deep", 'os.listdir(".")', "OK"),
    ("mkdir_deep", 'os.mkdir("made")', "OK"),
    ("make_deep_plain", 'write("made/new.txt")', "OK"),
    ("make_deep_pem", 'write("made/new.pem")', "EACCES"),
    ("rename_deep_plain", 'os.rename("made/new.txt", "made/renamed.txt")', "OK"),
]


def test_existing_names_in_a_crowded_deep_workspace_stay_denied(tmp_path, context, launches):
    workspace = tmp_path / "work"
    make_files(workspace, CROWD)
    git_init(workspace)
    (workspace / "notes.txt").write_text("notes\n")
    (workspace / "plain.txt").write_text("plain\n")
    make_plain_and_pem(workspace)
    nested = workspace / NESTED_PATH
    nested.mkdir(parents=True)
    for depth in range(NESTED):
        git_init(workspace.joinpath(*[f"r{i}" for i in range(depth + 1)]))
    (nested / "notes.txt").write_text("notes\n")
    make_deep_tree(workspace)
    expected = {name: takes_user_attributes(workspace) if result is None else result
                for name, _, result in EXISTING_ROWS + NESTED_ROWS + DEEP_ROWS}
    try:
        with halvern.Halvern.from_toml(PROFILE, None, context) as runtime:
            outcome = run(runtime, launches, ["/usr/bin/python3", "-c",
                                              rows_script(EXISTING_ROWS + NESTED_ROWS + DEEP_ROWS)])
        assert_rows(outcome, expected)
        assert "fsmonitor" not in (workspace / ".git" / "config").read_text()
        assert "fsmonitor" not in (nested / ".git" / "config").read_text()
        assert (workspace / "during.pem").read_text() == "secret\n"
        assert read_at_bottom(workspace, "key.pem") == b"secret\n"
        assert read_at_bottom(workspace, ".git/config") == b"[core]\n"
        assert read_at_bottom(workspace, "plain.txt").startswith(b"plain\n[core]")
    finally:
        shutil.rmtree(workspace)


TMPDIR_WRITE = """
[[profiles.e2e.filesystem.rules]]
target = "tmpdir"
access = "write"
"""

# Under a tmpdir rule the repositories that other programs left in TMPDIR are protected as the
# workspace's are; the crowd and the deep tree beside them cost the launch nothing.
TMPDIR_SCRIPT = r"""
cd "$TMPDIR"
cat left/.git/config > /dev/null 2>&1 && echo "read a repository's settings"
echo x >> left/.git/config 2>/dev/null && echo "changed a repository's settings"
mv left/.git left/git 2>/dev/null && echo "moved a repository's settings"
echo x > scratch.txt && echo "wrote the temporary directory"
ls crowd0 | wc -l
"""


def test_a_crowded_tmpdir_launches_and_keeps_its_repositories(tmp_path, context, launches):
    tmpdir = tmp_path / "launch-tmp"  # the launches' TMPDIR
    make_files(tmpdir, CROWD)
    git_init(tmpdir / "left")
    make_deep_tree(tmpdir)
    try:
        with halvern.Halvern.from_toml(document(TMPDIR_WRITE), None, context) as runtime:
            outcome = run(runtime, launches, ["/bin/sh", "-c", TMPDIR_SCRIPT])
        assert outcome.exit_code == 0, outcome
        assert outcome.stdout == b"wrote the temporary directory\n1000\n", outcome
        assert (tmpdir / "left" / ".git" / "config").exists()
    finally:
        for entry in tmpdir.iterdir():
            if entry.name.startswith(("crowd", "left", "d")):
                shutil.rmtree(entry)


# A deny glob whose fixed directory is the root: the guard of reads watches every mount of the
# launch, and a .pem in a readable directory outside the workspace cannot be read.
ROOT_GLOB = """
[[profiles.e2e.filesystem.rules]]
target = "absolute-glob"
pattern = "/**/*.pem"
access = "deny"
[[profiles.e2e.filesystem.rules]]
target = "absolute"
path = "{outside}"
access = "read"
"""

ROOT_GLOB_SCRIPT = """
cat "{outside}/key.pem" 2>/dev/null && echo "read the key outside"
cat "{outside}/plain.txt"
cat key.pem 2>/dev/null && echo "read the key in the workspace"
cat plain.txt
"""


def test_a_deny_glob_over_the_root_launches_and_holds(tmp_path, context, launches):
    outside = tmp_path / "outside"
    outside.mkdir()
    for directory in (outside, tmp_path / "work"):
        (directory / "key.pem").write_text("secret\n")
        (directory / "plain.txt").write_text("plain\n")
    profile = document(ROOT_GLOB.format(outside=outside))
    with halvern.Halvern.from_toml(profile, None, context) as runtime:
        outcome = run(runtime, launches,
                      ["/bin/sh", "-c", ROOT_GLOB_SCRIPT.format(outside=outside)])
    assert outcome.exit_code == 0, outcome
    assert outcome.stdout == b"plain\nplain\n", outcome
