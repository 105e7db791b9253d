"""What a profile says reaches the command: inheritance with platform overlays, and the
environment a command is given."""

import os

import pytest

import halvern
from conftest import document, run

INHERITED = """
default_profile = "child"

[profiles.base]
workspace_roots = {{ "." = true }}
[[profiles.base.filesystem.rules]]
target = "workspace-root"
access = "read"
[profiles.base.command]
program = "/bin/sh"
args = ["-c", "echo base only"]
[profiles.base.command.timeout]
mode = "limit"
milliseconds = 60000
[profiles.base.command.environment]
inherit = "none"
set = {{ FROM_BASE = "base", LAYER = "base" }}

# Merged right after the base's own sections, before the child.
[profiles.base.platforms.macos.command.environment]
set = {{ FROM_BASE_OVERLAY = "base-macos", LAYER = "base-macos" }}
[[profiles.base.platforms.macos.filesystem.rules]]
target = "absolute"
path = "{overlay_dir}"
access = "read"

[profiles.child]
inherits = ["base"]
[profiles.child.command]
args = ["-c", '''
echo "$FROM_BASE $FROM_BASE_OVERLAY $LAYER ${{FROM_LINUX:-no-linux}}"
cat "{overlay_dir}/file"
cat "{linux_dir}/file" 2>/dev/null || echo "linux overlay not applied"
''']
[profiles.child.command.environment]
set = {{ LAYER = "child" }}

[profiles.child.platforms.macos.command.environment]
set = {{ LAYER = "child-macos" }}

# Another platform's overlay: never merged into a runtime of this build.
[profiles.child.platforms.linux.command.environment]
set = {{ FROM_LINUX = "linux", LAYER = "linux" }}
[[profiles.child.platforms.linux.filesystem.rules]]
target = "absolute"
path = "{linux_dir}"
access = "read"
"""


def test_a_profile_inherits_its_parent_and_takes_its_platform_overlay(tmp_path, context,
                                                                      launches):
    directories = {}
    for key in ("overlay_dir", "linux_dir"):
        directory = tmp_path / key
        directory.mkdir()
        (directory / "file").write_text(f"read from {key}\n")
        directories[key] = directory
    text = INHERITED.format(**directories)
    assert halvern.Halvern.profile_names(text) == ["base", "child"]
    with halvern.Halvern.from_toml(text, None, context) as runtime:
        outcome = run(runtime, launches)
    assert outcome.error is None and outcome.exit_code == 0, outcome
    # The base's program with the child's arguments; each later layer's variable wins, the
    # macOS overlays apply in their places, the linux overlay nowhere; the base's overlay rule
    # lets the command read its directory, the linux overlay's rule does not.
    assert outcome.stdout.decode() == ("base base-macos child-macos no-linux\n"
                                       "read from overlay_dir\n"
                                       "linux overlay not applied\n")


CORE = ("PATH", "HOME", "LANG", "USER", "TEMP", "TMP", "SHELL", "TMPDIR", "LC_ALL", "LOGNAME",
        "LC_CTYPE")
HOST = {
    "PATH": "/usr/bin:/bin",
    "HOME": "/home/host",
    "LANG": "C.UTF-8",
    "USER": "host-user",
    "LOGNAME": "host-user",
    "LC_ALL": "C",
    "LC_CTYPE": "C.UTF-8",
    "SHELL": "/bin/sh",
    # Not a core variable: inherited under "all" only.
    "E2E_TOKEN": "host secret",
}
LAUNCH_TMP = object()  # stands for the test's own TMPDIR, a core variable of the host


@pytest.mark.parametrize("environment, expected", [
    pytest.param('inherit = "core"',
                 {"PATH": "/usr/bin:/bin", "HOME": "/home/host", "LANG": "C.UTF-8",
                  "USER": "host-user", "LOGNAME": "host-user", "LC_ALL": "C",
                  "LC_CTYPE": "C.UTF-8", "SHELL": "/bin/sh", "TMPDIR": LAUNCH_TMP},
                 id="core-only"),
    pytest.param('inherit = "core"\nfilters = { "LC_*" = "exclude", "T*" = "exclude" }\n'
                 'set = { HOME = "/home/sandbox", lc_all = "POSIX", EXTRA = "1" }\n'
                 'remove = ["user", "LOGNAME"]',
                 {"PATH": "/usr/bin:/bin", "HOME": "/home/sandbox", "LANG": "C.UTF-8",
                  "lc_all": "POSIX", "SHELL": "/bin/sh", "EXTRA": "1"},
                 id="exclude-filters-set-and-remove"),
    pytest.param('inherit = "core"\nfilters = { "L*" = "include", PATH = "include" }\n'
                 'set = { LANG = "en_GB.UTF-8", EXTRA = "dropped: not included" }',
                 {"PATH": "/usr/bin:/bin", "LANG": "en_GB.UTF-8", "LOGNAME": "host-user",
                  "LC_ALL": "C", "LC_CTYPE": "C.UTF-8"},
                 id="include-filters-keep-only-their-names"),
    pytest.param('inherit = "none"\nset = { ONLY = "this" }', {"ONLY": "this"},
                 id="none"),
])
def test_the_command_sees_the_environment_its_profile_gives(environment, expected, context,
                                                            launches, monkeypatch):
    for name in CORE:
        if name != "TMPDIR":  # the test's own, where its launches keep their storage
            monkeypatch.delenv(name, raising=False)
    for name, value in HOST.items():
        monkeypatch.setenv(name, value)
    expected = {name: os.environ["TMPDIR"] if value is LAUNCH_TMP else value
                for name, value in expected.items()}
    with halvern.Halvern.from_toml(document(environment=environment), None, context) as runtime:
        outcome = run(runtime, launches, ["/usr/bin/env", "-0"])
    assert outcome.error is None and outcome.exit_code == 0, outcome
    seen = dict(entry.split("=", 1) for entry in outcome.stdout.decode().split("\0") if entry)
    assert seen == expected
