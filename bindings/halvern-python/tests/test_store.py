"""The persistent grant store as Python sees it: opening, the operations, paging with cursors,
the order of checks, the exceptions of each store error, and the interpreter lock released
while the store's file lock is waited for."""

import contextlib
import json
import os
import pathlib
import re
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest

import halvern._halvern as h
from conftest import profile, raises_exactly, skip_without_system, start_blocked, with_command

CLOSED = "Halvern permission store is closed"
EMPTY_STORE = '{\n  "schema_version": 2,\n  "grants": {}\n}'


@pytest.fixture
def store_path(tmp_path):
    return tmp_path / "grants.json"


@pytest.fixture
def store(store_path):
    with h.PermissionStore(store_path) as opened:
        yield opened


def make_request(context, program):
    return h.Halvern.permission_request(profile(body=with_command(program=program)),
                                        context=context)


def persistent(request, expires_at=None):
    return h.PermissionApprover().approve(request, "persistent", expires_at)


def test_relative_path_is_refused_before_the_disk(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for opener in (h.PermissionStore, h.PermissionStore.open):
        raises_exactly(h.HalvernStorePathError,
                       'permission store path must be absolute: "rel/grants.json"', opener,
                       "rel/grants.json")
    assert list(tmp_path.iterdir()) == [tmp_path / "native"]
    # A NUL would cut the path short at the system calls, so another file would be used.
    raises_exactly(h.HalvernStorePathError,
                   f'permission store path must not contain a NUL character: "{tmp_path}/g\\0x"',
                   h.PermissionStore, f"{tmp_path}/g\0x")
    assert list(tmp_path.iterdir()) == [tmp_path / "native"]
    with pytest.raises(TypeError, match="path"):
        h.PermissionStore(b"/x/grants.json")


def test_a_missing_store_is_empty(store, store_path, context):
    request = make_request(context, "/bin/true")
    assert store.get(request) is None
    page = store.list_page()
    assert type(page) is h.GrantPage
    assert page.entries == [] and page.next_cursor is None
    result = store.revoke(request.grant_id())
    assert type(result) is h.RevokeResult
    assert result.value() == str(result) == "not-found"
    assert not store_path.exists()


def test_put_get_revoke(store, context):
    request = make_request(context, "/bin/true")
    grant = persistent(request, expires_at=2**40)
    assert store.put(grant, request) is None
    found = store.get(request)
    assert type(found) is h.PermissionGrant
    assert found.request_digest() == request.digest()
    assert (found.scope(), found.expires_at()) == ("persistent", 2**40)
    assert str(store.revoke(request.grant_id())) == "revoked"
    assert str(store.revoke(request.grant_id())) == "not-found"
    assert store.get(request) is None


def test_put_refusals_are_plain_store_errors(store, context):
    request = make_request(context, "/bin/true")
    other = make_request(context, "/bin/echo")
    raises_exactly(h.HalvernStoreError,
                   "only persistent grants may be written to the permission store", store.put,
                   h.PermissionApprover().approve(request), request)
    raises_exactly(h.HalvernStoreError, "permission grant does not match request", store.put,
                   persistent(other), request)


def test_store_file_bytes_and_mode(store, store_path, context):
    request = make_request(context, "/bin/true")
    store.put(persistent(request), request)
    issued_at = store.list_page().entries[0].issued_at
    document = json.loads(request.json())
    digest = request.digest()
    record = {"request_digest": digest}
    for key in ("tool_id", "tool_version", "manifest_digest", "config_digest", "platform",
                "architecture"):
        record[key] = document[key]
    record.update(approved=document["capabilities"], scope="persistent", expires_at=None,
                  issued_at=issued_at)
    expected = json.dumps({"schema_version": 2, "grants": {digest: record}}, indent=2)
    assert store_path.read_text() == expected
    assert store_path.stat().st_mode & 0o777 == 0o600
    store.revoke_all()
    assert store_path.read_text() == EMPTY_STORE


def test_store_errors_by_file_state(store_path):
    store_path.write_text(EMPTY_STORE)
    store_path.chmod(0o640)
    raises_exactly(h.HalvernStoreWriteError,
                   "cannot write permission store: permission store is accessible by group or "
                   "other users", h.PermissionStore, store_path)
    store_path.chmod(0o600)
    h.PermissionStore(store_path).close()
    store_path.write_text('{\n  "schema_version": 3,\n  "grants": {}\n}')
    raises_exactly(h.HalvernStoreError, "unsupported permission store schema version 3",
                   h.PermissionStore, store_path)
    store_path.write_text("not json")
    with pytest.raises(h.HalvernStoreFormatError) as caught:
        h.PermissionStore(store_path)
    assert caught.value.args[0].startswith("invalid permission store: ")


def stored_record(key, digest):
    record = {"request_digest": digest, "tool_id": "t", "tool_version": "1",
              "manifest_digest": "a" * 64, "config_digest": "b" * 64, "platform": "macos",
              "architecture": "x86_64",
              "approved": {"filesystem": [], "network": [], "child_processes": []},
              "scope": "persistent", "expires_at": None, "issued_at": 1}
    return json.dumps({"schema_version": 2, "grants": {key: record}}, indent=2)


@pytest.mark.parametrize("text,error_class,message", [
    (stored_record("AB" * 32, "AB" * 32), h.HalvernInvalidGrantIdError, "invalid grant id"),
    (stored_record("ab" * 32, "cd" * 32), h.HalvernStoreFormatError,
     "invalid permission store: grant key does not match request digest"),
])
def test_store_records_are_checked_on_opening(store_path, text, error_class, message):
    store_path.write_text(text)
    store_path.chmod(0o600)
    raises_exactly(error_class, message, h.PermissionStore, store_path)
    store_path.write_text(stored_record("ab" * 32, "ab" * 32))
    assert h.PermissionStore(store_path).list_page().entries[0].id.hex() == "ab" * 32


def lock_path(store_path):
    return pathlib.Path(f"{store_path}.lock")


def store_calls(store, context):
    """Every operation on an opened store that reads its file under the lock file."""
    request = make_request(context, "/bin/true")
    other = make_request(context, "/bin/other")
    return {"get": lambda: store.get(request), "put": lambda: store.put(persistent(other), other),
            "list_page": store.list_page, "revoke": lambda: store.revoke(request.grant_id()),
            "revoke_all": store.revoke_all}


def outcome_within_seconds(call):
    """The class and arguments of what the call raised, or "returned" and its result. It runs on
    a thread, so that a call which waits on what it opened fails the test instead of hanging it."""
    outcome = []

    def run():
        try:
            outcome.append(("returned", call()))
        except Exception as error:  # noqa: BLE001 - reported by the test's thread
            outcome.append((type(error), error.args))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout=10)
    assert not thread.is_alive(), "the call is still waiting on what it opened"
    return outcome[0]


