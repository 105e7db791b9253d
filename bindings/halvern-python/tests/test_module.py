"""The module table: classes, function and exceptions in registration order, their docstrings,
bases and the refusals of subclassing and instantiation."""

import importlib
import inspect
import sys

import pytest

import halvern
import halvern._halvern as h

CLASSES = [
    ("Halvern", "A reusable resolved Halvern runtime.", False),
    (
        "RuntimeContext",
        "RuntimeContext(current_directory=None, minimal_path=None)\n--\n\n"
        "Runtime paths deliberately supplied by the host application.",
        True,
    ),
    ("SandboxProcess", "A launched sandbox process and its detached standard streams.", False),
    ("ProcessResult", "The result of a completed sandbox process.", False),
    ("WindowsSetup", "Explicit Windows setup operations, matching the JVM binding.", False),
    (
        "PermissionRequest",
        "A structured, non-authoritative permission request for one launch plan.",
        False,
    ),
    ("LocalIpcEndpoint", "One typed local-IPC endpoint requested by a preflight plan.", False),
    ("GrantId", "Stable identity of one exact permission request.", False),
    ("GrantPageCursor", "Opaque cursor for one permission-store snapshot.", False),
    ("GrantSummary", "Safe metadata for one persistent permission grant.", False),
    ("GrantPage", "One bounded page of persistent-grant metadata.", False),
    ("RevokeResult", "Result of removing one persistent grant.", False),
    ("PermissionGrant", "An opaque trusted-host approval for a permission request.", False),
    (
        "PermissionApprover",
        "PermissionApprover()\n--\n\nTrusted host capability that can issue an opaque grant.",
        True,
    ),
    (
        "PermissionStore",
        "PermissionStore(path)\n--\n\nHost-owned persistent permission grant store.",
        True,
    ),
]

EXCEPTIONS = [
    ("HalvernError", Exception, "Base class for errors raised by Halvern."),
    ("HalvernConfigurationError", "HalvernError",
     "The TOML configuration or runtime context is invalid."),
    ("HalvernInitializationError", "HalvernError",
     "The native Halvern backend could not be initialized."),
    ("HalvernLaunchError", "HalvernError", "The native sandbox process could not be launched."),
    ("HalvernPermissionError", "HalvernError",
     "The trusted preflight grant was missing, invalid, expired, or insufficient."),
    ("HalvernStoreError", "HalvernPermissionError",
     "The host-owned permission store could not complete the requested operation."),
    ("HalvernStorePathError", "HalvernStoreError",
     "The persistent permission store path is invalid."),
    ("HalvernGrantNotFoundError", "HalvernStoreError",
     "The requested persistent permission grant was not found."),
    ("HalvernListingSnapshotExpiredError", "HalvernStoreError",
     "The permission listing changed before the next page was requested."),
    ("HalvernInvalidGrantIdError", "HalvernStoreError",
     "The persistent permission grant ID is invalid."),
    ("HalvernInvalidCursorError", "HalvernStoreError",
     "The persistent permission listing cursor is invalid."),
    ("HalvernInvalidPageSizeError", "HalvernStoreError",
     "The persistent permission page size is invalid."),
    ("HalvernStoreLockedError", "HalvernStoreError",
     "The persistent permission store lock could not be acquired."),
    ("HalvernStoreReadError", "HalvernStoreError",
     "The persistent permission store could not be read."),
    ("HalvernStoreWriteError", "HalvernStoreError",
     "The persistent permission store could not be written."),
    ("HalvernStoreFormatError", "HalvernStoreError",
     "The persistent permission store has an invalid format."),
    ("HalvernProcessError", "HalvernError", "A sandbox process lifecycle operation failed."),
    ("HalvernStreamError", "HalvernError", "A sandbox standard stream operation failed."),
    ("HalvernWindowsSetupError", "HalvernError",
     "Windows setup provisioning or verification failed."),
    ("UnsupportedPlatformError", "HalvernError",
     "The requested Halvern operation is unavailable on this platform."),
]


def test_all_lists_classes_then_function_then_exceptions():
    expected = [name for name, _, _ in CLASSES] + ["native_target"]
    expected += [name for name, _, _ in EXCEPTIONS]
    assert h.__all__ == expected
    assert h.__doc__ == "Registers the extension module and its structured errors."


def test_package_reexports_the_extension():
    assert halvern.__all__ == h.__all__
    for name in h.__all__:
        assert getattr(halvern, name) is getattr(h, name)


@pytest.mark.parametrize("name,doc,constructible", CLASSES)
def test_class_shape(name, doc, constructible):
    cls = getattr(h, name)
    assert cls.__module__ == "halvern._halvern"
    assert cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    assert type(cls) is type
    # The signature line goes to __text_signature__, the rest is the docstring.
    assert cls.__doc__ == doc.split("\n--\n\n")[-1]
    if constructible:
        assert cls.__text_signature__ == doc.split("\n--\n\n")[0][len(name):]
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", ["Halvern", "SandboxProcess", "ProcessResult", "WindowsSetup",
                                  "PermissionRequest", "GrantId", "GrantPage", "RevokeResult"])
def test_classes_without_constructor_refuse_calls(name):
    with pytest.raises(TypeError):
        getattr(h, name)()


