"""The runtime class: creation from TOML text and files, the document checks, closing and the
context-manager protocol."""

import os
import threading

import pytest

import halvern._halvern as h
from conftest import APPROVAL, profile, raises_exactly, read_fifo_without_lock, with_command

ConfigError = h.HalvernConfigurationError
PermissionError_ = h.HalvernPermissionError

MISSING_GRANT = ("preflight approval is required; call permission_request and pass its trusted "
                 "grant")
ROOTED = '[profiles.p.workspace_roots]\n"sub" = true\n' \
         '[[profiles.p.filesystem.rules]]\ntarget = "workspace-root"\naccess = "write"\n'


def approved(text, context, **kwargs):
    request = h.Halvern.permission_request(text, context=context, **kwargs)
    return request, h.PermissionApprover().approve(request)


def test_from_toml_gives_a_runtime_that_closes_idempotently(context):
    runtime = h.Halvern.from_toml(profile(), context=context)
    assert type(runtime) is h.Halvern
    assert runtime.close() is None
    assert runtime.close() is None


def test_runtime_as_context_manager(context):
    with h.Halvern.from_toml(profile(), context=context) as runtime:
        assert type(runtime) is h.Halvern
    assert runtime.__exit__(None, None, None) is False
    with pytest.raises(KeyError):
        with h.Halvern.from_toml(profile(), context=context):
            raise KeyError("from the block")
    with pytest.raises(TypeError):
        runtime.__exit__(None, None)


def test_from_toml_uses_the_process_directory_without_context(workspace, monkeypatch):
    monkeypatch.chdir(workspace)
    text = profile(body=ROOTED + APPROVAL)
    request, grant = approved(text, h.RuntimeContext(workspace))
    h.Halvern.from_toml(text, grant=grant).close()


def test_empty_text(context):
    raises_exactly(ConfigError, "TOML must not be empty", h.Halvern.from_toml, "", context=context)
    raises_exactly(ConfigError, "TOML must not be empty", h.Halvern.profile_names, "")
    raises_exactly(ConfigError, "no default profile is configured", h.Halvern.check_toml, "",
                   context=context)


@pytest.mark.parametrize("newline", ["\r\n", "\r"])
def test_line_endings_are_normalised_for_creation_only(context, newline):
    lf = profile(body=with_command(APPROVAL))
    other = lf.replace("\n", newline)
    request, grant = approved(lf, context)
    # The default identity digests the normalised text, so the grant for the LF form fits.
    h.Halvern.from_toml(other, context=context, grant=grant).close()
    assert h.Halvern.permission_request(other, context=context).digest() == request.digest()
    if newline == "\r":
        # The checks read the text as given, and TOML has no lone CR line ending.
        with pytest.raises(ConfigError):
            h.Halvern.check_toml(other, context=context)
        with pytest.raises(ConfigError):
            h.Halvern.profile_names(other)
    else:
        h.Halvern.check_toml(other, context=context)
        assert h.Halvern.profile_names(other) == ["p"]


def test_profile_selection(context):
    text = 'default_profile = "a"\n[profiles.a]\n[profiles.b]\nfilesystem = { mode = "external" }\n'
    h.Halvern.from_toml(text, context=context).close()
    h.Halvern.from_toml(text, "", context=context).close()
    h.Halvern.check_toml(text, "", context=context)
    with pytest.raises(ConfigError):
        h.Halvern.check_toml(text, "b", context=context)
    with pytest.raises(ConfigError) as caught:
        h.Halvern.from_toml(text, "missing", context=context)
    assert "missing" in caught.value.args[0]
    raises_exactly(ConfigError, "no default profile is configured", h.Halvern.from_toml,
                   "[profiles.a]\n", context=context)


def test_configuration_errors_carry_the_display_text(context):
    error = raises_exactly(ConfigError, 'profile "p" has an invalid command: '
                           'command program must not be empty',
                           h.Halvern.from_toml, profile(body=with_command(program="")),
                           context=context)
    assert error.__context__ is None


def test_profile_names_in_byte_order():
    text = "[profiles.b]\n[profiles.a]\n[profiles.B]\n[profiles.A-1]\n"
    names = h.Halvern.profile_names(text)
    assert names == ["A-1", "B", "a", "b"]
    assert names is not h.Halvern.profile_names(text)
    assert h.Halvern.profile_names("# no profiles\n") == []


def test_approval_needs_a_grant(context):
    for mode in ("preflight", "on-demand", "preflight-and-on-demand"):
        text = profile(body=f'[profiles.p.approval]\nmode = "{mode}"\n')
        raises_exactly(PermissionError_, MISSING_GRANT, h.Halvern.from_toml, text,
                       context=context)


def test_preflight_round_trip(context):
    text = profile(body=with_command(ROOTED + APPROVAL, args=("a",)))
    request, grant = approved(text, context)
    h.Halvern.from_toml(text, context=context, grant=grant, request=request).close()
    h.Halvern.from_toml(text, context=context, grant=grant).close()
    # Closing the objects afterwards does not touch the runtime's copies.
    runtime = h.Halvern.from_toml(text, context=context, grant=grant, request=request)
    grant.close()
    request.close()
    runtime.close()


