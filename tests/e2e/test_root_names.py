"""A workspace is a name, whatever characters it holds: under a profile with the workspace
writable and *.pem denied at any depth, a workspace named with characters of the glob language,
of regular expressions or of the profile's quoting gives the command what a plainly named one
gives, the .pem files denied to reading and writing and the plain ones open."""

import pytest

import halvern
from conftest import run
# The workspace writable, *.pem denied at any depth.
from test_created_names import PROFILE

SCRIPT = """
for action in "cat key.pem" "cat sub/key.pem" "echo x > new.pem" "echo x >> key.pem" \
              "cat plain.txt" "echo x > new.txt"; do
    if sh -c "$action" >/dev/null 2>&1; then echo "ok: $action"; else echo "refused: $action"; fi
done
"""

EXPECTED = [
    "refused: cat key.pem",
    "refused: cat sub/key.pem",
    "refused: echo x > new.pem",
    "refused: echo x >> key.pem",
    "ok: cat plain.txt",
    "ok: echo x > new.txt",
]


@pytest.mark.parametrize("name", [
    "ws[1]", "ws{a}", "ws{a,b}", "ws*", "ws?", "ws[!x]", "ws]}", "ws^$.|+(x)", "ws\"'\\",
    "ws\nl", "ws ;#", "ws-plain",
], ids=["class", "group", "alternatives", "star", "question", "negated", "closers", "regex",
        "quotes", "newline", "blanks", "plain"])
def test_a_workspace_of_any_name_is_denied_what_a_plain_one_is(tmp_path, launches, name):
    workspace = tmp_path / name
    (workspace / "sub").mkdir(parents=True)
    for relative in ("key.pem", "sub/key.pem"):
        (workspace / relative).write_text("secret\n")
    (workspace / "plain.txt").write_text("plain\n")
    with halvern.Halvern.from_toml(PROFILE, None, halvern.RuntimeContext(workspace)) as runtime:
        outcome = run(runtime, launches, ["/bin/sh", "-c", SCRIPT])
    assert outcome.error is None and outcome.exit_code == 0, outcome
    assert outcome.stdout.decode().splitlines() == EXPECTED
    assert (workspace / "key.pem").read_text() == "secret\n"
    assert not (workspace / "new.pem").exists()
    assert (workspace / "new.txt").read_text() == "x\n"
