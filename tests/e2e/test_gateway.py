"""The gateway as an attacker meets it: launches of curl, git, urllib and a small raw client of
the test's own under a restricted network, each case beside its control.

Names come from a hosts file of the test's own (all of them on 127.0.0.1), and the only name
server is a listener of the test's own that notes what it is asked and answers nothing, so this
machine's DNS is never asked. The launches run in a child process with a private mount
namespace, where those two files are /etc/hosts and /etc/resolv.conf."""

import base64
import ctypes.util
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
# HTTP_PROXY, then whatever comes back until the gateway closes. A connection kept open after
# its last answer ends when the gateway's wait for the next request head does (10 s), well
# inside the client's own limit, however loaded the machine.
CLIENT = """
import os, socket, sys
host, _, port = os.environ["HTTP_PROXY"].removeprefix("http://").rstrip("/").rpartition(":")
with open(sys.argv[1], "rb") as request, socket.create_connection((host, int(port)), 30) as s:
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
    """An origin on `host` that keeps every byte of each connection. It answers one request,
    its head and the body its Content-Length gives (only the head with `before_body`), with
    `answer(head)`, and goes on reading until the peer closes or is silent for a second, so that
    whatever else arrives is kept."""

    def __init__(self, answer=lambda head: OK, host="127.0.0.1", before_body=False):
        self.answer = answer
        self.before_body = before_body
        self.connections = []
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.create_server((host, 0), family=family)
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
                length = 0 if self.before_body else content_length(head)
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


def sanitized():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def driver_environment():
    """The environment of a process that drives launches. Under the sanitizers, the C++ runtime
    is loaded with theirs: the gateway ends aborted tasks by exceptions, and the sanitizers'
    handling of a throw needs the C++ runtime present when they start, which Python alone is
    not."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if sanitized():
        environment["LD_PRELOAD"] += " " + ctypes.util.find_library("stdc++")
    return environment