def make_socket(path):
    with socket.socket(socket.AF_UNIX) as bound:
        bound.bind(str(path))


def make_device(path):
    if os.geteuid() != 0:
        skip_without_system("making a device node needs root")
    # The null device's numbers, readable and writable by anyone like the real one.
    os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    os.chmod(path, 0o666)


def make_directory(mode):
    def make(path):
        path.mkdir()
        path.chmod(mode)
    return make


# What can stand where the store file or its lock file belongs without being a regular file.
NOT_FILES = {"fifo": lambda path: os.mkfifo(path, 0o600), "directory-0700": make_directory(0o700),
             "directory-0755": make_directory(0o755), "socket": make_socket,
             "device": make_device}


def entry_state(path):
    status = os.lstat(path)
    return stat.S_IFMT(status.st_mode), stat.S_IMODE(status.st_mode), status.st_uid


@pytest.mark.parametrize("place,error_class,message", [
    ("store", h.HalvernStoreReadError,
     "cannot read permission store: permission store is not a regular file"),
    ("lock", h.HalvernStoreWriteError,
     "cannot write permission store: permission store is not a regular file"),
], ids=["store", "lock"])
@pytest.mark.parametrize("make", NOT_FILES.values(), ids=NOT_FILES.keys())
def test_only_a_regular_file_is_a_store_or_its_lock(store, store_path, context, make, place,
                                                     error_class, message):
    """Refused at once under the variant of the read or the write that met it, and never
    changed: not waited on, not replaced by a write, not given a tighter mode."""
    if place == "lock":
        store_path.write_text(EMPTY_STORE)
        store_path.chmod(0o600)
    path = store_path if place == "store" else lock_path(store_path)
    make(path)
    before = entry_state(path)
    calls = store_calls(store, context)
    if place == "store":
        calls["open"] = lambda: h.PermissionStore(store_path)
    outcomes = {name: outcome_within_seconds(call) for name, call in calls.items()}
    assert outcomes == {name: (error_class, (message,)) for name in calls}
    assert entry_state(path) == before
    if place == "lock":
        assert store_path.read_text() == EMPTY_STORE


