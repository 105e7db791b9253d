"""RuntimeContext, the absolute-path rule, the native resource directory and the runtime
inputs as runtime creation and the document check see them."""

import os
import pathlib
import sys
import types

import pytest

import halvern._halvern as h
from conftest import fake_native_dir, profile, raises_exactly

ConfigError = h.HalvernConfigurationError
InitError = h.HalvernInitializationError


class PathLike:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


def test_context_defaults_to_the_process_directory():
    context = h.RuntimeContext()
    assert context.current_directory == pathlib.Path(os.getcwd())
    assert context.minimal_path is None


def test_context_properties_are_new_paths(tmp_path):
    context = h.RuntimeContext(str(tmp_path), PathLike("/opt/min"))
    first = context.current_directory
    assert isinstance(first, pathlib.Path)
    assert first == tmp_path
    assert first is not context.current_directory
    assert context.minimal_path == pathlib.Path("/opt/min")
    assert h.RuntimeContext(minimal_path="/m").minimal_path == pathlib.Path("/m")


@pytest.mark.parametrize("arguments,message", [
    (("rel",), 'current_directory must be absolute: "rel"'),
    (("",), 'current_directory must be absolute: ""'),
    (("rel\udcff",), 'current_directory must be absolute: "rel\\xFF"'),
    (("/abs", "min"), 'minimal_path must be absolute: "min"'),
    ((PathLike("a\tb"),), 'current_directory must be absolute: "a\\tb"'),
])
def test_context_refuses_relative_paths(arguments, message):
    raises_exactly(ConfigError, message, h.RuntimeContext, *arguments)


@pytest.mark.parametrize("value", [b"/x", 3, PathLike(b"/x")])
def test_context_takes_only_text_paths(value):
    with pytest.raises(TypeError, match="current_directory"):
        h.RuntimeContext(value)
    with pytest.raises(TypeError, match="minimal_path"):
        h.RuntimeContext("/x", value)


def test_context_accepts_what_later_checks_refuse():
    # Neither NUL nor ".." is judged until the runtime inputs are built.
    nul = h.RuntimeContext("/a\0b")
    traversal = h.RuntimeContext("/a/../b")
    raises_exactly(ConfigError, "path must not contain a NUL character: /a\0b",
                   h.Halvern.check_toml, profile(), context=nul)
    raises_exactly(ConfigError, "workspace-relative path cannot contain parent traversal: /a/../b",
                   h.Halvern.from_toml, profile(), context=traversal)


def test_check_toml_fills_the_minimal_path_from_the_context(context):
    # A minimal-path rule resolves against the context's minimal path, which must be valid.
    body = '[[profiles.p.filesystem.rules]]\ntarget = "minimal"\naccess = "read"\n'
    h.Halvern.check_toml(profile(body=body), context=context)
    bad = h.RuntimeContext(context.current_directory, "/min/../x")
    raises_exactly(ConfigError,
                   "workspace-relative path cannot contain parent traversal: /min/../x",
                   h.Halvern.check_toml, profile(body=body), context=bad)


def test_empty_temporary_directory_is_refused(context, monkeypatch):
    monkeypatch.setenv("TMPDIR", "")
    raises_exactly(ConfigError, "path cannot be empty", h.Halvern.check_toml, profile(),
                   context=context)
    monkeypatch.setenv("TMPDIR", "relative")
    raises_exactly(ConfigError, "path must be absolute: relative", h.Halvern.check_toml,
                   profile(), context=context)
    monkeypatch.delenv("TMPDIR")
    h.Halvern.check_toml(profile(), context=context)


def test_workspace_roots_are_resolved_against_the_current_directory(context):
    # The document's own checks refuse a traversing root before the binding resolves it.
    body = '[profiles.p.workspace_roots]\n"/abs/root" = true\n"rel/../x" = true\n'
    raises_exactly(ConfigError,
                   'profile "p" has invalid workspace_roots: path must not contain parent traversal',
                   h.Halvern.check_toml, profile(body=body), context=context)
    good = '[profiles.p.workspace_roots]\n"/abs/root" = true\n"sub" = true\n'
    h.Halvern.check_toml(profile(body=good), context=context)


