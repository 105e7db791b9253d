"""With every Unix socket allowed, a pathname socket that exists at launch and that only root
could reach (neither group nor others may write it, or neither may search a directory on its
way, as a root daemon's control socket) stays out of the command's reach, since the command
runs as root, whom permissions do not stop; unless a Unix-socket rule of the profile names it.
A socket that others may reach connects as without the profile."""

import os
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import halvern
from conftest import document, run

# Connects to each path given and prints what it got back, or the name of its errno.
CLIENT = """
import errno, socket, sys
for path in sys.argv[1:]:
    with socket.socket(socket.AF_UNIX) as client:
        try:
            client.connect(path)
            print(client.recv(16).decode())
        except OSError as error:
            print(errno.errorcode[error.errno])
"""


class Servers:
    """Listeners that answer each connection with their own name, in directories of /tmp of the
    given modes (paths short enough for a socket address)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(dir="/tmp", prefix="hs")
        os.chmod(self.root, 0o755)
        self.listeners = []

    def serve(self, name, directory_mode, socket_mode):
        directory = os.path.join(self.root, name)
        os.mkdir(directory)
        path = os.path.join(directory, "s")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(path)
        os.chmod(path, socket_mode)
        os.chmod(directory, directory_mode)
        listener.listen()
        self.listeners.append(listener)
        threading.Thread(target=self.answer, args=(listener, name), daemon=True).start()
        return path

    @staticmethod
    def answer(listener, name):
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return  # closed
            with connection:
                connection.sendall(name.encode())

    def close(self):
        for listener in self.listeners:
            listener.close()
        for directory, subdirectories, names in os.walk(self.root, topdown=False):
            os.chmod(directory, 0o755)
            for name in names + [name for name in subdirectories
                                 if os.path.islink(os.path.join(directory, name))]:
                os.unlink(os.path.join(directory, name))
            os.rmdir(directory)


@pytest.fixture
def servers():
    made = Servers()
    yield made
    made.close()


def network(named_path=None):
    """Every Unix socket allowed, or (with `named_path`) the one a rule names."""
    rule = f'unix_sockets = [{{ path = "{named_path}", access = "allow" }}]'
    sockets = f'unix_socket_mode = "restricted"\n{rule}' if named_path else \
        'unix_socket_mode = "enabled"'
    return f"""
[profiles.e2e.network]
mode = "enabled"
{sockets}
"""


@pytest.mark.parametrize("directory_mode, socket_mode, named, expected", [
    pytest.param(0o755, 0o600, False, "EACCES", id="socket-root-only"),
    pytest.param(0o700, 0o666, False, "EACCES", id="directory-root-only"),
    pytest.param(0o710, 0o660, False, "s", id="control-group-may-reach"),
    pytest.param(0o755, 0o666, False, "s", id="control-everyone-may-reach"),
    pytest.param(0o700, 0o600, True, "s", id="control-root-only-named-by-a-rule"),
])
def test_a_root_only_socket_is_out_of_reach_unless_a_rule_names_it(
        directory_mode, socket_mode, named, expected, servers, tmp_path, context, launches):
    path = servers.serve("s", directory_mode, socket_mode)
    text = document(body=network(path if named else None),
                    stdio='stdout = "pipe"\nstderr = "pipe"')
    with halvern.Halvern.from_toml(text, None, context) as runtime:
        outcome = run(runtime, launches, ["/usr/bin/python3", "-c", CLIENT, path])
    assert outcome.error is None and outcome.exit_code == 0, outcome
    assert outcome.stdout.decode() == expected + "\n", outcome.stderr.decode()


def test_a_root_only_socket_bound_through_a_link_is_covered_where_the_link_leads(
        servers, context, launches):
    """As every /var/run path is on Debian: the name a daemon bound holds a symbolic link. The
    launch starts all the same, and the socket stays out of reach by either name."""
    real = os.path.join(servers.root, "real")
    os.mkdir(real)
    link = os.path.join(servers.root, "link")
    os.symlink("real", link)
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(os.path.join(link, "ctl"))
    os.chmod(os.path.join(real, "ctl"), 0o600)
    listener.listen()
    servers.listeners.append(listener)
    threading.Thread(target=Servers.answer, args=(listener, "ctl"), daemon=True).start()
    text = document(body=network(), stdio='stdout = "pipe"\nstderr = "pipe"')
    with halvern.Halvern.from_toml(text, None, context) as runtime:
        outcome = run(runtime, launches, ["/usr/bin/python3", "-c", CLIENT,
                                          os.path.join(link, "ctl"), os.path.join(real, "ctl")])
    assert outcome.error is None and outcome.exit_code == 0, outcome
    assert outcome.stdout.decode() == "EACCES\nEACCES\n", outcome.stderr.decode()


# A root daemon's socket, bound as the test says, in a directory of its own: it answers each
# stream connection with "ok", or notes each datagram in the file "got" beside the socket.
DAEMON = """
import os, socket, sys, time
how, directory, kind = sys.argv[1:4]
stream = kind == "stream"
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM if stream else socket.SOCK_DGRAM)
if how == "later":
    time.sleep(1)