OTHER_USER = 65534


@pytest.mark.parametrize("place", ["store", "lock"])
def test_a_store_or_lock_file_of_another_user_is_refused(store, store_path, context, place):
    """Another user's private file holds whatever they wrote: a grant they forged and renamed
    over the store must not be served, and neither file is replaced or given a tighter mode."""
    if os.geteuid() != 0:
        skip_without_system("giving a file to another user needs root")
    forged = make_request(context, "/bin/true")
    store.put(persistent(forged), forged)
    path = store_path if place == "store" else lock_path(store_path)
    path.chmod(0o600 if place == "store" else 0o644)
    os.chown(path, OTHER_USER, OTHER_USER)
    before = (path.read_bytes(), entry_state(path), path.stat().st_mtime_ns)
    calls = store_calls(store, context)
    if place == "store":
        calls["open"] = lambda: h.PermissionStore(store_path)
    refused = (h.HalvernStoreWriteError,
               ("cannot write permission store: permission store is not owned by the current "
                "user",))
    outcomes = {name: outcome_within_seconds(call) for name, call in calls.items()}
    assert outcomes == {name: refused for name in calls}
    assert (path.read_bytes(), entry_state(path), path.stat().st_mtime_ns) == before


@pytest.mark.parametrize("size", [0, 1001, 2**64 - 1])
def test_page_size_limits(store, size):
    raises_exactly(h.HalvernInvalidPageSizeError,
                   f"invalid permission grant page size {size}; maximum is 1000",
                   store.list_page, size)


def test_page_size_arguments(store):
    assert store.list_page(1).entries == []
    assert store.list_page(page_size=1000).entries == []
    raises_exactly(OverflowError, "list_page() argument 'page_size' must not be negative",
                   store.list_page, -1)
    raises_exactly(OverflowError, "list_page() argument 'page_size' must be less than 2**64",
                   store.list_page, page_size=2**64)
    with pytest.raises(TypeError, match="page_size"):
        store.list_page("2")
    with pytest.raises(TypeError, match="cursor"):
        store.list_page(2, "v1.x.y")


def stored_requests(store, context, count):
    requests = [make_request(context, f"/bin/tool{index}") for index in range(count)]
    for request in requests:
        store.put(persistent(request), request)
    return sorted(requests, key=lambda request: request.digest())


def test_paging_with_cursors(store, context):
    requests = stored_requests(store, context, 3)
    first = store.list_page(2)
    assert [entry.id.hex() for entry in first.entries] == [r.digest() for r in requests[:2]]
    cursor = first.next_cursor
    assert type(cursor) is h.GrantPageCursor
    assert re.fullmatch(r"v1\.[0-9a-f]{64}\.[0-9a-f]{64}", cursor.token())
    assert cursor.token().endswith(requests[1].digest())
    assert first.next_cursor is not cursor
    second = store.list_page(2, cursor)
    assert [entry.id.hex() for entry in second.entries] == [requests[2].digest()]
    assert second.next_cursor is None
    again = store.list_page(cursor=h.GrantPageCursor.from_token(cursor.token().upper()
                                                                .replace("V1", "v1")))
    assert [entry.id.hex() for entry in again.entries] == [requests[2].digest()]
    assert len(store.list_page().entries) == 3


def test_a_change_between_pages_expires_the_cursor(store, context):
    stored_requests(store, context, 3)
    cursor = store.list_page(2).next_cursor
    extra = make_request(context, "/bin/extra")
    store.put(persistent(extra), extra)
    raises_exactly(h.HalvernListingSnapshotExpiredError,
                   "permission grant listing snapshot expired", store.list_page, 2, cursor)


@pytest.mark.parametrize("token", ["", "v2." + "a" * 64 + "." + "a" * 64, "V1." + "a" * 129,
                                   "v1." + "a" * 64, "v1." + "a" * 63 + "." + "a" * 64,
                                   "v1." + "a" * 64 + "." + "a" * 64 + ".a"])
def test_malformed_cursor_tokens(token):
    raises_exactly(h.HalvernInvalidCursorError, "invalid permission grant listing cursor",
                   h.GrantPageCursor.from_token, token)


