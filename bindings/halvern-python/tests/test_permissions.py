"""Permission requests, their approval into grants, and grant ids."""

import hashlib
import json
import os

import pytest

import halvern._halvern as h
from conftest import APPROVAL, profile, raises_exactly, with_command

ConfigError = h.HalvernConfigurationError
PermissionError_ = h.HalvernPermissionError

SOCKETS = ('[profiles.p.network]\nmode = "enabled"\nunix_socket_mode = "enabled"\n'
           '[profiles.p.local_ipc]\nunix_sockets = ["/run/tool.sock"]\n')
FILES = ('[[profiles.p.filesystem.rules]]\ntarget = "absolute"\npath = "/etc"\naccess = "read"\n'
         '[[profiles.p.filesystem.rules]]\ntarget = "absolute"\npath = "/var/out"\n'
         'access = "write"\n')


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


@pytest.fixture
def request_(context):
    return h.Halvern.permission_request(profile(body=with_command(FILES + SOCKETS)),
                                        context=context)


def test_request_accessors(request_):
    assert type(request_) is h.PermissionRequest
    assert request_.tool_id() == "halvern-python"
    assert request_.tool_version() == "0.6.0"
    assert request_.platform() == "macos"
    document = json.loads(request_.json())
    assert document["manifest_digest"] == sha256("halvern-python")
    assert document["architecture"] == "x86_64"
    assert document["capabilities"]["child_processes"] == [{"program": "/bin/true"}]
    assert request_.digest() == sha256(request_.json())
    assert request_.filesystem() == [("read", "/etc"), ("write", "/var/out")]
    assert request_.network() == ["network://enabled", "unix://enabled", "unix:/run/tool.sock"]
    endpoints = request_.local_ipc()
    assert [type(e) for e in endpoints] == [h.LocalIpcEndpoint] * 2
    assert [(e.kind, e.value) for e in endpoints] == [("unix_socket", "//enabled"),
                                                      ("unix_socket", "/run/tool.sock")]
    assert h.LocalIpcEndpoint.kind.__doc__ == (
        "Stable endpoint kind: `unix_socket` or `windows_named_pipe`.")


def test_digest_and_ids_agree(request_):
    grant = h.PermissionApprover().approve(request_)
    grant_id = request_.grant_id()
    assert type(grant_id) is h.GrantId
    assert request_.digest() == grant_id.hex() == str(grant_id) == grant.request_digest()
    assert request_.grant_id() is not grant_id


def test_requests_are_stable_and_bound_to_the_program(context):
    with_program = profile(body=with_command())
    first = h.Halvern.permission_request(with_program, context=context)
    second = h.Halvern.permission_request(with_program, context=context)
    assert first.json() == second.json() and first.digest() == second.digest()
    without = h.Halvern.permission_request(profile(), context=context)
    assert without.digest() != first.digest()
    other = h.Halvern.permission_request(profile(body=with_command(program="/bin/echo")),
                                         context=context)
    assert other.digest() != first.digest()


def test_identity_defaults_and_overrides(context):
    text = profile()
    default = json.loads(h.Halvern.permission_request(text, context=context).json())
    assert default["config_digest"] == sha256(text)
    crlf = h.Halvern.permission_request(text.replace("\n", "\r\n"), context=context)
    assert json.loads(crlf.json())["config_digest"] == sha256(text)
    custom = h.Halvern.permission_request(text, None, context, "tool", "1.2",
                                          config_digest="a" * 64)
    document = json.loads(custom.json())
    assert (custom.tool_id(), custom.tool_version()) == ("tool", "1.2")
    # The default manifest digest does not follow the tool id.
    assert document["manifest_digest"] == sha256("halvern-python")
    assert document["config_digest"] == "a" * 64
    digest = "b" * 64
    given = h.Halvern.permission_request(text, context=context, manifest_digest=digest)
    assert json.loads(given.json())["manifest_digest"] == digest


