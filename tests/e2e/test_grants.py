"""A persistent grant outlives the process that approved it: kept in a store, read back by
another process and accepted there for a runtime of the same request."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import document

APPROVED = document(body='[profiles.e2e.approval]\nmode = "preflight"\n',
                    command='args = ["-c", "echo launched under the stored grant"]')
# The same profile asking for more: its request, and so its grant id, differ.
WIDER = APPROVED.replace('access = "read"', 'access = "write"')

# Each step is a process of its own, so that nothing but the store file carries the grant.
APPROVE = """
import sys, halvern
text, workspace, store_path = sys.argv[1:]
request = halvern.Halvern.permission_request(text, None, halvern.RuntimeContext(workspace))
grant = halvern.PermissionApprover().approve(request, scope="persistent")
with halvern.PermissionStore(store_path) as store:
    store.put(grant, request)
print(request.digest())
"""

USE = """
import sys, halvern, demo
text, workspace, store_path = sys.argv[1:]
context = halvern.RuntimeContext(workspace)
request = halvern.Halvern.permission_request(text, None, context)
with halvern.PermissionStore(store_path) as store:
    grant = store.get(request)
if grant is None:
    print("no grant")
    sys.exit(0)
print(grant.request_digest())
with halvern.Halvern.from_toml(text, None, context, grant=grant, request=request) as runtime:
    with runtime.launch() as process:
        outcome = demo.drive(process)
print(outcome.exit_code, outcome.lingered, outcome.stdout.decode(), end="")
"""


def python(script, *arguments):
    """Runs the script in a new interpreter that imports the package and the demo's helpers
    the way this one does."""
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(sys.path)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *arguments],
                          env=environment, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@pytest.mark.parametrize("later, found", [
    pytest.param(APPROVED, True, id="the-same-request-is-granted"),
    pytest.param(WIDER, False, id="a-changed-request-finds-no-grant"),
])
def test_a_stored_grant_is_read_back_by_another_process(later, found, tmp_path, context):
    # The store lives outside the workspace, where no command of the runtime can write.
    store_path = str(tmp_path / "grants" / "grants.json")
    workspace = str(context.current_directory)
    [digest] = python(APPROVE, APPROVED, workspace, store_path)
    lines = python(USE, later, workspace, store_path)
    if found:
        assert lines == [digest, "0 False launched under the stored grant"]
    else:
        assert lines == ["no grant"]