def test_summary_fields(store, context):
    request = make_request(context, "/bin/true")
    before = int(time.time())
    store.put(persistent(request, expires_at=4_000_000_000), request)
    page = store.list_page()
    entry = page.entries[0]
    assert type(entry) is h.GrantSummary
    assert page.entries[0] is not entry
    assert type(entry.id) is h.GrantId and entry.id is not entry.id
    assert entry.id.hex() == request.digest()
    assert (entry.tool_id, entry.tool_version, entry.platform, entry.architecture, entry.scope) \
        == ("halvern-python", "0.6.0", "macos", "x86_64", "persistent")
    assert before <= entry.issued_at <= int(time.time()) + 1
    assert entry.expires_at == 4_000_000_000
    assert h.GrantSummary.issued_at.__doc__ == "Issuance timestamp."
    assert h.GrantPage.next_cursor.__doc__ == "Cursor for the next page, if any."


def test_closed_store(store_path, context):
    request = make_request(context, "/bin/true")
    grant = persistent(request)
    store = h.PermissionStore.open(str(store_path))
    with store as entered:
        assert entered is store
    calls = [lambda: store.get(request), lambda: store.put(grant, request),
             lambda: store.list_page(), lambda: store.list_page(0),
             lambda: store.revoke(request.grant_id()), store.revoke_all]
    for call in calls:
        raises_exactly(h.HalvernPermissionError, CLOSED, call)
    path = store.path()
    assert isinstance(path, pathlib.Path) and path == store_path
    assert store.path() is not path
    assert store.close() is None and store.__exit__(1, 2, 3) is False
    # Arguments are read before the store is found closed.
    with pytest.raises(TypeError):
        store.revoke(request.digest())
    assert not store_path.exists()


def test_order_of_checks(store, context):
    request = make_request(context, "/bin/true")
    grant = persistent(request)
    request.close()
    raises_exactly(h.HalvernPermissionError, "Halvern permission request is closed", store.get,
                   request)
    grant.close()
    raises_exactly(h.HalvernPermissionError, "Halvern permission grant is closed", store.put,
                   grant, request)
    store.close()
    raises_exactly(h.HalvernPermissionError, CLOSED, store.put, grant, request)


def test_closing_the_request_after_put_keeps_the_grant(store, context):
    request = make_request(context, "/bin/true")
    grant = persistent(request)
    store.put(grant, request)
    grant.close()
    request.close()
    fresh = make_request(context, "/bin/true")
    assert store.get(fresh).request_digest() == fresh.digest()


def test_concurrent_puts_from_threads(store, context):
    requests = [make_request(context, f"/bin/t{index}") for index in range(8)]
    errors = []

    def put(request):
        try:
            store.put(persistent(request), request)
        except Exception as error:  # noqa: BLE001 - reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=put, args=(request,)) for request in requests]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert errors == []
    assert len(store.list_page().entries) == 8


# Holds the store's lock file until its standard input closes, or for 30 s at most, so that a
# put that wrongly kept the interpreter lock fails the test instead of hanging it.
LOCK_HOLDER = """
import fcntl, os, select, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
select.select([sys.stdin], [], [], 30)
"""


@contextlib.contextmanager
def lock_held_elsewhere(store_path):
    """The store's lock file, locked by another process until the block ends."""
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(lock_path(store_path))],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        yield
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)


def test_a_put_waiting_for_the_lock_releases_the_interpreter(store, store_path, context):
    request = make_request(context, "/bin/true")
    grant = persistent(request)
    with lock_held_elsewhere(store_path):
        thread, outcome = start_blocked(lambda: store.put(grant, request))
        for closeable in (store, grant, request):
            with pytest.raises(RuntimeError):
                closeable.close()
        assert store.path() == store_path
    thread.join(timeout=60)
    assert not thread.is_alive() and outcome == [None]
    assert store.get(request).request_digest() == request.digest()
    for closeable in (store, grant, request):
        assert closeable.close() is None