def test_constructible_classes_make_instances(tmp_path):
    assert type(h.RuntimeContext()) is h.RuntimeContext
    assert type(h.PermissionApprover()) is h.PermissionApprover
    assert type(h.PermissionStore(tmp_path / "grants.json")) is h.PermissionStore


def test_instances_have_no_dictionary(tmp_path):
    for instance in (h.RuntimeContext(), h.PermissionApprover(),
                     h.PermissionStore(tmp_path / "grants.json")):
        assert not hasattr(instance, "__dict__")
        with pytest.raises(AttributeError):
            instance.extra = 1


def test_signatures_of_constructors_and_methods():
    assert str(inspect.signature(h.RuntimeContext)) == "(current_directory=None, minimal_path=None)"
    assert str(inspect.signature(h.PermissionStore)) == "(path)"
    assert str(inspect.signature(h.PermissionApprover)) == "()"
    assert str(inspect.signature(h.Halvern.from_toml)) == (
        "(toml, profile_name=None, context=None, grant=None, request=None)")
    assert str(inspect.signature(h.Halvern.check_toml)) == (
        "(toml, profile_name=None, context=None)")
    assert str(inspect.signature(h.Halvern.close)) == "(self, /)"
    assert str(inspect.signature(h.Halvern.__exit__)) == "(self, /, _ty, _value, _traceback)"
    assert str(inspect.signature(h.PermissionStore.list_page)) == (
        "(self, /, page_size=50, cursor=None)")
    assert str(inspect.signature(h.native_target)) == "()"


PROCESS_METHODS = [
    ("id", "(self, /)", "Returns the native process identifier."),
    ("has_stdin", "(self, /)", "Returns whether stdin is connected to a pipe."),
    ("has_stdout", "(self, /)", "Returns whether stdout is connected to a pipe."),
    ("has_stderr", "(self, /)", "Returns whether stderr is connected to a pipe."),
    ("read_stdout", "(self, /, size)", "Reads up to `size` bytes from stdout."),
    ("read_stderr", "(self, /, size)", "Reads up to `size` bytes from stderr."),
    ("write_stdin", "(self, /, data)", "Writes bytes to stdin and returns the number written."),
    ("close_stdin", "(self, /)", "Closes the stdin pipe."),
    ("try_wait", "(self, /)", "Returns the result without waiting, or `None` while running."),
    ("wait", "(self, /)", "Waits until the process exits or its configured timeout fires."),
    ("kill", "(self, /)", "Terminates and confirms the complete sandbox boundary."),
    ("close", "(self, /)", "Terminates the process if needed and releases its native streams."),
    ("wait_for", "(self, /)", "Compatibility alias for `wait()`."),
    ("__enter__", "(self, /)", None),
    ("__exit__", "(self, /, _ty, _value, _traceback)", None),
]


@pytest.mark.parametrize("name,signature,doc", PROCESS_METHODS)
def test_process_methods(name, signature, doc):
    method = getattr(h.SandboxProcess, name)
    assert str(inspect.signature(method)) == signature
    if doc is not None:
        assert method.__doc__ == doc


def test_launch_and_result_descriptions():
    assert str(inspect.signature(h.Halvern.launch)) == "(self, /, argv=None)"
    assert h.Halvern.launch.__doc__ == (
        "Launches the profile command, or an explicit argv when supplied.")
    assert h.ProcessResult.exit_code.__doc__ == (
        "The exit code, or `None` when the OS reports signal-style termination.")


@pytest.mark.parametrize("name,base,doc", EXCEPTIONS)
def test_exception_shape(name, base, doc):
    cls = getattr(h, name)
    assert cls.__module__ == "halvern._halvern"
    assert cls.__qualname__ == name
    assert cls.__name__ == name
    assert cls.__doc__ == doc
    expected_base = base if isinstance(base, type) else getattr(h, base)
    assert cls.__bases__ == (expected_base,)
    assert issubclass(cls, h.HalvernError)


def test_every_store_error_is_a_permission_error():
    store_errors = [getattr(h, name) for name, base, _ in EXCEPTIONS if base == "HalvernStoreError"]
    assert len(store_errors) == 10
    for cls in store_errors:
        assert issubclass(cls, h.HalvernPermissionError)


def test_native_target():
    assert h.native_target() == "macos-x86_64"
    assert h.Halvern.native_target() == "macos-x86_64"
    assert h.native_target.__module__ == "halvern._halvern"
    assert h.native_target.__doc__ is None
    assert h.Halvern.native_target.__doc__ == (
        "Returns the native resource target selected by this interpreter.")


def test_windows_setup_is_unavailable():
    assert h.WindowsSetup.is_supported() is False
    for operation in ("install", "status", "verify", "uninstall"):
        with pytest.raises(h.UnsupportedPlatformError) as caught:
            getattr(h.WindowsSetup, operation)()
        assert caught.value.args == ("Windows setup is available only on Windows",)
    assert h.WindowsSetup.status.__doc__ == (
        'Returns `"missing"`, `"stale"`, or `"ready"` without provisioning.')


def test_a_second_module_object_shares_the_types():
    first = sys.modules.pop("halvern._halvern")
    try:
        second = importlib.import_module("halvern._halvern")
        assert second is not first
        for name in first.__all__:
            if name != "native_target":
                assert getattr(second, name) is getattr(first, name)
        assert second.native_target() == "macos-x86_64"
        assert second.__all__ == first.__all__
    finally:
        sys.modules["halvern._halvern"] = first
