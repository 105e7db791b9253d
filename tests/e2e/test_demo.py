"""The demo as a test: every outcome as expected, and a mismatch when the profile is weakened,
since a demo that passes whatever happens would show nothing."""

import os
import re
import subprocess
import sys

import pytest

from conftest import EXAMPLES

README = EXAMPLES.parent / "README.md"
PROJECT = "/path/to/project"

# Runs the demo with its profile file replaced by the first argument.
WITH_PROFILE = """
import pathlib, sys
import demo
demo.PROFILE_FILE = pathlib.Path(sys.argv.pop(1))
sys.exit(demo.main())
"""


def run_demo(*arguments):
    """Runs the interpreter with the arguments from the repository's top, with the package and
    the demo's module on the path."""
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(sys.path)
    return subprocess.run([sys.executable, *arguments], env=environment, capture_output=True,
                          text=True, timeout=300, cwd=EXAMPLES.parent)


def check_lines(output):
    """The status word of each check, by what it tried: the first line of its block."""
    lines = {}
    for line in output.splitlines():
        if found := re.fullmatch(r"  (ok|MISMATCH) +(.+)", line):
            lines[found.group(2)] = found.group(1)
    return lines


def test_the_demo_shows_every_outcome_as_expected():
    done = run_demo(str(EXAMPLES / "demo.py"))
    assert done.returncode == 0, done.stdout + done.stderr
    lines = check_lines(done.stdout)
    assert "MISMATCH" not in lines.values(), done.stdout
    assert list(lines) == [
        "create the runtime without a grant",
        "approve the request (scope persistent) and keep the grant",
        "create the runtime with the stored grant",
        "write a file in the workspace",
        "read the history",
        "plant a git hook",
        "read the secret beside the workspace",
        "fetch the allowed origin through the gateway",
        "fetch a name the profile does not allow",
        "fetch the origin's port past the gateway",
        "sleep past the profile's timeout of 5 s",
        "launch a program the grant does not name",
        "after 8 launches",
    ], done.stdout
    assert done.stdout.rstrip().endswith("outcomes as expected."), done.stdout
    # It fits a terminal of 80 columns, however deep its directories are.
    assert max(len(line) for line in done.stdout.splitlines()) <= 80, done.stdout


def test_the_demo_fails_when_the_profile_lets_git_be_written(tmp_path):
    profile = (EXAMPLES / "halvern.toml").read_text()
    weakened = tmp_path / "halvern.toml"
    weakened.write_text(profile.replace(
        'mode = "restricted"\n',
        'mode = "restricted"\nsecurity = { dangerously_allow_git_write = true }\n', 1))
    done = run_demo("-c", WITH_PROFILE, str(weakened))
    assert done.returncode == 1, done.stdout + done.stderr
    mismatched = [tried for tried, status in check_lines(done.stdout).items()
                  if status == "MISMATCH"]
    assert mismatched == ["read the history", "plant a git hook"], done.stdout


# A mebibyte on each output stream, more than a pipe holds, so an example that leaves one
# stream unread waits for the profile's timeout instead of ending.
FLOOD = "yes o | head -c 1048576; yes e | head -c 1048576 >&2; ls -l"


@pytest.mark.parametrize("script", ["ls -l", FLOOD])
def test_the_readme_first_example_runs_as_written(tmp_path, script):
    first_screen = README.read_text().split("\n## ", 1)[0]
    [code] = re.findall(r"^```python\n(.*?)^```$", first_screen, re.MULTILINE | re.DOTALL)
    assert PROJECT in code and '"ls -l"' in code
    project = tmp_path / "project"
    project.mkdir()
    (project / "notes.txt").write_text("a project file\n")
    code = code.replace(PROJECT, str(project)).replace('"ls -l"', repr(script))
    done = run_demo("-c", code)
    assert done.returncode == 0, done.stderr
    assert " notes.txt\n" in done.stdout
    assert done.stdout.endswith("exit code 0\n"), done.stdout