def test_external_modes_fail_composition(context):
    for body in ('[profiles.p.filesystem]\nmode = "external"\n',
                 '[profiles.p.network]\nmode = "external"\n'):
        with pytest.raises(ConfigError) as caught:
            h.Halvern.check_toml(profile(body=body), context=context)
        assert type(caught.value) is ConfigError
        assert "external" in caught.value.args[0]


def test_native_dir_must_be_absolute(context, monkeypatch):
    monkeypatch.setenv("HALVERN_NATIVE_DIR", "")
    raises_exactly(ConfigError, 'HALVERN_NATIVE_DIR must be absolute: ""', h.Halvern.from_toml,
                   profile(), context=context)
    monkeypatch.setenv("HALVERN_NATIVE_DIR", "native/dir")
    raises_exactly(ConfigError, 'HALVERN_NATIVE_DIR must be absolute: "native/dir"',
                   h.Halvern.from_toml, profile(), context=context)


def test_native_dir_needs_a_regular_helper(context, tmp_path, monkeypatch):
    missing = tmp_path / "empty"
    missing.mkdir()
    monkeypatch.setenv("HALVERN_NATIVE_DIR", str(missing))
    helper = missing / "halvern-macos-helper"
    raises_exactly(InitError, f"missing Halvern native resource: {helper}", h.Halvern.from_toml,
                   profile(), context=context)
    helper.mkdir()
    raises_exactly(InitError, f"missing Halvern native resource: {helper}", h.Halvern.from_toml,
                   profile(), context=context)
    # A link to a regular file counts.
    linked = tmp_path / "linked"
    linked.mkdir()
    (linked / "halvern-macos-helper").symlink_to(fake_native_dir(tmp_path / "real")
                                                 / "halvern-macos-helper")
    (linked / "halvern-sandbox-exec").write_bytes(b"")
    monkeypatch.setenv("HALVERN_NATIVE_DIR", str(linked))
    h.Halvern.from_toml(profile(), context=context).close()


def test_native_dir_defaults_to_the_package_directory(context, monkeypatch):
    monkeypatch.delenv("HALVERN_NATIVE_DIR")
    expected = pathlib.Path(h.__file__).parent / "native" / "macos-x86_64"
    helper = expected / "halvern-macos-helper"
    if helper.is_file():
        h.Halvern.from_toml(profile(), context=context).close()
    else:
        raises_exactly(InitError, f"missing Halvern native resource: {helper}",
                       h.Halvern.from_toml, profile(), context=context)


def test_native_dir_is_checked_before_the_document(context, monkeypatch):
    monkeypatch.setenv("HALVERN_NATIVE_DIR", "/nonexistent-native-dir")
    with pytest.raises(InitError):
        h.Halvern.from_toml("not toml ===", context=context)
    # The check of a document never looks for native resources.
    h.Halvern.check_toml(profile(), context=context)


def test_a_non_utf8_native_dir_is_shown_lossily(context, monkeypatch):
    monkeypatch.setenv("HALVERN_NATIVE_DIR", os.fsdecode(b"/no\xffdir"))
    raises_exactly(InitError, "missing Halvern native resource: /no\ufffddir/halvern-macos-helper",
                   h.Halvern.from_toml, profile(), context=context)


@pytest.fixture
def fake_extension(monkeypatch):
    """Replaces the loaded module for the name lookup, as another importer could."""
    monkeypatch.delenv("HALVERN_NATIVE_DIR")

    def install(value):
        monkeypatch.setitem(sys.modules, "halvern._halvern", value)

    return install


def module_with_file(file):
    module = types.ModuleType("halvern._halvern")
    if file is not None:
        module.__file__ = file
    return module


