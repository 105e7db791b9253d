"""The gateway as an attacker meets it: launches of curl, git, urllib and a small raw client of
the test's own under a restricted network, each case beside its control.

Names come from a hosts file of the test's own (all of them on 127.0.0.1), and the only name
server is a listener of the test's own that notes what it is asked and answers nothing, so this
machine's DNS is never asked. The launches run in a child process with a private mount
namespace, where those two files are /etc/hosts and /etc/resolv.conf."""

import base64
import functools
import http.server
import json
import os
import socket
import subprocess
import sys
import threading

import pytest

from conftest import REQUIRE_SYSTEM, TIMEOUT_MS

HOSTS = "127.0.0.1 allowed.test secret.test xn--bcher-kva.test\n"

# Runs the launches of one test and reports how each ended, and what they left behind.
DRIVER = """
import base64, json, pathlib, sys
import demo, halvern
spec = json.load(sys.stdin)
launches = demo.Launches(pathlib.Path(spec["storage"]))
outcomes = []
for profile, argv in spec["steps"]:
    context = halvern.RuntimeContext(spec["workspace"])
    with halvern.Halvern.from_toml(profile, None, context) as runtime:
        with runtime.launch(argv) as process:
            outcome = demo.drive(process, b"", launches)
    outcomes.append({"exit_code": outcome.exit_code, "error": outcome.error,
                     "stdout": base64.b64encode(outcome.stdout).decode(),
                     "stderr": outcome.stderr.decode(errors="replace")})
json.dump({"outcomes": outcomes, "remaining": launches.remaining()}, sys.stdout)
"""

# Binds the test's files over the system's in the new mount namespace, then runs the rest.
MOUNT_AND_RUN = ('mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf && '
                 'shift 2 && exec "$@"')

# The raw client in the sandbox: the bytes of the file it is given to the gateway named in
# HTTP_PROXY, then whatever comes back until the gateway closes.
CLIENT = """
import os, socket, sys
host, _, port = os.environ["HTTP_PROXY"].removeprefix("http://").rstrip("/").rpartition(":")
with open(sys.argv[1], "rb") as request, socket.create_connection((host, int(port)), 10) as s:
    s.sendall(request.read())
    while data := s.recv(65536):
        sys.stdout.buffer.write(data)
"""

CURL = "curl -q -sS --max-time 20 -w '\\n%{http_code}'"

OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def unavailable(reason):
    if os.environ.get(REQUIRE_SYSTEM, "") not in ("", "0"):
        pytest.fail(f"{reason} (and {REQUIRE_SYSTEM} requires it)")
    pytest.skip(reason)


# Port 53 of an address that the usual local resolvers (127.0.0.1, 127.0.0.53) leave free.
NAME_SERVER = "127.0.0.153"


class NameServer:
    """A name server on NAME_SERVER that notes the name of every question and never answers."""

    def __init__(self):
        self.names = []
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.socket.bind((NAME_SERVER, 53))
        except OSError as error:
            self.socket.close()
            unavailable(f"the test's name server needs {NAME_SERVER}:53: {error}")
        self.socket.settimeout(0.1)
        self.stopped = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopped:
            try:
                packet = self.socket.recv(1500)
            except socket.timeout:
                continue
            labels, position = [], 12
            while position < len(packet) and packet[position] != 0:
                length = packet[position]
                labels.append(packet[position + 1:position + 1 + length].decode(errors="replace"))
                position += 1 + length
            self.names.append(".".join(labels))

    def close(self):
        self.stopped = True
        self.thread.join()
        self.socket.close()


def content_length(head):
    """The Content-Length of a message head, 0 without one."""
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value)
    return 0