if how in ("relative", "renamed"):
    os.chdir(directory)
    server.bind("s" if how == "relative" else "temporary")
    if how == "renamed":
        os.rename("temporary", "s")
elif how == "chroot":
    os.chroot(directory)
    server.bind("/s")
else:
    server.bind(os.path.join(directory, "s"))
os.chmod("/s" if how == "chroot" else os.path.join(directory, "s") if how != "relative" and how != "renamed" else "s", 0o600)
print("bound", flush=True)
if stream:
    server.listen()
    while True:
        connection, _ = server.accept()
        connection.sendall(b"ok")
        connection.close()
else:
    while True:
        data = server.recv(100)
        with open("/got" if how == "chroot" else os.path.join(directory, "got"), "ab") as noted:
            noted.write(data + b"\\n")
"""

# Waits for the socket's file, then connects to it (and prints what it got) or sends it one
# datagram by sendto, then one after connect; prints each errno's name.
REACHER = """
import errno, os, socket, sys, time
path, kind = sys.argv[1:3]
for _ in range(200):
    if os.path.exists(path):
        break
    time.sleep(0.05)
if kind == "stream":
    with socket.socket(socket.AF_UNIX) as client:
        try:
            client.connect(path)
            print(client.recv(16).decode())
        except OSError as error:
            print(errno.errorcode[error.errno])
else:
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as client:
        for how in ("sendto", "connect"):
            try:
                if how == "sendto":
                    client.sendto(b"by-sendto", path)
                else:
                    client.connect(path)
                    client.send(b"by-connect")
                print("sent")
            except OSError as error:
                print(errno.errorcode[error.errno])
