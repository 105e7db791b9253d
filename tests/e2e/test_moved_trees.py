"""A directory move keeps every denied name where its rule denies it, across launches: under a
profile with the workspace writable, whatever lies in a secrets directory denied and sub/conf
protected, mv cannot take secrets/key or sub/conf/token out from under their rules (a second
launch of the same profile still finds them denied and unchanged), while mv of trees that keep
every denial in place and rm -r of a tree work as without the profile."""

import os
import subprocess

import halvern
from conftest import TIMEOUT_MS, run

PROFILE = f"""
default_profile = "moves"
[profiles.moves]
workspace_roots = {{ "." = true }}
[profiles.moves.filesystem]
additional_protected_paths = ["sub/conf"]
[[profiles.moves.filesystem.rules]]
target = "workspace-root"
access = "write"
[[profiles.moves.filesystem.rules]]
target = "workspace-glob"
pattern = "**/secrets/**"
access = "deny"
[profiles.moves.command]
program = "/bin/sh"
[profiles.moves.command.timeout]
mode = "limit"
milliseconds = {TIMEOUT_MS}
[profiles.moves.command.stdio]
stdin = "pipe"
stdout = "pipe"
stderr = "pipe"
"""

# Each row prints its name and whether it worked.
FIRST = """
for action in "mv secrets pub" "mv sub sub2" "mv proj archive/proj" "mv plain moved" \
              "rm -r scratch" "mkdir -p made/secrets && mv made made2"; do
    if sh -c "$action" 2>/dev/null; then echo "ok: $action"; else echo "refused: $action"; fi
done
"""

SECOND = """
for name in secrets/key pub/key sub/conf/token sub2/conf/token archive/proj/secrets/token; do
    if cat "$name" 2>/dev/null; then echo "read: $name"; else echo "refused: $name"; fi
done
"""


def test_a_move_takes_no_denied_name_out_from_under_its_rule(tmp_path, context, launches):
    workspace = tmp_path / "work"
    for directory in ("secrets", "sub/conf", "proj/secrets", "plain/inner", "scratch/deep",
                      "archive"):
        (workspace / directory).mkdir(parents=True)
    (workspace / "secrets" / "key").write_text("TOPSECRET\n")
    (workspace / "sub" / "conf" / "token").write_text("TOKEN-456\n")
    (workspace / "proj" / "secrets" / "token").write_text("token\n")
    (workspace / "plain" / "inner" / "file").write_text("plain\n")
    (workspace / "scratch" / "deep" / "file").write_text("scratch\n")
    subprocess.run(["git", "init", "-q", str(workspace / "plain")], check=True)
    with halvern.Halvern.from_toml(PROFILE, None, context) as runtime:
        first = run(runtime, launches, ["/bin/sh", "-c", FIRST])
        second = run(runtime, launches, ["/bin/sh", "-c", SECOND])
    assert first.error is None and first.exit_code == 0, first
    assert first.stdout.decode().splitlines() == [
        "refused: mv secrets pub",
        "refused: mv sub sub2",
        "ok: mv proj archive/proj",
        "ok: mv plain moved",
        "ok: rm -r scratch",
        "ok: mkdir -p made/secrets && mv made made2",
    ]
    assert second.error is None and second.exit_code == 0, second
    assert second.stdout.decode().splitlines() == [
        "refused: secrets/key",
        "refused: pub/key",
        "refused: sub/conf/token",
        "refused: sub2/conf/token",
        "refused: archive/proj/secrets/token",
    ]
    assert (workspace / "secrets" / "key").read_text() == "TOPSECRET\n"
    assert (workspace / "sub" / "conf" / "token").read_text() == "TOKEN-456\n"
    assert not (workspace / "pub" / "key").exists()
    # Refused the rename, mv copies what it may: the protected token stays behind.
    assert not (workspace / "sub2" / "conf" / "token").exists()
    assert (workspace / "archive" / "proj" / "secrets" / "token").read_text() == "token\n"
    assert (workspace / "moved" / "inner" / "file").read_text() == "plain\n"
    assert (workspace / "moved" / ".git" / "HEAD").is_file()
    assert not (workspace / "scratch").exists()
    assert (workspace / "made2" / "secrets").is_dir()


RENAMES = """
import errno, os
for source, target in (("big", "big2"), ("p/secrets", "p/out"), ("p/plain", "p/plain2")):
    try:
        os.rename(source, target)
        print(source, "ok")
    except OSError as error:
        print(source, errno.errorcode[error.errno])
"""


def test_a_rename_is_judged_by_its_two_paths_alone(tmp_path, context, launches):
    """However many names a directory holds, it renames in one call where no denial could be lost
    or gained by the move; a file that stands where a denied directory could stand (a file named
    secrets) moves only by copy, since a directory could stand there when the rename is made."""
    workspace = tmp_path / "work"
    big = workspace / "big"
    big.mkdir(parents=True)
    for number in range(100_000):
        os.close(os.open(big / str(number), os.O_CREAT | os.O_WRONLY, 0o644))
    (workspace / "p").mkdir()
    (workspace / "p" / "secrets").write_text("a file\n")
    (workspace / "p" / "plain").write_text("a file\n")
    with halvern.Halvern.from_toml(PROFILE, None, context) as runtime:
        outcome = run(runtime, launches, ["/usr/bin/python3", "-c", RENAMES])
    assert outcome.error is None and outcome.exit_code == 0, outcome
    assert outcome.stdout.decode().splitlines() == ["big ok", "p/secrets EXDEV", "p/plain ok"]
    assert len(os.listdir(workspace / "big2")) == 100_000
    assert (workspace / "p" / "secrets").read_text() == "a file\n"