# Opening never waits (what could make a read wait, a FIFO, is refused at once); the calls that
# read under the lock file wait for it like put, and let the interpreter run meanwhile too.
@pytest.mark.parametrize("operation", ["get", "list_page", "revoke", "revoke_all"])
def test_a_read_waiting_for_the_lock_releases_the_interpreter(store, store_path, context,
                                                              operation):
    stored = make_request(context, "/bin/true")
    store.put(persistent(stored), stored)
    call = store_calls(store, context)[operation]
    with lock_held_elsewhere(store_path):
        thread, outcome = start_blocked(call)
        with pytest.raises(RuntimeError):
            store.close()
    thread.join(timeout=60)
    assert not thread.is_alive() and len(outcome) == 1
    assert store.close() is None


def grant_ids(path):
    """The ids a store at this path holds, read as a host reads them."""
    with h.PermissionStore(path) as opened:
        return {entry.id.hex() for entry in opened.list_page().entries}


@pytest.mark.parametrize("linked", [False, True], ids=["plain", "link"])
def test_a_store_path_that_is_a_link_is_written_through(tmp_path, context, linked):
    """A revoke through a link takes the grant from the file the link leads to, and a put adds to
    it; the link stays a link and the lock is the one beside the path as given. The plain path
    is the control: both rows must end alike."""
    real = tmp_path / "data" / "real.json"
    real.parent.mkdir()
    path = tmp_path / "link.json" if linked else real
    if linked:
        # Relative, so that a target resolved against the working directory misses it.
        path.symlink_to("data/real.json")
    kept, revoked, added = (make_request(context, f"/bin/{name}")
                            for name in ("kept", "revoked", "added"))
    with h.PermissionStore(real) as direct:
        for request in (kept, revoked):
            direct.put(persistent(request), request)
    with h.PermissionStore(path) as store:
        assert store.get(revoked).request_digest() == revoked.digest()
        assert store.revoke(revoked.grant_id()).value() == "revoked"
        assert store.get(revoked) is None
        store.put(persistent(added), added)
    assert grant_ids(real) == {kept.digest(), added.digest()}
    assert path.is_symlink() == linked
    assert stat.S_IMODE(real.stat().st_mode) == 0o600
    assert lock_path(path).is_file()
    names = [entry.name for entry in (*tmp_path.iterdir(), *real.parent.iterdir())]
    assert [name for name in names if ".tmp." in name] == []
    with h.PermissionStore(path) as store:
        store.revoke_all()
    assert grant_ids(real) == set() and path.is_symlink() == linked


def test_a_link_to_another_users_or_a_shared_file_is_not_written(tmp_path, context):
    """The file a link leads to meets the store's rule before anything replaces it; the control
    is the same file made private again, which the put then writes."""
    target = tmp_path / "target.json"
    target.write_text(EMPTY_STORE)
    target.chmod(0o644)
    path = tmp_path / "link.json"
    path.symlink_to(target)
    request = make_request(context, "/bin/true")
    refused = ("cannot write permission store: permission store is accessible by group or other "
               "users")
    raises_exactly(h.HalvernStoreWriteError, refused, h.PermissionStore, path)
    target.chmod(0o600)
    with h.PermissionStore(path) as store:
        target.chmod(0o644)
        raises_exactly(h.HalvernStoreWriteError, refused, store.put, persistent(request), request)
        assert target.read_text() == EMPTY_STORE
        target.chmod(0o600)
        store.put(persistent(request), request)
    assert grant_ids(target) == {request.digest()} and path.is_symlink()


def test_a_link_to_nothing_is_an_error_naming_it_and_nothing_is_made(tmp_path, context):
    path = tmp_path / "link.json"
    path.symlink_to(tmp_path / "absent" / "real.json")
    message = ("cannot write permission store: the store path is a symbolic link to a missing "
               f'file: "{path}"')
    raises_exactly(h.HalvernStoreWriteError, message, h.PermissionStore, path)
    # A store opened while the link still led somewhere meets the same refusal in every call.
    (tmp_path / "absent").mkdir()
    target = tmp_path / "absent" / "real.json"
    target.write_text(EMPTY_STORE)
    target.chmod(0o600)
    store = h.PermissionStore(path)
    target.unlink()
    calls = store_calls(store, context)
    outcomes = {name: outcome_within_seconds(call) for name, call in calls.items()}
    assert outcomes == {name: (h.HalvernStoreWriteError, (message,)) for name in calls}
    assert not os.path.lexists(lock_path(path)) and list(target.parent.iterdir()) == []
    assert [entry.name for entry in tmp_path.iterdir() if "link" in entry.name] == ["link.json"]
    store.close()
