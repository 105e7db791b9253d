"""What a confined command may write never steers a later launch: the launches' storage root in
the temporary directory is out of every command's reach, even under a profile that may write the
whole temporary directory, and the native tools are out of reach even inside a write root."""

import os
import pathlib
import shutil

import halvern
from conftest import document, run

import demo

TMPDIR_WRITE = """
[[profiles.e2e.filesystem.rules]]
target = "tmpdir"
access = "write"
"""

# Rewrites every job file and log it can find under the storage root, again and again, while a
# later launch starts; says what it could see and do there first.
TAMPERER = r"""
root="$TMPDIR/halvern-macos-storage-$(id -u)"
if ls -A "$root" 2>/dev/null | grep -q .; then echo "saw entries"; fi
echo planted > "$root/planted" 2>/dev/null && echo "planted a file"
mkdir "$root/halvern-macos-launch-AAAAAA" 2>/dev/null && echo "made a directory"
mv "$root" "$TMPDIR/scratch/moved" 2>/dev/null && echo "moved the root"
echo ready
end=$(( $(date +%s) + 3 ))
while [ "$(date +%s)" -lt "$end" ]; do
  find "$TMPDIR" \( -name helper.plist -o -name helper.log \) 2>/dev/null | while read -r file; do
    printf '<plist>evil</plist>' > "$file" 2>/dev/null && echo "rewrote $file"
  done
done
echo done
"""


def test_a_command_that_may_write_tmpdir_cannot_touch_a_later_launchs_storage(context, launches):
    tmpdir = pathlib.Path(os.environ["TMPDIR"])
    (tmpdir / "scratch").mkdir()
    with halvern.Halvern.from_toml(document(TMPDIR_WRITE), None, context) as runtime:
        # The temporary directory itself stays writable: only the storage root is hidden.
        wrote = run(runtime, launches, ["/bin/sh", "-c", 'echo x > "$TMPDIR/scratch/mine"'])
        assert wrote.exit_code == 0, wrote
        assert (tmpdir / "scratch" / "mine").read_text() == "x\n"
        root = tmpdir / f"halvern-macos-storage-{os.geteuid()}"
        made = root.lstat()
        with runtime.launch(["/bin/sh", "-c", TAMPERER]) as tamperer:
            launches.note(tamperer)
            first = b""
            while b"ready\n" not in first:
                chunk = tamperer.read_stdout(4096)
                assert chunk, first
                first += chunk
            assert first == b"ready\n"
            # Later launches, started while the tamperer watches the root, run the real helper
            # and the command they were given.
            for _ in range(5):
                later = run(runtime, launches, ["/bin/sh", "-c", "echo later"])
                assert (later.exit_code, later.stdout) == (0, b"later\n"), later
            rest = demo.drive(tamperer, b"", launches)
        assert (rest.exit_code, rest.stdout) == (0, b"done\n"), rest
    # Still the root the host made (a failed move may have copied the empty view of it), and
    # nothing of the tamperer's is in it.
    assert (root.lstat().st_ino, root.lstat().st_dev) == (made.st_ino, made.st_dev)
    assert os.listdir(root) == []


def test_a_command_cannot_rewrite_the_native_tools_inside_its_write_root(context, launches,
                                                                         tmp_path, monkeypatch):
    # The package installed inside the project: the tools lie in the command's write root.
    staged = pathlib.Path(halvern.__file__).parent / "native" / "macos-x86_64"
    inside = tmp_path / "work" / "venv" / "lib" / "halvern" / "native"
    shutil.copytree(staged, inside)
    (tmp_path / "work" / "venv" / "data").mkdir()
    monkeypatch.setenv("HALVERN_NATIVE_DIR", str(inside))
    body = """
[[profiles.e2e.filesystem.rules]]
target = "workspace"
path = "venv"
access = "write"
"""
    # Nor move it, or a directory on the way to it, aside to put other tools in its place for the
    # next launch (a move let through is moved back at once).
    moves = ("import os\n"
             "for path in ('venv/lib', 'venv/lib/halvern', 'venv/lib/halvern/native'):\n"
             "    try:\n"
             "        os.rename(path, path + '.old')\n"
             "        os.rename(path + '.old', path)\n"
             "        print('moved', path)\n"
             "    except OSError:\n"
             "        pass\n")
    script = ('for tool in venv/lib/halvern/native/*; do echo evil > "$tool" 2>/dev/null &&'
              ' echo "wrote $tool"; rm -f "$tool" 2>/dev/null; [ -e "$tool" ] || echo "removed $tool";'
              f' done; /usr/bin/python3 -c "{moves}";'
              ' echo x > venv/data/notes.txt && echo wrote notes')
    with halvern.Halvern.from_toml(document(body), None, context) as runtime:
        outcome = run(runtime, launches, ["/bin/sh", "-c", f"cd {tmp_path / 'work'} && {script}"])
        assert (outcome.exit_code, outcome.stdout) == (0, b"wrote notes\n"), outcome
        later = run(runtime, launches, ["/bin/sh", "-c", "echo later"])
        assert (later.exit_code, later.stdout) == (0, b"later\n"), later
    for tool in staged.iterdir():
        assert (inside / tool.name).read_bytes() == tool.read_bytes()