class RawOrigin:
    """An origin on 127.0.0.1 that keeps every byte of each connection. It answers one request,
    its head and the body its Content-Length gives, with `answer(head)`, and goes on reading
    until the peer closes or is silent for a second, so that whatever else arrives is kept."""

    def __init__(self, answer=lambda head: OK):
        self.answer = answer
        self.connections = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.stopped = False
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    def accept(self):
        while not self.stopped:
            try:
                peer, _ = self.listener.accept()
            except socket.timeout:
                continue
            received = bytearray()
            self.connections.append(received)
            thread = threading.Thread(target=self.serve, args=(peer, received), daemon=True)
            self.threads.append(thread)
            thread.start()

    def serve(self, peer, received):
        with peer:
            peer.settimeout(1)
            try:
                while b"\r\n\r\n" not in received and (data := peer.recv(65536)):
                    received += data
                head = bytes(received).partition(b"\r\n\r\n")[0]
                length = content_length(head)
                while len(received) < len(head) + 4 + length and (data := peer.recv(65536)):
                    received += data
                peer.sendall(self.answer(head))
                while data := peer.recv(65536):
                    received += data
            except OSError:
                pass

    def requests(self):
        """The request lines of the messages that arrived, over every connection, each message
        read as an origin reads it: a head, then as many bytes as its Content-Length says."""
        lines = []
        for received in self.connections:
            rest = bytes(received)
            while b"\r\n\r\n" in rest:
                head, _, rest = rest.partition(b"\r\n\r\n")
                rest = rest[content_length(head):]
                if head.split(b"\r\n")[0].endswith((b" HTTP/1.1", b" HTTP/1.0")):
                    lines.append(head.split(b"\r\n")[0])
        return lines

    def close(self):
        self.stopped = True
        for thread in self.threads:
            thread.join()
        self.listener.close()


@pytest.fixture
def name_server():
    server = NameServer()
    yield server
    server.close()


@pytest.fixture
def workspace(tmp_path):
    root = tmp_path / "gateway-work"
    root.mkdir()
    (root / "client.py").write_text(CLIENT)
    return root


def profile(network, access="read"):
    """A profile of a proxied network whose command reads (or writes) its workspace, in a UTF-8
    locale so that curl takes an IDN from its command line."""
    return f"""
default_profile = "gw"
[profiles.gw]
workspace_roots = {{ "." = true }}
[[profiles.gw.filesystem.rules]]
target = "workspace-root"
access = "{access}"
[profiles.gw.network]
mode = "enabled"
{network}
[profiles.gw.command]
program = "/bin/sh"
[profiles.gw.command.timeout]
mode = "limit"
milliseconds = {TIMEOUT_MS}
[profiles.gw.command.environment]
inherit = "core"
set = {{ LC_ALL = "C.UTF-8" }}
"""


def rules(*pairs, local="allow", mode="restricted"):
    """The network section: the domain mode, loopback access and (pattern, access) rules."""
    listed = ", ".join(f'{{ pattern = "{pattern}", access = "{access}" }}'
                       for pattern, access in pairs)
    lines = f'domain_mode = "{mode}"\ndomains = [{listed}]\n'
    if local:
        lines += f'local_network_access = "{local}"\n'
    return lines


def launch_all(tmp_path, workspace, steps):
    """Runs each (profile, shell command) in turn under names of the test's own; the outcome of
    each, its standard output as bytes. Nothing of them may be left."""
    hosts = tmp_path / "hosts"
    hosts.write_text(HOSTS)
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(f"nameserver {NAME_SERVER}\n")
    spec = {"storage": os.environ["TMPDIR"], "workspace": str(workspace),
            "steps": [[text, ["/bin/sh", "-c", command]] for text, command in steps]}
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNT_AND_RUN, "sh",
         str(hosts), str(resolv), sys.executable, "-c", DRIVER],
        input=json.dumps(spec), env=environment, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["remaining"] == []
    for outcome in report["outcomes"]:
        outcome["stdout"] = base64.b64decode(outcome["stdout"])
    return report["outcomes"]


def request_file(workspace, name, data):
    (workspace / name).write_bytes(data)
    return f"python3 -I client.py {name}"


