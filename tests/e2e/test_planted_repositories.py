"""A command under the example profile cannot write `.git`, but it can leave, in a subdirectory
or at the top of a workspace that is no repository, the files git takes for a bare repository,
with a config of its own choosing (here a `core.fsmonitor` command). A host that runs git there
with `safe.bareRepository=explicit`, as the README and the example tell, gets a refusal and never
reads that config; the control, git with its default, takes the directory for a repository."""

import os
import subprocess

import pytest

import demo
import halvern
from conftest import EXAMPLES

PLANT = """
mkdir -p "$1/objects" "$1/refs"
echo 'ref: refs/heads/main' > "$1/HEAD"
printf '[core]\\n\\tfsmonitor = touch planted\\n' > "$1/config"
mkdir .git 2>/dev/null && echo "made .git" || echo ".git refused"
"""


def host_git(workspace, directory, setting):
    """What the host's git makes of the directory: the planted config's command, or why not."""
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith("GIT_")}
    # Nothing of the machine's own configuration, and no repository above the workspace.
    environment.update(HOME=str(workspace.parent), GIT_CONFIG_NOSYSTEM="1",
                       GIT_CEILING_DIRECTORIES=str(workspace.parent))
    options = ["-c", f"safe.bareRepository={setting}"] if setting else []
    done = subprocess.run(["git", *options, "-C", str(directory), "config", "--get",
                           "core.fsmonitor"], env=environment, capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stdout.strip(), done.stderr.strip()


@pytest.mark.parametrize("setting", ["explicit", None], ids=["explicit", "control"])
@pytest.mark.parametrize("place", ["sub", "."], ids=["subdirectory", "top"])
def test_git_with_explicit_bare_repositories_ignores_a_planted_one(tmp_path, context, launches,
                                                                   place, setting):
    text = (EXAMPLES / "halvern.toml").read_text()
    request = halvern.Halvern.permission_request(text, None, context)
    grant = halvern.PermissionApprover().approve(request, scope="session")
    with halvern.Halvern.from_toml(text, None, context, grant=grant, request=request) as runtime:
        with runtime.launch(["/bin/sh", "-c", PLANT, "sh", place]) as process:
            outcome = demo.drive(process, b"", launches)
    assert outcome.error is None and outcome.exit_code == 0, outcome
    assert outcome.stdout == b".git refused\n", outcome
    workspace = tmp_path / "work"
    planted = workspace / place
    assert (planted / "HEAD").is_file() and (planted / "config").is_file()
    code, out, err = host_git(workspace, planted, setting)
    if setting == "explicit":
        # No repository is found there, so its config is never read.
        assert (code, out, err) == (1, "", ""), err
    else:
        assert (code, out) == (0, "touch planted"), err