def test_profile_without_command_under_approval(context):
    text = profile(body=APPROVAL)
    request, grant = approved(text, context)
    h.Halvern.from_toml(text, context=context, grant=grant).close()


def test_grant_for_another_plan_is_refused(context, tmp_path):
    text = profile(body=ROOTED + APPROVAL)
    other = tmp_path / "elsewhere"
    other.mkdir()
    _, grant = approved(text, h.RuntimeContext(other))
    with pytest.raises(PermissionError_) as caught:
        h.Halvern.from_toml(text, context=context, grant=grant)
    assert type(caught.value) is PermissionError_
    assert caught.value.args[0] != MISSING_GRANT


def test_request_identity_is_used_for_the_plan(context):
    text = profile(body=APPROVAL)
    request, grant = approved(text, context, tool_id="host-tool", tool_version="9")
    # Without the request the default identity makes another plan.
    with pytest.raises(PermissionError_):
        h.Halvern.from_toml(text, context=context, grant=grant)
    h.Halvern.from_toml(text, context=context, grant=grant, request=request).close()


def test_closed_grant_or_request_is_refused_whatever_the_mode(context):
    for body in ("", APPROVAL):
        text = profile(body=body)
        request, grant = approved(text, context)
        grant.close()
        raises_exactly(PermissionError_, "Halvern permission grant is closed",
                       h.Halvern.from_toml, text, context=context, grant=grant, request=request)
        request.close()
        _, fresh = approved(text, context)
        raises_exactly(PermissionError_, "Halvern permission request is closed",
                       h.Halvern.from_toml, text, context=context, grant=fresh, request=request)
    # Under a disabled mode an open grant and request are accepted and not used.
    request, grant = approved(profile(), context)
    h.Halvern.from_toml(profile(), context=context, grant=grant, request=request).close()


def test_closed_grant_is_refused_before_the_document_is_read(context):
    request, grant = approved(profile(), context)
    grant.close()
    raises_exactly(PermissionError_, "Halvern permission grant is closed", h.Halvern.from_toml,
                   "not toml ===", context=context, grant=grant)


@pytest.mark.parametrize("call,arguments,parameter", [
    (h.Halvern.from_toml, (b"x",), "toml"),
    (h.Halvern.from_toml, ("x", 1), "profile_name"),
    (h.Halvern.from_toml, ("x", None, "/ctx"), "context"),
    (h.Halvern.from_toml, ("x", None, None, "grant"), "grant"),
    (h.Halvern.from_toml, ("x", None, None, None, "request"), "request"),
    (h.Halvern.from_toml_file, (b"/x.toml",), "file"),
    (h.Halvern.check_toml, (None,), "toml"),
    (h.Halvern.profile_names, (1,), "toml"),
])
def test_argument_types_are_checked_first(call, arguments, parameter, monkeypatch):
    monkeypatch.setenv("HALVERN_NATIVE_DIR", "relative")
    with pytest.raises(TypeError, match=parameter):
        call(*arguments)


def test_from_toml_file(workspace, tmp_path):
    text = profile(body=ROOTED + APPROVAL)
    file = workspace / "halvern.toml"
    file.write_text(text)
    _, grant = approved(text, h.RuntimeContext(workspace))
    # Without a context the file's directory is the current directory.
    h.Halvern.from_toml_file(file, grant=grant).close()
    h.Halvern.from_toml_file(str(file), context=h.RuntimeContext(workspace), grant=grant).close()
    with pytest.raises(PermissionError_):
        h.Halvern.from_toml_file(file, context=h.RuntimeContext(tmp_path), grant=grant)


def test_from_toml_file_failures(workspace):
    raises_exactly(ConfigError, 'file must be absolute: "rel.toml"', h.Halvern.from_toml_file,
                   "rel.toml")
    raises_exactly(ConfigError, "No such file or directory (os error 2)",
                   h.Halvern.from_toml_file, workspace / "missing.toml")
    raises_exactly(ConfigError, "Is a directory (os error 21)", h.Halvern.from_toml_file,
                   workspace)
    bad = workspace / "bad.toml"
    bad.write_bytes(b'[profiles.p]\ndescription = "\xff"\n')
    raises_exactly(ConfigError, "stream did not contain valid UTF-8", h.Halvern.from_toml_file,
                   bad)
    # A NUL would cut the path short at the system call, so another file would be read.
    raises_exactly(ConfigError, "file path must not contain a NUL character",
                   h.Halvern.from_toml_file, f"{bad}\0.toml")
    empty = workspace / "empty.toml"
    empty.write_bytes(b"")
    raises_exactly(ConfigError, "TOML must not be empty", h.Halvern.from_toml_file, empty)


def test_runtimes_are_created_from_several_threads(context):
    errors = []

    def create():
        try:
            for _ in range(5):
                h.Halvern.from_toml(profile(body=with_command()), context=context).close()
                h.Halvern.check_toml(profile(), context=context)
        except Exception as error:  # noqa: BLE001 - reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=create) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
        assert not thread.is_alive()
    assert errors == []


def test_from_toml_file_reads_without_the_interpreter_lock(workspace):
    fifo = workspace / "halvern.toml"
    os.mkfifo(fifo)
    runtime = read_fifo_without_lock(fifo, profile(), lambda: h.Halvern.from_toml_file(fifo))
    assert type(runtime) is h.Halvern
    runtime.close()