def test_a_connection_field_never_takes_the_length_from_a_forwarded_body(tmp_path, workspace,
                                                                        name_server):
    origin = RawOrigin()
    try:
        target = f"allowed.test:{origin.port}"
        smuggled = b"POST /smuggled HTTP/1.1\r\nHost: secret.test\r\nContent-Length: 0\r\n\r\n"
        head = (f"POST http://{target}/first HTTP/1.1\r\nHost: {target}\r\n"
                f"Content-Length: {len(smuggled)}\r\n").encode()
        attack = request_file(workspace, "attack",
                              head + b"Connection: content-length\r\n\r\n" + smuggled)
        control = request_file(workspace, "control", head + b"Connection: close\r\n\r\n" + smuggled)
        outcomes = launch_all(tmp_path, workspace, [(profile(rules(("allowed.test", "allow"))),
                                                     command) for command in (attack, control)])
    finally:
        origin.close()
    for outcome in outcomes:
        assert outcome["exit_code"] == 0, outcome
        assert outcome["stdout"].startswith(b"HTTP/1.1 200 OK\r\n"), outcome
        assert outcome["stdout"].endswith(b"\r\n\r\nok"), outcome
    # One request on each connection, with its own length: the body stayed its body.
    assert origin.requests() == [b"POST /first HTTP/1.1"] * 2
    for received in origin.connections:
        upstream_head, _, body = bytes(received).partition(b"\r\n\r\n")
        assert f"Content-Length: {len(smuggled)}".encode() in upstream_head.split(b"\r\n")
        assert body == smuggled
    assert name_server.names == []


def test_names_are_judged_in_the_form_curl_sends_them(tmp_path, workspace, name_server):
    seen = []

    def answer(head):
        seen.append(head.split(b"\r\n")[0])
        return OK

    origin = RawOrigin(answer)
    try:
        port = origin.port
        deny_unicode = profile(rules(("*.test", "allow"), ("bücher.test", "deny")))
        allow_unicode = profile(rules(("bücher.test", "allow")))
        outcomes = launch_all(tmp_path, workspace, [
            (deny_unicode, f"{CURL} http://bücher.test:{port}/denied"),
            (deny_unicode, f"{CURL} http://xn--bcher-kva.test:{port}/denied"),
            (deny_unicode, f"{CURL} http://allowed.test:{port}/control"),
            (allow_unicode, f"{CURL} http://bücher.test:{port}/allowed"),
        ])
    finally:
        origin.close()
    statuses = [outcome["stdout"].rpartition(b"\n")[2] for outcome in outcomes]
    assert statuses == [b"403", b"403", b"200", b"200"], outcomes
    assert outcomes[0]["stdout"] == b"destination denied\n\n403"
    assert seen == [b"GET /control HTTP/1.1", b"GET /allowed HTTP/1.1"]
    # curl sent the A-label; a denied name was never looked up.
    assert name_server.names == []