def test_disabled_approval_still_gets_a_request(context):
    h.Halvern.permission_request(profile(body='[profiles.p.approval]\nmode = "disabled"\n'),
                                 context=context)
    h.Halvern.permission_request(profile(body=APPROVAL), context=context)


WORKSPACE_WRITE = ('workspace_roots = { "." = true }\n[[profiles.p.filesystem.rules]]\n'
                   'target = "workspace-root"\naccess = "write"\n')
NOT_UTF8 = "invalid permission request: invalid capability: filesystem path must be valid UTF-8"


def test_a_workspace_whose_name_is_not_utf8_cannot_be_asked_for(tmp_path):
    # As lossy text both names would read "proj\ufffd": one request, so that a grant approved
    # (or stored) for one workspace would open the other.
    names = [os.path.join(os.fsencode(tmp_path), name) for name in (b"proj\xff", b"proj\xfe")]
    for name in names:
        os.mkdir(name)
        context = h.RuntimeContext(os.fsdecode(name))
        raises_exactly(ConfigError, NOT_UTF8, h.Halvern.permission_request,
                       profile(body=WORKSPACE_WRITE + APPROVAL), context=context)
        raises_exactly(PermissionError_, NOT_UTF8, h.Halvern.from_toml,
                       profile(body=WORKSPACE_WRITE + APPROVAL), context=context)
        # Without approval no request is made, and the runtime is made as before.
        h.Halvern.from_toml(profile(body=WORKSPACE_WRITE), context=context).close()
    accented = tmp_path / "proj\u00e9"
    accented.mkdir()
    request = h.Halvern.permission_request(profile(body=WORKSPACE_WRITE + APPROVAL),
                                           context=h.RuntimeContext(accented))
    assert request.filesystem() == [("write", f"{accented}/.")]


@pytest.mark.parametrize("arguments,message", [
    ({"manifest_digest": "A" * 64}, "invalid permission request: invalid manifest digest"),
    ({"config_digest": "abc"}, "invalid permission request: invalid config digest"),
    ({"tool_id": ""}, "invalid permission request: invalid tool id"),
    ({"tool_id": " \t"}, "invalid permission request: invalid tool id"),
    ({"tool_version": "1\x000"}, "invalid permission request: invalid tool version"),
])
def test_invalid_identity_is_a_configuration_error(context, arguments, message):
    raises_exactly(ConfigError, message, h.Halvern.permission_request, profile(), context=context,
                   **arguments)


def test_every_failure_is_a_configuration_error(context):
    raises_exactly(ConfigError, "no default profile is configured", h.Halvern.permission_request,
                   "", context=context)
    with pytest.raises(ConfigError):
        h.Halvern.permission_request("[[[", context=context)
    with pytest.raises(ConfigError):
        h.Halvern.permission_request(profile(), "missing", context=context)
    with pytest.raises(ConfigError) as caught:
        h.Halvern.permission_request(profile(body='[profiles.p.filesystem]\nmode = "external"\n'),
                                     context=context)
    assert type(caught.value) is ConfigError
    raises_exactly(ConfigError, "path must not contain a NUL character: /a\0b",
                   h.Halvern.permission_request, profile(), context=h.RuntimeContext("/a\0b"))


@pytest.mark.parametrize("arguments,parameter", [
    ({"tool_id": None}, "tool_id"),
    ({"tool_version": None}, "tool_version"),
    ({"manifest_digest": 1}, "manifest_digest"),
    ({"context": "/x"}, "context"),
])
def test_permission_request_argument_types(context, arguments, parameter):
    with pytest.raises(TypeError, match=parameter):
        h.Halvern.permission_request(profile(), **arguments)


