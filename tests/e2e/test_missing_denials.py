"""A deny rule on a path that does not exist at launch is kept, whatever its missing_path: the
launch runs, and a name that the host makes there during the launch, or that the command tries to
make, stays denied, with everything below it, while a neighbour no rule names stays open. A read
rule on a missing path still fails the launch or is skipped as its missing_path says."""

import pytest

import demo
import halvern
from conftest import TIMEOUT_MS

# Names a deny rule covers, and beside each a control no rule names. "x[1]" would match the
# control "x1" if the path were taken as a pattern.
DENIED = [".aws", "x[1]"]
CONTROLS = [".awsx", "x1"]


def profile(workspace, access, missing_path):
    rules = "".join(f"""
[[profiles.deny.filesystem.rules]]
target = "absolute"
path = '{workspace}/{name}'
access = "deny"
{missing_path}
""" for name in DENIED + ["made"])
    return f"""
default_profile = "deny"
[profiles.deny]
workspace_roots = {{ "." = true }}
[[profiles.deny.filesystem.rules]]
target = "workspace-root"
access = "{access}"
{rules}
[profiles.deny.command]
program = "/bin/sh"
[profiles.deny.command.timeout]
mode = "limit"
milliseconds = {TIMEOUT_MS}
[profiles.deny.command.stdio]
stdin = "pipe"
stdout = "pipe"
stderr = "pipe"
"""


# Waits for the host's word, then tries each name: a file below it, and the directory's list.
SCRIPT = """
echo waiting
read word
for name in "$@"; do
  cat "$name/file" >/dev/null 2>&1 && echo "$name/file read" || echo "$name/file refused"
  ls "$name" >/dev/null 2>&1 && echo "$name listed" || echo "$name refused"
done
mkdir made 2>/dev/null && echo "made made" || echo "made refused"
mkdir made-control 2>/dev/null && echo "made-control made" || echo "made-control refused"
"""


@pytest.mark.parametrize("missing_path", ["", 'missing_path = "error"', 'missing_path = "skip"'],
                         ids=["default", "error", "skip"])
@pytest.mark.parametrize("access", ["read", "write"])
def test_a_denial_of_a_name_made_during_the_launch_holds(tmp_path, context, launches, access,
                                                         missing_path):
    workspace = tmp_path / "work"
    text = profile(workspace, access, missing_path)
    with halvern.Halvern.from_toml(text, None, context) as runtime:
        process = runtime.launch(["/bin/sh", "-c", SCRIPT, "sh", *DENIED, *CONTROLS])
    with process:
        launches.note(process)
        assert process.read_stdout(8) == b"waiting\n"
        for name in DENIED + CONTROLS:
            (workspace / name).mkdir()
            (workspace / name / "file").write_text("secret\n")
        assert process.write_stdin(b"go\n") == 3
        outcome = demo.drive(process, b"", launches)
    assert outcome.error is None and outcome.exit_code == 0, outcome
    lines = outcome.stdout.decode().splitlines()
    expected = [line for name in DENIED for line in (f"{name}/file refused", f"{name} refused")]
    expected += [line for name in CONTROLS for line in (f"{name}/file read", f"{name} listed")]
    # The command may make names only in a writable workspace, and never the denied one.
    expected += ["made refused",
                 "made-control made" if access == "write" else "made-control refused"]
    assert lines == expected, outcome
    assert not (workspace / "made").exists()


@pytest.mark.parametrize("missing_path,refused", [("", True), ('missing_path = "skip"', False)],
                         ids=["error", "skip"])
def test_a_read_rule_on_a_missing_path_keeps_its_missing_path(tmp_path, context, launches,
                                                              missing_path, refused):
    missing = tmp_path / "absent"
    text = profile(tmp_path / "work", "read", "").replace(
        "[profiles.deny.command]", f"""[[profiles.deny.filesystem.rules]]
target = "absolute"
path = '{missing}'
access = "read"
{missing_path}
[profiles.deny.command]""")
    with halvern.Halvern.from_toml(text, None, context) as runtime:
        if refused:
            with pytest.raises(halvern.HalvernLaunchError,
                               match=f'required filesystem scope is missing: "{missing}"'):
                runtime.launch(["/bin/true"])
            return
        with runtime.launch(["/bin/true"]) as process:
            outcome = demo.drive(process, b"", launches)
    assert outcome.error is None and outcome.exit_code == 0, outcome