def test_a_zoned_literal_is_an_address_and_never_a_name(tmp_path, workspace, name_server):
    origin = RawOrigin()
    try:
        zoned = [
            request_file(workspace, "connect",
                         b"CONNECT [fe80::1%25lo]:80 HTTP/1.1\r\nHost: [fe80::1%25lo]:80\r\n"
                         b"Connection: close\r\n\r\n"),
            request_file(workspace, "absolute",
                         b"GET http://[fe80::1%25lo]/ HTTP/1.1\r\nHost: [fe80::1%25lo]\r\n"
                         b"Connection: close\r\n\r\n"),
        ]
        target = f"allowed.test:{origin.port}"
        control = request_file(workspace, "control",
                               f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n"
                               f"GET / HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        # Without access to local addresses a link-local one is denied; with it the gateway
        # connects to it on the zone's interface, where the socket refuses it (loopback has no
        # link-local address).
        # A name of no hosts line goes to the name server, which shows that it hears.
        unknown = request_file(workspace, "unknown",
                               b"CONNECT unknown.test:80 HTTP/1.1\r\nHost: unknown.test:80\r\n"
                               b"Connection: close\r\n\r\n")
        without_local = profile(rules(local=None, mode="enabled"))
        with_local = profile(rules(mode="enabled") + "gateway = { dns_timeout_ms = 300 }\n")
        outcomes = launch_all(tmp_path, workspace, [(without_local, command) for command in zoned] +
                              [(with_local, command) for command in zoned] +
                              [(with_local, control), (with_local, unknown)])
    finally:
        origin.close()
    replies = [outcome["stdout"].partition(b"\r\n")[0] for outcome in outcomes]
    assert replies == [b"HTTP/1.1 403 Forbidden"] * 2 + [b"HTTP/1.1 502 Bad Gateway"] * 2 + [
        b"HTTP/1.1 200 OK", b"HTTP/1.1 504 Gateway Timeout"], outcomes
    assert outcomes[-2]["stdout"] == b"HTTP/1.1 200 OK\r\n\r\n" + OK
    assert set(name_server.names) == {"unknown.test"}


def test_message_rules_of_http_1_1(tmp_path, workspace, name_server):
    answers = {b"/empty": b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
               b"/next": b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"}
    origin = RawOrigin(lambda head: answers.get(head.split(b" ")[1], OK))
    try:
        target = f"allowed.test:{origin.port}"
        chunked = (f"Host: {target}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                   "0\r\n\r\n")
        steps = [
            request_file(workspace, "old", f"POST http://{target}/ HTTP/1.0\r\n{chunked}".encode()),
            request_file(workspace, "new", f"POST http://{target}/ HTTP/1.1\r\n{chunked}".encode()),
            request_file(workspace, "empty",
                         f"GET http://{target}/empty HTTP/1.1\r\nHost: {target}\r\n\r\n"
                         f"GET http://{target}/next HTTP/1.1\r\nHost: {target}\r\n"
                         "Connection: close\r\n\r\n".encode()),
        ]
        outcomes = launch_all(tmp_path, workspace,
                              [(profile(rules(("allowed.test", "allow"))), command)
                               for command in steps])
    finally:
        origin.close()
    old, new, empty = (outcome["stdout"] for outcome in outcomes)
    assert old == (b"HTTP/1.1 400 Bad Request\r\ncontent-length: 22\r\nconnection: close\r\n\r\n"
                   b"invalid proxy request\n")
    assert new.startswith(b"HTTP/1.1 200 OK\r\n") and new.endswith(b"\r\n\r\nok"), new
    # The 204 comes without its length, so the next answer is read as the next answer.
    assert empty == (b"HTTP/1.1 204 No Content\r\n\r\n"
                     b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"), empty
    assert origin.requests() == [b"POST / HTTP/1.1", b"GET /empty HTTP/1.1",
                                 b"GET /next HTTP/1.1"]
    assert name_server.names == []


def test_curl_urllib_and_git_work_through_the_gateway(tmp_path, workspace, name_server):
    repository = tmp_path / "served" / "repo.git"
    repository.parent.mkdir()
    subprocess.run(["git", "init", "-q", "--bare", str(repository)], check=True)
    seed = tmp_path / "seed"
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@localhost", "-C", str(seed)]
    subprocess.run(["git", "init", "-q", str(seed)], check=True)
    (seed / "README").write_text("served\n")
    subprocess.run(git + ["add", "README"], check=True)
    subprocess.run(git + ["commit", "-q", "-m", "Start"], check=True)
    subprocess.run(git + ["push", "-q", str(repository), "HEAD:refs/heads/main"], check=True)
    subprocess.run(["git", "-C", str(repository), "symbolic-ref", "HEAD", "refs/heads/main"],
                   check=True)
    subprocess.run(["git", "-C", str(repository), "update-server-info"], check=True)

    handler = functools.partial(QuietFiles, directory=str(repository.parent))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        url = f"http://allowed.test:{server.server_address[1]}/repo.git"
        urllib = ("import sys, urllib.request; "
                  "print(urllib.request.urlopen(sys.argv[1], timeout=20).read().decode())")
        outcomes = launch_all(tmp_path, workspace, [
            (profile(rules(("allowed.test", "allow"))), f"{CURL} {url}/HEAD"),
            (profile(rules(("allowed.test", "allow"))), f"python3 -I -c '{urllib}' {url}/HEAD"),
            (profile(rules(("allowed.test", "allow")), "write"),
             # Bare: a restricted profile protects every ".git" of a writable root.
             f"export HOME=$PWD; git clone -q --bare {url} clone && git -C clone show HEAD:README"),
        ])
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
    assert [outcome["exit_code"] for outcome in outcomes] == [0, 0, 0], outcomes
    assert [outcome["stdout"] for outcome in outcomes] == [
        b"ref: refs/heads/main\n\n200", b"ref: refs/heads/main\n\n", b"served\n"]
    assert name_server.names == []


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