def test_approve_defaults_and_scopes(request_):
    approver = h.PermissionApprover()
    grant = approver.approve(request_)
    assert type(grant) is h.PermissionGrant
    assert (grant.scope(), grant.expires_at()) == ("session", None)
    for scope in ("launch", "session", "persistent"):
        assert approver.approve(request_, scope).scope() == scope
    assert approver.approve(request_, expires_at=2**64 - 1).expires_at() == 2**64 - 1
    assert approver.approve(request_, "launch", 1).expires_at() == 1


def test_approve_failures(request_):
    approver = h.PermissionApprover()
    raises_exactly(PermissionError_, 'invalid permission scope: "forever"', approver.approve,
                   request_, "forever")
    raises_exactly(PermissionError_, 'invalid permission scope: "Session"', approver.approve,
                   request_, scope="Session")
    raises_exactly(PermissionError_, "grant expiration must be a non-zero Unix timestamp",
                   approver.approve, request_, expires_at=0)
    raises_exactly(OverflowError, "approve() argument 'expires_at' must not be negative",
                   approver.approve, request_, expires_at=-1)
    raises_exactly(OverflowError, "approve() argument 'expires_at' must be less than 2**64",
                   approver.approve, request_, "session", 2**64)
    with pytest.raises(TypeError, match="expires_at"):
        approver.approve(request_, expires_at="1")
    with pytest.raises(TypeError, match="request"):
        approver.approve("request")
    with pytest.raises(TypeError, match="scope"):
        approver.approve(request_, None)
    with pytest.raises(TypeError):
        h.PermissionApprover(1)


def test_scope_is_checked_before_the_closed_request(request_):
    approver = h.PermissionApprover()
    request_.close()
    raises_exactly(PermissionError_, 'invalid permission scope: "x"', approver.approve, request_,
                   "x")
    raises_exactly(PermissionError_, "Halvern permission request is closed", approver.approve,
                   request_)


REQUEST_ACCESSORS = ["json", "tool_id", "tool_version", "platform", "digest", "grant_id",
                     "filesystem", "network", "local_ipc"]


def test_closed_request(request_):
    assert request_.close() is None
    for name in REQUEST_ACCESSORS:
        raises_exactly(PermissionError_, "Halvern permission request is closed",
                       getattr(request_, name))
    assert request_.close() is None
    assert request_.__enter__() is request_
    assert request_.__exit__(None, None, None) is False


def test_closed_grant(request_):
    grant = h.PermissionApprover().approve(request_)
    with grant as entered:
        assert entered is grant
        assert grant.request_digest() == request_.digest()
    for name in ("request_digest", "scope", "expires_at"):
        raises_exactly(PermissionError_, "Halvern permission grant is closed",
                       getattr(grant, name))
    assert grant.close() is None


def test_request_context_manager_propagates(request_):
    with pytest.raises(ValueError):
        with request_:
            raise ValueError("inside")
    with pytest.raises(PermissionError_):
        request_.digest()


def test_grant_id_from_hex():
    upper = "ABCDEF0123456789" * 4
    grant_id = h.GrantId.from_hex(upper)
    assert grant_id.hex() == upper.lower() == str(grant_id)
    assert h.GrantId.from_hex(value=upper.lower()).hex() == upper.lower()
    for bad in ("a" * 63, "a" * 65, "g" + "a" * 63, "", " " + "a" * 63):
        raises_exactly(h.HalvernInvalidGrantIdError, "invalid grant id", h.GrantId.from_hex, bad)
    with pytest.raises(TypeError, match="value"):
        h.GrantId.from_hex(b"a" * 64)


def test_named_pipes_are_typed_endpoints(context):
    body = '[profiles.p.local_ipc]\nnamed_pipes = ["\\\\\\\\.\\\\pipe\\\\Tool"]\n'
    request = h.Halvern.permission_request(profile(body=body), context=context)
    assert request.network() == ["pipe:\\\\.\\pipe\\tool"]
    assert [(e.kind, e.value) for e in request.local_ipc()] == [("windows_named_pipe",
                                                                 "\\\\.\\pipe\\tool")]