def launch_all(tmp_path, workspace, steps, network=None):
    """Runs each (profile, shell command) in turn under names of the test's own; the outcome of
    each, its standard output as bytes. Nothing of them may be left. With `network`, a shell
    script, the launches run in a network namespace of their own that the script sets up first;
    a process it leaves in the background (its last) is ended after the launches."""
    hosts = tmp_path / "hosts"
    hosts.write_text(HOSTS)
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(f"nameserver {NAME_SERVER}\n")
    spec = {"storage": os.environ["TMPDIR"], "workspace": str(workspace),
            "steps": [[text, ["/bin/sh", "-c", command]] for text, command in steps]}
    environment = driver_environment()
    unshare = ["unshare", "--mount", "--propagation", "private"]
    script = MOUNT_AND_RUN
    if network is not None:
        unshare.insert(1, "--net")
        script = (f'{network}\nbackground=$!\n'
                  + MOUNT_AND_RUN.replace('exec "$@"', '"$@"; status=$?; kill $background; '
                                          'exit $status'))
    done = subprocess.run(
        unshare + ["sh", "-c", script, "sh", str(hosts), str(resolv), sys.executable, "-c",
                   DRIVER],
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


# Between the answers of several raw requests made in one launch.
SEPARATOR = b"\n--- next answer ---\n"


def requests_in_one_launch(workspace, prefix, requests):
    """One shell command that sends each request of the list on a connection of its own, and a
    function that splits the launch's output into the answers, in order."""
    commands = [request_file(workspace, f"{prefix}{index}", request)
                for index, request in enumerate(requests)]
    separator = SEPARATOR.decode().replace("\n", "\\n")
    command = "; ".join(f"{command}; printf '{separator}'" for command in commands)
    return command, lambda outcome: outcome["stdout"].split(SEPARATOR)[:-1]


def socks_request(address_type, host, port, then=b""):
    """A SOCKS5 greeting and CONNECT request for `host` as address type 1 (IPv4), 4 (IPv6) or 3
    (a name), followed by `then`."""
    if address_type == 1:
        address = socket.inet_pton(socket.AF_INET, host)
    elif address_type == 4:
        address = socket.inet_pton(socket.AF_INET6, host)
    else:
        address = bytes([len(host)]) + host.encode()
    return (b"\x05\x01\x00\x05\x01\x00" + bytes([address_type]) + address +
            port.to_bytes(2, "big") + then)


def socks_reply(code):
    return b"\x05\x00\x05" + bytes([code]) + b"\x00\x01" + bytes(6)


def absolute_get(authority):
    return (f"GET http://{authority}/ HTTP/1.1\r\nHost: {authority}\r\n"
            "Connection: close\r\n\r\n").encode()


def tunnelled_get(authority):
    return (f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n"
            "GET / HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n").encode()


def status_line(answer):
    return answer.partition(b"\r\n")[0]


FORBIDDEN = b"HTTP/1.1 403 Forbidden"
BAD_REQUEST = b"HTTP/1.1 400 Bad Request"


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
        # With Unix sockets allowed, every connect (the gateway's too) is the supervisor's.
        steps = []
        for sockets in ("", 'unix_socket_mode = "enabled"\n'):
            network = rules(("allowed.test", "allow")) + sockets
            steps += [
                (profile(network), f"{CURL} {url}/HEAD"),
                (profile(network), f"python3 -I -c '{urllib}' {url}/HEAD"),
                (profile(network, "write"),
                 # Bare: a restricted profile protects every ".git" of a writable root.
                 "export HOME=$PWD; rm -rf clone; "
                 f"git clone -q --bare {url} clone && git -C clone show HEAD:README"),
            ]
        outcomes = launch_all(tmp_path, workspace, steps)
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
    assert [outcome["exit_code"] for outcome in outcomes] == [0] * 6, outcomes
    assert [outcome["stdout"] for outcome in outcomes] == [
        b"ref: refs/heads/main\n\n200", b"ref: refs/heads/main\n\n", b"served\n"] * 2
    assert name_server.names == []


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def test_every_spelling_of_a_denied_address_is_that_address_on_every_road(tmp_path, workspace,
                                                                          name_server):
    control = RawOrigin()
    second = RawOrigin(host="127.0.0.2")
    loopback6 = RawOrigin(host="::1")
    try:
        denied = {"127.0.0.2": second.port, "[::ffff:127.0.0.2]": second.port,
                  "[::ffff:7f00:2]": second.port, "[0:0:0:0:0:FFFF:7F00:0002]": second.port,
                  "[::1]": loopback6.port, "[0:0::1]": loopback6.port,
                  "[0:0:0:0:0:0:0:1]": loopback6.port, "[0000::0001]": loopback6.port}
        # The same spellings of an address without a rule reach its origin: the refusals above
        # are the rules', and a mapped address does reach the IPv4 origin.
        allowed = {"127.0.0.1": control.port, "[::ffff:127.0.0.1]": control.port,
                   "[::ffff:7f00:1]": control.port}
        targets = [f"{host}:{port}" for host, port in {**denied, **allowed}.items()]
        absolute, absolute_answers = requests_in_one_launch(
            workspace, "absolute", [absolute_get(target) for target in targets])
        tunnel, tunnel_answers = requests_in_one_launch(
            workspace, "tunnel", [tunnelled_get(target) for target in targets])
        get = b"GET / HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n"
        socks_cases = [(1, "127.0.0.2", second.port, 2), (4, "::ffff:127.0.0.2", second.port, 2),
                       (4, "::1", loopback6.port, 2), (3, "::ffff:7f00:2", second.port, 2),
                       (3, "0:0::1", loopback6.port, 2), (3, "0:0:0:0:0:0:0:1", loopback6.port, 2),
                       (1, "127.0.0.1", control.port, 0), (4, "::ffff:127.0.0.1", control.port, 0),
                       (3, "::ffff:7f00:1", control.port, 0)]
        socks, socks_answers = requests_in_one_launch(
            workspace, "socks",
            [socks_request(kind, host, port, get) for kind, host, port, _ in socks_cases])
        deny = profile(rules(("127.0.0.2", "deny"), ("::1", "deny"), mode="enabled"))
        outcomes = launch_all(tmp_path, workspace,
                              [(deny, command) for command in (absolute, tunnel, socks)])
    finally:
        for origin in (control, second, loopback6):
            origin.close()
    expected = [FORBIDDEN] * len(denied) + [b"HTTP/1.1 200 OK"] * len(allowed)
    assert [status_line(answer) for answer in absolute_answers(outcomes[0])] == expected, outcomes
    assert [status_line(answer) for answer in tunnel_answers(outcomes[1])] == expected, outcomes
    answers = socks_answers(outcomes[2])
    assert [answer[:12] for answer in answers] == [socks_reply(code) for *_, code in socks_cases]
    assert all(answer.endswith(b"\r\n\r\nok") for answer in answers[-3:]), answers
    # Nothing reached the denied origins; the control saw every allowed request.
    assert second.connections == [] and loopback6.connections == []
    assert len(control.connections) == 3 * len(allowed)
    assert name_server.names == []


# A network of the test's own, in a namespace of its own: 11.0.0.1 and 11.0.0.2 (public
# addresses) on its loopback, and fe80::b on h5va (index 2), one end of a veth pair, with an
# origin on port 8080 of each.
PRIVATE_NETWORK = """
set -e
ip link set lo up
ip addr add 11.0.0.1/32 dev lo
ip addr add 11.0.0.2/32 dev lo
ip link add h5vb type veth peer name h5va
ip link set h5va up
ip link set h5vb up
ip -6 addr add fe80::b/64 dev h5va nodad
test "$(ip -o link show h5va | cut -d: -f1)" = 2
rm -f {ready}
python3 -I {origin} {ready} >/dev/null 2>&1 &
while ! test -e {ready}; do sleep 0.05; done
set +e
"""

PRIVATE_ORIGIN = """
import socket, sys, threading
def serve(listener):
    while True:
        peer, _ = listener.accept()
        with peer:
            received = b""
            while b"\\r\\n\\r\\n" not in received and (data := peer.recv(65536)):
                received += data
            peer.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n"
                         b"Connection: close\\r\\n\\r\\nok")
listeners = [socket.create_server(("11.0.0.1", 8080)), socket.create_server(("11.0.0.2", 8080))]
link_local = socket.socket(socket.AF_INET6)
link_local.bind(("fe80::b", 8080, 0, socket.if_nametoindex("h5va")))
link_local.listen()
listeners.append(link_local)
for listener in listeners:
    threading.Thread(target=serve, args=(listener,), daemon=True).start()
open(sys.argv[1], "w").close()
threading.Event().wait()
"""


def test_address_classes_and_zones_in_a_network_of_the_tests_own(tmp_path, workspace):
    origin = tmp_path / "origin.py"
    origin.write_text(PRIVATE_ORIGIN)
    network = PRIVATE_NETWORK.format(ready=tmp_path / "ready", origin=origin)
    ok = b"HTTP/1.1 200 OK"
    get = b"GET / HTTP/1.1\r\nHost: origin\r\n\r\n"
    cases = [
        # Without access to local addresses: a deny rule on a public address holds for its
        # mapped spellings, and the address without a rule stays reachable in either.
        (rules(("11.0.0.1", "deny"), local=None, mode="enabled"), [
            (absolute_get("11.0.0.1:8080"), FORBIDDEN),
            (absolute_get("[::ffff:11.0.0.1]:8080"), FORBIDDEN),
            (absolute_get("[::ffff:b00:1]:8080"), FORBIDDEN),
            (absolute_get("11.0.0.2:8080"), ok),
            (absolute_get("[::ffff:11.0.0.2]:8080"), ok),
        ]),
        # A rule with a zone holds for that interface by name and by number, on every road.
        (rules(("fe80::b%h5va", "deny"), mode="enabled"), [
            (absolute_get("[fe80::b%25h5va]:8080"), FORBIDDEN),
            (absolute_get("[fe80::b%252]:8080"), FORBIDDEN),
            (tunnelled_get("[fe80::b%252]:8080"), FORBIDDEN),
            (socks_request(3, "fe80::b%2", 8080, get), socks_reply(2)),
            # A zone that selects no interface is a bad request.
            (absolute_get("[fe80::b%25nosuch]:8080"), BAD_REQUEST),
            (tunnelled_get("[fe80::b%25nosuch]:8080"), BAD_REQUEST),
            (socks_request(3, "fe80::b%nosuch", 8080, get), socks_reply(1)),
        ]),
        # A rule without a zone holds on every interface.
        (rules(("fe80::b", "deny"), mode="enabled"), [
            (absolute_get("[fe80::b%25h5va]:8080"), FORBIDDEN),
            (absolute_get("[fe80::b%252]:8080"), FORBIDDEN),
        ]),
        # The controls: a rule for another interface, and none.
        (rules(("fe80::b%lo", "deny"), mode="enabled"), [
            (absolute_get("[fe80::b%25h5va]:8080"), ok),
            (absolute_get("[fe80::b%252]:8080"), ok),
        ]),
        (rules(mode="enabled"), [
            (absolute_get("[fe80::b%25h5va]:8080"), ok),
            (tunnelled_get("[fe80::b%252]:8080"), ok),
            (socks_request(3, "fe80::b%2", 8080, get), socks_reply(0)),
        ]),
    ]
    steps, splitters = [], []
    for index, (network_rules, requests) in enumerate(cases):
        command, split = requests_in_one_launch(workspace, f"case{index}-",
                                                [request for request, _ in requests])
        steps.append((profile(network_rules), command))
        splitters.append(split)
    outcomes = launch_all(tmp_path, workspace, steps, network)
    for (_, requests), split, outcome in zip(cases, splitters, outcomes):
        answers = split(outcome)
        assert [answer[:len(expected)] for answer, (_, expected) in zip(answers, requests)] == [
            expected for _, expected in requests], outcome


class HalfClosingOrigin(RawOrigin):
    """An origin on 127.0.0.1 that sends a banner, ends its sending side and keeps what it is
    sent until the peer ends its own."""

    BANNER = b"banner\n"

    def serve(self, peer, received):
        with peer:
            peer.settimeout(20)
            try:
                peer.sendall(self.BANNER)
                peer.shutdown(socket.SHUT_WR)
                while data := peer.recv(65536):
                    received += data
            except OSError:
                pass


# Sends the request file, reads to the end of the answer, then sends `size` bytes and ends its
# side; prints what it read and how many bytes it could send.
HALF_CLOSE_CLIENT = """
import os, socket, sys
host, _, port = os.environ["HTTP_PROXY"].removeprefix("http://").rstrip("/").rpartition(":")
with open(sys.argv[1], "rb") as request, socket.create_connection((host, int(port)), 10) as s:
    s.sendall(request.read())
    answer = b""
    while data := s.recv(65536):
        answer += data
    sent = 0
    try:
        while sent < int(sys.argv[2]):
            sent += s.send(b"x" * min(65536, int(sys.argv[2]) - sent))
        s.shutdown(socket.SHUT_WR)
        s.recv(1)
    except OSError as error:
        print(error)
    sys.stdout.buffer.write(answer + b"|" + str(sent).encode())
"""


def test_each_direction_of_a_tunnel_ends_on_its_own(tmp_path, workspace, name_server):
    size = 1 << 20
    origin = HalfClosingOrigin()
    try:
        (workspace / "half.py").write_text(HALF_CLOSE_CLIENT)
        target = f"127.0.0.1:{origin.port}"
        (workspace / "connect").write_bytes(
            f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        (workspace / "socks").write_bytes(socks_request(1, "127.0.0.1", origin.port))
        outcomes = launch_all(tmp_path, workspace, [
            (profile(rules(("127.0.0.1", "allow"))), f"python3 -I half.py {name} {size}")
            for name in ("connect", "socks")])
        # The control: the same client straight to the origin.
        with socket.create_connection(("127.0.0.1", origin.port), 10) as direct:
            assert direct.recv(65536) == HalfClosingOrigin.BANNER
            direct.sendall(b"x" * size)
            direct.shutdown(socket.SHUT_WR)
            direct.recv(1)
    finally:
        origin.close()
    connect, socks = (outcome["stdout"] for outcome in outcomes)
    assert connect == b"HTTP/1.1 200 OK\r\n\r\n" + HalfClosingOrigin.BANNER + b"|%d" % size
    assert socks == socks_reply(0) + HalfClosingOrigin.BANNER + b"|%d" % size
    assert [len(received) for received in origin.connections] == [size] * 3
    assert name_server.names == []


EARLY_ANSWER = b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n"


UPLOAD = """
import sys, urllib.error, urllib.request
for _ in range(3):
    request = urllib.request.Request(sys.argv[1], data=b"x" * 20_000_000, method="POST")
    try:
        urllib.request.urlopen(request, timeout=20)
        print("no error")
    except urllib.error.HTTPError as error:
        print(error.code)
    except OSError as error:
        print(error)
"""


def test_an_early_final_answer_reaches_a_client_still_sending(tmp_path, workspace, name_server):
    # Answers as soon as a request's head has arrived, then reads and drops the body.
    origin = RawOrigin(lambda head: EARLY_ANSWER, before_body=True)
    try:
        (workspace / "upload.py").write_text(UPLOAD)
        (workspace / "body").write_bytes(b"x" * 20_000_000)
        url = f"http://allowed.test:{origin.port}/upload"
        curl = f"{CURL} -o /dev/null --data-binary @body {url}"
        allowed = profile(rules(("allowed.test", "allow")))
        outcomes = launch_all(tmp_path, workspace, [
            (allowed, f"python3 -I upload.py {url}"),
            (allowed, f"{curl}; {curl}; {curl}"),
        ])
        # The control: the same upload straight to the origin.
        control = subprocess.run(
            [sys.executable, "-I", "-c", UPLOAD, f"http://127.0.0.1:{origin.port}/upload"],
            capture_output=True, text=True, timeout=120)
    finally:
        origin.close()
    assert control.stdout == "413\n" * 3
    assert outcomes[0]["stdout"] == b"413\n" * 3, outcomes
    assert outcomes[1]["stdout"] == b"\n413" * 3, outcomes
    assert name_server.names == []


# Launches `true` on 24 threads of one runtime, with the soft descriptor limit `nofile` (none:
# as it is) while they run; what every failed launch said.
PARALLEL_DRIVER = """
import json, pathlib, resource, sys, threading, time
import demo, halvern
spec = json.load(sys.stdin)
launches = demo.Launches(pathlib.Path(spec["storage"]))
errors, lock = [], threading.Lock()
def launch(runtime):
    try:
        with runtime.launch(["/bin/sh", "-c", "true"]) as process:
            outcome = demo.drive(process, b"")
        error = outcome.error
    except halvern.HalvernError as failure:
        error = f"{type(failure).__name__}: {failure}"
    if error is not None:
        with lock:
            errors.append(error)
with halvern.Halvern.from_toml(spec["profile"], None,
                               halvern.RuntimeContext(spec["workspace"])) as runtime:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    threads = [threading.Thread(target=launch, args=(runtime,)) for _ in range(24)]
    resource.setrlimit(resource.RLIMIT_NOFILE, (spec["nofile"] or soft, hard))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
# A failed launch's gateway thread may still be on its way out, and a job released short of
# descriptors is booted out by the recovery thread, one retry a second, behind the others: on a
# machine as loaded as a whole parallel test run, that can take more than a few seconds.
deadline = time.monotonic() + 30
while launches.remaining() and time.monotonic() < deadline:
    time.sleep(0.01)
json.dump({"errors": errors, "remaining": launches.remaining()}, sys.stdout)
"""


def test_a_gateway_short_of_descriptors_says_so(tmp_path, workspace):
    if sanitized():
        # Their runtime takes descriptors of its own, and out of them reports faults that are
        # not there.
        pytest.skip("a sanitized process cannot run out of descriptors")
    reports = []
    for nofile in (64, None):
        spec = {"storage": os.environ["TMPDIR"], "workspace": str(workspace), "nofile": nofile,
                "profile": profile(rules(("allowed.test", "allow")))}
        done = subprocess.run([sys.executable, "-c", PARALLEL_DRIVER], input=json.dumps(spec),
                              env=driver_environment(), capture_output=True, text=True,
                              timeout=300)
        assert done.returncode == 0, done.stderr
        reports.append(json.loads(done.stdout))
    short, control = reports
    assert short["errors"], "64 descriptors were enough for 24 launches at once"
    for error in short["errors"]:
        assert "startup channel closed" not in error, short["errors"]
        # Other roads may run short first (the helper's transport, say); the gateway's own
        # failure names the cause.
        if "gateway" in error:
            assert "Too many open files" in error, error
    assert control["errors"] == []
    assert short["remaining"] == [] and control["remaining"] == []