@pytest.mark.parametrize("value,message", [
    (None, "ModuleNotFoundError: import of halvern._halvern halted; None in sys.modules"),
    (object(), "'object' object is not an instance of 'module'"),
    (module_with_file(None), "SystemError: module filename missing"),
    (module_with_file("/"), "extension has no package directory"),
    (module_with_file(""), "extension has no package directory"),
    (module_with_file("/pkg/\udcff.so"), "extension filename is not valid UTF-8"),
    (module_with_file("/pkg/_halvern.so"),
     "missing Halvern native resource: /pkg/native/macos-x86_64/halvern-macos-helper"),
    (module_with_file("_halvern.so"),
     "missing Halvern native resource: native/macos-x86_64/halvern-macos-helper"),
    # Up to the NUL the path names a regular file (this one), but the whole names none.
    (module_with_file(f"{__file__}\0/pkg/_halvern.so"),
     f"missing Halvern native resource: {__file__}\0/pkg/native/macos-x86_64/"
     "halvern-macos-helper"),
])
def test_native_dir_lookup_through_the_import_machinery(context, fake_extension, value, message):
    from_toml = h.Halvern.from_toml
    fake_extension(value)
    error = raises_exactly(InitError, message, from_toml, profile(), context=context)
    assert error.__context__ is None


def test_a_bare_extension_name_looks_in_the_current_directory(context, fake_extension, tmp_path,
                                                              monkeypatch):
    fake_native_dir(tmp_path / "native" / "macos-x86_64")
    monkeypatch.chdir(tmp_path)
    from_toml = h.Halvern.from_toml
    fake_extension(module_with_file("_halvern.so"))
    # The lookup finds the helper; the backend settings then refuse its relative path.
    raises_exactly(InitError,
                   'macOS helper path must be absolute: "native/macos-x86_64/halvern-macos-helper"',
                   from_toml, profile(), context=context)


def test_the_import_happens_even_with_the_variable_set(context, monkeypatch):
    from_toml = h.Halvern.from_toml
    monkeypatch.setitem(sys.modules, "halvern._halvern", object())
    raises_exactly(InitError, "'object' object is not an instance of 'module'", from_toml,
                   profile(), context=context)


def test_an_undeterminable_current_directory(tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    raises_exactly(ConfigError, "cannot determine current directory", h.RuntimeContext)
    # Runtime creation falls back to "." and the path context refuses it.
    raises_exactly(ConfigError, "path must be absolute: .", h.Halvern.from_toml, profile())
    raises_exactly(ConfigError, "path must be absolute: .", h.Halvern.check_toml, profile())
    raises_exactly(ConfigError, "path must be absolute: .", h.Halvern.permission_request,
                   profile())
    h.RuntimeContext(tmp_path)


def test_the_backend_needs_the_seatbelt_stand_in(context, native_dir):
    seatbelt = native_dir / "halvern-sandbox-exec"
    seatbelt.unlink()
    with pytest.raises(InitError) as caught:
        h.Halvern.from_toml(profile(), context=context)
    assert type(caught.value) is InitError
    assert caught.value.args[0].startswith("native sandbox initialization failed: ")
    assert str(seatbelt) in caught.value.args[0]
    # The document check never builds a backend.
    h.Halvern.check_toml(profile(), context=context)


@pytest.mark.parametrize("tool", ["halvern-macos-helper", "halvern-launchctl",
                                  "halvern-sandbox-exec"])
def test_a_native_tool_with_a_second_link_is_refused(context, tmp_path, monkeypatch, tool):
    # The tools run unconfined; a second name may lie where a command can write, and a write
    # through it would change what the next launch runs.
    native = fake_native_dir(tmp_path / "native")
    for name in ("halvern-launchctl", "halvern-sandbox-exec"):
        if not (native / name).exists():
            (native / name).write_bytes(b"")
    monkeypatch.setenv("HALVERN_NATIVE_DIR", str(native))
    h.Halvern.from_toml(profile(), context=context).close()
    os.link(native / tool, tmp_path / "second-name")
    raises_exactly(InitError, f"Halvern native resource has more than one link: {native / tool}",
                   h.Halvern.from_toml, profile(), context=context)
