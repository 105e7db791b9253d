"""Names a command creates while it runs are judged as the profile says: a workspace without
.git takes new entries at its top level like any directory, while .git and what a deny glob
matches stay uncreatable there and below."""

import halvern
from conftest import TIMEOUT_MS, run

# The workspace writable, *.pem denied at any depth, .git protected as every profile has it.
PROFILE = f"""
default_profile = "names"
[profiles.names]
workspace_roots = {{ "." = true }}
[[profiles.names.filesystem.rules]]
target = "workspace-root"
access = "write"
[[profiles.names.filesystem.rules]]
target = "workspace-glob"
pattern = "**/*.pem"
access = "deny"
[profiles.names.command]
program = "/bin/sh"
[profiles.names.command.timeout]
mode = "limit"
milliseconds = {TIMEOUT_MS}
"""

SCRIPT = """
for action in "echo x > notes.txt" "mkdir build" "mkdir sub" "echo x > sub/key.pem" \
              "echo x > key.pem" "mkdir sub/.git" "git init -q" "mv notes.txt notes.pem"; do
    if sh -c "$action" 2>/dev/null; then echo "ok: $action"; else echo "refused: $action"; fi
done
"""


def test_a_workspace_without_git_takes_every_name_the_profile_allows(tmp_path, context,
                                                                     launches):
    with halvern.Halvern.from_toml(PROFILE, None, context) as runtime:
        outcome = run(runtime, launches, ["/bin/sh", "-c", SCRIPT])
    assert outcome.error is None and outcome.exit_code == 0, outcome
    assert outcome.stdout.decode().splitlines() == [
        "ok: echo x > notes.txt",
        "ok: mkdir build",
        "ok: mkdir sub",
        "refused: echo x > sub/key.pem",
        "refused: echo x > key.pem",
        "refused: mkdir sub/.git",
        "refused: git init -q",
        "refused: mv notes.txt notes.pem",
    ]
    workspace = tmp_path / "work"
    assert sorted(entry.name for entry in workspace.iterdir()) == ["build", "notes.txt", "sub"]
    assert list((workspace / "sub").iterdir()) == []