"""


@pytest.mark.parametrize("how", ["later", "relative", "renamed", "chroot"])
@pytest.mark.parametrize("kind", ["stream", "datagram"])
def test_a_root_only_socket_is_out_of_reach_whatever_name_it_was_bound_by(
        how, kind, servers, context, launches):
    """The covers know the sockets bound at launch by the names /proc/net/unix prints; the
    supervisor judges the socket file a connect or a send reaches, whenever and by whatever
    name it was bound."""
    directory = os.path.join(servers.root, "d")
    os.mkdir(directory)
    daemon = subprocess.Popen(["/usr/bin/python3", "-c", DAEMON, how, directory, kind],
                              stdout=subprocess.PIPE)
    try:
        if how != "later":
            assert daemon.stdout.readline() == b"bound\n"
        text = document(body=network(), stdio='stdout = "pipe"\nstderr = "pipe"')
        with halvern.Halvern.from_toml(text, None, context) as runtime:
            outcome = run(runtime, launches, ["/usr/bin/python3", "-c", REACHER,
                                              os.path.join(directory, "s"), kind])
    finally:
        daemon.kill()
        daemon.wait()
    assert outcome.error is None and outcome.exit_code == 0, outcome
    expected = "EACCES\n" if kind == "stream" else "EACCES\nEACCES\n"
    assert outcome.stdout.decode() == expected, outcome.stderr.decode()
    assert not os.path.exists(os.path.join(directory, "got"))


@pytest.mark.parametrize("kind", ["stream", "datagram"])
def test_a_socket_others_may_reach_bound_after_launch_connects(kind, servers, context, launches):
    directory = os.path.join(servers.root, "d")
    os.mkdir(directory)
    daemon = subprocess.Popen(["/usr/bin/python3", "-c", DAEMON.replace("0o600", "0o666"),
                               "later", directory, kind], stdout=subprocess.PIPE)
    try:
        text = document(body=network(), stdio='stdout = "pipe"\nstderr = "pipe"')
        with halvern.Halvern.from_toml(text, None, context) as runtime:
            outcome = run(runtime, launches, ["/usr/bin/python3", "-c", REACHER,
                                              os.path.join(directory, "s"), kind])
        if kind == "datagram":
            for _ in range(100):
                got = os.path.join(directory, "got")
                if os.path.exists(got) and open(got, "rb").read().count(b"\n") == 2:
                    break
                time.sleep(0.05)
    finally:
        daemon.kill()
        daemon.wait()
    assert outcome.error is None and outcome.exit_code == 0, outcome
    expected = "ok\n" if kind == "stream" else "sent\nsent\n"
    assert outcome.stdout.decode() == expected, outcome.stderr.decode()
    if kind == "datagram":
        assert open(os.path.join(directory, "got"), "rb").read() == b"by-sendto\nby-connect\n"


def test_a_rule_for_one_socket_keeps_every_other_out_whenever_it_is_bound(
        servers, context, launches):
    """Under a rule that names one socket, one that everyone may reach but that the rule does not
    name stays out of reach, though it was bound after the launch started; the named one, bound
    later too and reached through a link, connects."""
    allowed = os.path.join(servers.root, "a")
    other = os.path.join(servers.root, "o")
    os.mkdir(allowed)
    os.mkdir(other)
    os.symlink("a", os.path.join(servers.root, "link"))
    daemons = [subprocess.Popen(["/usr/bin/python3", "-c", DAEMON.replace("0o600", "0o666"),
                                 "later", directory, "stream"], stdout=subprocess.PIPE)
               for directory in (allowed, other)]
    client = REACHER + "\n" + REACHER.replace("path, kind = sys.argv[1:3]",
                                              "path, kind = sys.argv[3:5]")
    try:
        text = document(body=network(os.path.join(allowed, "s")),
                        stdio='stdout = "pipe"\nstderr = "pipe"')
        with halvern.Halvern.from_toml(text, None, context) as runtime:
            outcome = run(runtime, launches, [
                "/usr/bin/python3", "-c", client,
                os.path.join(servers.root, "link", "s"), "stream",
                os.path.join(other, "s"), "stream"])
    finally:
        for daemon in daemons:
            daemon.kill()
            daemon.wait()
    assert outcome.error is None and outcome.exit_code == 0, outcome
    assert outcome.stdout.decode() == "ok\nEACCES\n", outcome.stderr.decode()


def test_without_unix_sockets_no_datagram_pair_reaches_a_socket(servers, context, launches):
    """A datagram socket of a pair could still be connected or sent to any socket's name: a
    launch that may not make Unix sockets gets connected pairs only."""
    probe = """
import errno, socket
for kind in (socket.SOCK_STREAM, socket.SOCK_SEQPACKET, socket.SOCK_DGRAM, socket.SOCK_RAW):
    try:
        socket.socketpair(socket.AF_UNIX, kind)
        print("made")
    except OSError as error:
        print(errno.errorcode[error.errno])
"""
    text = document(body='[profiles.e2e.network]\nmode = "enabled"\n',
                    stdio='stdout = "pipe"\nstderr = "pipe"')
    with halvern.Halvern.from_toml(text, None, context) as runtime:
        outcome = run(runtime, launches, ["/usr/bin/python3", "-c", probe])
    assert outcome.error is None and outcome.exit_code == 0, outcome
    assert outcome.stdout.decode() == "made\nmade\nEPERM\nEPERM\n", outcome.stderr.decode()
